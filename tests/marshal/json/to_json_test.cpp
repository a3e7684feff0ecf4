/*
 * Compares the JSON and key texts made from marshal values with literals, byte for byte. Values go
 * through value_to_json and compact_json_text, while dict_key_text and float_text are called
 * directly for the names that Dict keys take as JSON members. Tables cover scalars, compounds and
 * keys, and separate tests cover keys that collide on one name. The last part nests keys inside
 * keys, where the text doubles with each level, and checks that value_to_json_within gives up once
 * its bound is too small.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "marshal/json/typed_json.hpp"
#include "support/marshal_values.hpp"

namespace qpf::marshal {
namespace {

// Negating this flips only the sign bit, so kNaN and -kNaN differ in their bits yet must give the
// same text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

MarshalValue dict(std::vector<DictEntry> pairs) { return Dict{std::move(pairs)}; }

// Assigns through the boxes that a default Reduce already holds and leaves the state unset; a test
// that wants a state adds it afterwards.
Reduce reduce(MarshalValue callable, MarshalValue args) {
  Reduce r;
  *r.callable = std::move(callable);
  *r.args = std::move(args);
  return r;
}

std::string rendered(const MarshalValue& value) { return compact_json_text(value_to_json(value)); }

struct Case {
  MarshalValue value;
  std::string json;
};

TEST(ValueToJson, RendersEveryScalarVariant) {
  // Bytes that are valid UTF-8 are written as they are, others as base64 after "b64:". Text that
  // itself begins with "b64:" is encoded too, or it would read like the marker: b64:x becomes
  // YjY0Ong=, while plain b64 stays. Utf8 has no such marker, so utf8:b64:x needs no encoding. The
  // row with FF 00 passes a length because a plain literal would end at the zero byte.
  const Case cases[] = {
      {None{}, "null"},
      {Bool{true}, "true"},
      {Bool{false}, "false"},
      {Int{5}, "5"},
      {Int{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {Long{5}, "\"long:5\""},
      {Long{0}, "\"long:0\""},
      {Long{BigInt("-12345678901234567890")}, "\"long:-12345678901234567890\""},
      {Float{2.0}, "2.0"},
      {Float{-0.0}, "-0.0"},
      {Float{0.1}, "0.1"},
      {Float{kNaN}, "\"float:nan\""},
      {Float{-kNaN}, "\"float:nan\""},
      {Float{kInf}, "\"float:inf\""},
      {Float{-kInf}, "\"float:-inf\""},
      {Bytes{"ui"}, "\"bytes:ui\""},
      {Bytes{""}, "\"bytes:\""},
      {Bytes{"b64"}, "\"bytes:b64\""},
      {Bytes{"b64:x"}, "\"bytes:b64:YjY0Ong=\""},
      {Bytes{std::string("\xFF\x00", 2)}, "\"bytes:b64:/wA=\""},
      {Bytes{"\xC0\x80"}, "\"bytes:b64:wIA=\""},              // overlong NUL
      {Bytes{"\xED\xA0\x80"}, "\"bytes:b64:7aCA\""},          // surrogate
      {Bytes{"\xF4\x90\x80\x80"}, "\"bytes:b64:9JCAgA==\""},  // above U+10FFFF
      {Bytes{"caf\xC3\xA9"}, "\"bytes:caf\xC3\xA9\""},
      {Utf8{""}, "\"utf8:\""},
      {Utf8{"b64:x"}, "\"utf8:b64:x\""},
      {Utf8{"a\"b\\c\n\x01/"}, "\"utf8:a\\\"b\\\\c\\n\\u0001/\""},
      {Global{"mod.name"}, "\"global:mod.name\""},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(c.value), c.json) << debug_text(c.value);
}

TEST(ValueToJson, KeepsIntegerAndFloatNumbersApart) {
  EXPECT_TRUE(value_to_json(Float{2.0}).is_number_float());
  EXPECT_TRUE(value_to_json(Int{2}).is_number_integer());
  // Pins Int to the signed number kind, even for a value that is not negative.
  EXPECT_FALSE(value_to_json(Int{2}).is_number_unsigned());
  EXPECT_TRUE(value_to_json(Float{kNaN}).is_string());
}

TEST(ValueToJson, RendersCompoundsWithTheirMembersInOrder) {
  // The callable is left alone, so the expected text shows the default, null.
  Reduce full;
  full.newobj = true;
  *full.args = Tuple{{Int{1}}};
  full.state.emplace(Utf8{"s"});
  full.list_items = {Int{2}};
  full.dict_items = {{Int{1}, Utf8{"v"}}, {Int{1}, Utf8{"w"}}};  // keys stay values here

  // The state is present but None; the expected text is the same as in the row without a state.
  Reduce state_none = reduce(Global{"f"}, Tuple{});
  state_none.state.emplace(None{});

  // The type prefix in a key name keeps Bool true and Int 1 apart, which become bool:true and
  // int:1. It also keeps the Utf8 key "tuple" from looking like the wrapper of a Tuple, since it
  // is written utf8:tuple.
  const Case cases[] = {
      {Tuple{}, R"({"tuple":[]})"},
      {Tuple{{Int{1}, Utf8{"a"}}}, R"({"tuple":[1,"utf8:a"]})"},
      {List{}, "[]"},
      {List{{List{{Float{1.5}}}, None{}}}, "[[1.5],null]"},
      {Dict{}, "{}"},
      {dict({{None{}, Int{1}}}), R"({"none":1})"},
      {dict({{Utf8{"tuple"}, List{}}}), R"({"utf8:tuple":[]})"},
      {dict({{Bool{true}, Int{1}}, {Int{1}, Int{2}}}), R"({"bool:true":1,"int:1":2})"},
      {Instance{"cls", Box<MarshalValue>(None{})}, R"({"instance":{"class":"cls","state":null}})"},
      {reduce(Global{"f"}, Tuple{}),
       R"({"reduce":{"newobj":false,"callable":"global:f","args":{"tuple":[]},"state":null,)"
       R"("list_items":[],"dict_items":[]}})"},
      {state_none,
       R"({"reduce":{"newobj":false,"callable":"global:f","args":{"tuple":[]},"state":null,)"
       R"("list_items":[],"dict_items":[]}})"},
      {full, R"({"reduce":{"newobj":true,"callable":null,"args":{"tuple":[1]},"state":"utf8:s",)"
             R"("list_items":[2],"dict_items":[[1,"utf8:v"],[1,"utf8:w"]]}})"},
      {Callback{Box<MarshalValue>(Int{7})}, R"({"callback":7})"},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(c.value), c.json) << debug_text(c.value);
}

TEST(ValueToJson, RepeatedMemberNameKeepsFirstPositionAndLastValue) {
  // Both NaN keys are named float:nan, so the third pair overwrites value 1 with 3 in the first
  // position and int:3 stays second.
  EXPECT_EQ(rendered(dict({{Float{kNaN}, Int{1}}, {Int{3}, Int{2}}, {Float{-kNaN}, Int{3}}})),
            R"({"float:nan":3,"int:3":2})");
  EXPECT_EQ(rendered(dict({{Tuple{}, Int{1}}, {Tuple{}, Int{2}}})), R"({"json:{\"tuple\":[]}":2})");

  // Large enough to go through the name index: keys 0..11 twice, then 5 again.
  std::vector<DictEntry> pairs;
  // The second round overwrites the first: key 3 holds 3 and then 103. Key 5 goes from 5 to 105
  // and finally to the text added after the loops.
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 12; ++k) pairs.push_back({Int{k}, Int{100 * round + k}});
  }
  pairs.push_back({Int{5}, Utf8{"last"}});
  std::string expected = "{";
  for (int k = 0; k < 12; ++k) {
    if (k) expected += ",";
    expected += "\"int:" + std::to_string(k) + "\":";
    expected += k == 5 ? "\"utf8:last\"" : std::to_string(100 + k);
  }
  expected += "}";
  EXPECT_EQ(rendered(dict(std::move(pairs))), expected);
}

struct KeyCase {
  MarshalValue key;
  std::string name;
};

TEST(DictKeyText, NamesEveryKindOfKey) {
  // A scalar key gets a type prefix, a compound one gets "json:" and its compact text. The two
  // write floats differently: 2.0 is float:2 as a key but 2.0 inside a list. Inside compounds 1e15
  // is written out and 1e16 takes an exponent, as 1.5e-6 does while 1e-5 does not. In strings,
  // control byte 1F is escaped, but 7F and UTF-8 bytes pass through.
  const KeyCase cases[] = {
      {None{}, "none"},
      {Bool{true}, "bool:true"},
      {Bool{false}, "bool:false"},
      {Int{5}, "int:5"},
      {Int{-5}, "int:-5"},
      {Long{BigInt("-98765432109876543210")}, "long:-98765432109876543210"},
      {Float{2.0}, "float:2"},
      {Float{kNaN}, "float:nan"},
      {Float{-kInf}, "float:-inf"},
      {Bytes{"ui"}, "bytes:ui"},
      {Bytes{"\xFF"}, "bytes:b64:/w=="},
      {Utf8{"x"}, "utf8:x"},
      {Global{"g"}, "global:g"},
      {Tuple{{Int{1}, Utf8{"a"}}}, R"(json:{"tuple":[1,"utf8:a"]})"},
      {List{{Float{2.0}, Float{0.5}, Float{-0.0}, Float{1e16}, Float{1.5e-6}, Float{1e15},
             Float{1e-5}, Float{123456.789}}},
       "json:[2.0,0.5,-0.0,1e+16,1.5e-6,1000000000000000.0,0.00001,123456.789]"},
      {List{{Utf8{"\"\\\b\t\n\f\r\x1F\x7F\xC3\xA9"}}},
       "json:[\"utf8:\\\"\\\\\\b\\t\\n\\f\\r\\u001f\x7F\xC3\xA9\"]"},
      {dict({{Tuple{}, Int{1}}}), R"(json:{"json:{\"tuple\":[]}":1})"},
      {Instance{"c", Box<MarshalValue>(Long{1})},
       R"(json:{"instance":{"class":"c","state":"long:1"}})"},
      {reduce(None{}, None{}),
       R"(json:{"reduce":{"newobj":false,"callable":null,"args":null,"state":null,)"
       R"("list_items":[],"dict_items":[]}})"},
      {Callback{Box<MarshalValue>(Float{kInf})}, R"(json:{"callback":"float:inf"})"},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(dict_key_text(c.key), c.name) << debug_text(c.key);
}

TEST(FloatText, WritesShortestPositionalDigits) {
  // No exponent appears, however long the text gets: 5e-324 has its only digit in decimal place
  // 324, after 323 zeros. The sign of -0.0 is kept as float:-0.
  const std::pair<double, std::string> cases[] = {
      {1.0, "float:1"},
      {0.1, "float:0.1"},
      {-0.0, "float:-0"},
      {0.0, "float:0"},
      {1e21, "float:1000000000000000000000"},
      {1.5e-7, "float:0.00000015"},
      {-2.5, "float:-2.5"},
      {5e-324, "float:0." + std::string(323, '0') + "5"},
      {kNaN, "float:nan"},
      {kInf, "float:inf"},
      {-kInf, "float:-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << value;
}

}  // namespace
}  // namespace qpf::marshal

namespace qpf::marshal {
namespace {

// A Dict whose one key is a Tuple holding the Dict of the level below: each
// level escapes the text of the key below it once more, doubling it.
MarshalValue keys_in_keys(int levels) {
  MarshalValue value = Int{1};
  for (int i = 0; i < levels; ++i) {
    // dict() comes from the unnamed namespace above, which is the same namespace throughout one
    // translation unit.
    value = dict({DictEntry{Tuple{{std::move(value)}}, Int{1}}});
  }
  return value;
}

TEST(ValueToJsonWithin, BoundsTheTextOfKeysNestedInKeys) {
  const MarshalValue few = keys_in_keys(4);
  // 1 << 20 is 1,048,576, ample for four levels, and a bound that is not reached must leave the
  // result unchanged.
  const auto within = value_to_json_within(few, 1 << 20);
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(*within, value_to_json(few));

  // 40 levels would need about 2^40 bytes of key text.
  EXPECT_FALSE(value_to_json_within(keys_in_keys(40), 4 << 20).has_value());
  // The bound applies to one call only.
  EXPECT_TRUE(value_to_json_within(few, 1 << 20).has_value());
}

}  // namespace
}  // namespace qpf::marshal
