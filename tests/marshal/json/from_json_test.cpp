/*
 * Checks how JSON text becomes marshal values through two entry points: prefixed_value for a
 * single prefixed string and rebuilt_value for a parsed JSON document. The cases are tables that
 * pair an input with an Outcome; check_prefixed and check_json run the matching entry point and
 * hand the result to expect_outcome. That function compares either the value or the error's kind,
 * detail and full text. The tables pin the accepted spellings, the numeric limits and which of
 * several faults is reported.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "marshal/json/typed_json.hpp"
#include "support/marshal_values.hpp"

namespace qpf::marshal {
namespace {

// Expected wherever a float literal is too large for a double, and for the spelled infinities.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The NaN with a clear sign bit and just the top fraction bit set. Every accepted spelling, "-nan"
// included, has to give it. Plain double comparison finds a NaN unequal to itself, so these cases
// rely on MarshalValue's own equality.
const MarshalValue kQuietNaN = Float{std::bit_cast<double>(std::uint64_t{0x7FF8000000000000})};

// A conversion result: the value, or the detail text of the InvalidJson error.
struct Outcome {
  // Decides which kind of result is expected: when set, the error text below is not looked at.
  std::optional<MarshalValue> value;
  // A final '*' marks the text as a start to match instead of the whole detail, so an exact detail
  // that itself ends in '*' cannot be written as a case.
  std::string error;
};
Outcome ok(MarshalValue value) { return {std::move(value), {}}; }
Outcome error(std::string detail) { return {std::nullopt, std::move(detail)}; }
// Only the start of the detail is fixed where a library describes the fault.
Outcome error_starting(std::string detail) { return {std::nullopt, std::move(detail) + "*"}; }

// A failing ASSERT in here returns from this function only, so the table's loop goes on to the
// next case. Failures carry this function's line rather than the table row's, which is why each
// message includes the input.
void expect_outcome(const Expected<MarshalValue, MarshalError>& got, const Outcome& want,
                    const std::string& input) {
  if (want.value) {
    ASSERT_TRUE(got) << input << ": " << got.error().text();
    EXPECT_EQ(*got, *want.value) << input << " gave " << debug_text(*got);
    return;
  }
  // Must stop here on an unexpected success, because the lines below read the error.
  ASSERT_FALSE(got) << input << " gave " << debug_text(*got);
  EXPECT_EQ(got.error().kind(), MarshalError::Kind::kInvalidJson) << input;
  const std::string& detail = got.error().detail();
  if (want.error.ends_with('*')) {
    // Drops the marker: "bad nested json: *" is compared as "bad nested json: ".
    const std::string start = want.error.substr(0, want.error.size() - 1);
    EXPECT_TRUE(detail.starts_with(start)) << input << ": " << detail;
    // The detail has to be longer than the fixed start, so an error that lost its description of
    // the fault fails.
    EXPECT_GT(detail.size(), start.size()) << input;
  } else {
    EXPECT_EQ(detail, want.error) << input;
  }
  // Checked for exact and partial expectations alike: the full text is the fixed introduction
  // followed by the unchanged detail.
  EXPECT_EQ(got.error().text(), "invalid JSON encoding: " + detail);
}

// The text is a std::string, not a C string, so that a case can hold NUL bytes.
struct TextCase {
  std::string text;
  Outcome outcome;
};

void check_prefixed(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) expect_outcome(prefixed_value(c.text), c.outcome, c.text);
}

// Start of the detail for a string that no prefix fits; the whole offending string follows. The
// rows wrap it in std::string because two character arrays cannot be joined with +.
const char kNoPrefix[] = "string value/key without a recognized prefix: ";

// Prefixes are matched exactly and by case, and "none" only as the whole string. Just the first
// prefix counts: "utf8:long:1" is the text "long:1", not a number.
TEST(ParsePrefixedString, NeedsAKnownPrefix) {
  check_prefixed({
      {"none", ok(None{})},
      {"None", error(std::string(kNoPrefix) + "None")},
      {"non", error(std::string(kNoPrefix) + "non")},
      {"", error(kNoPrefix)},
      {"nonex", error(std::string(kNoPrefix) + "nonex")},
      {"string:x", error(std::string(kNoPrefix) + "string:x")},
      {"b64:AA==", error(std::string(kNoPrefix) + "b64:AA==")},
      {"tuple", error(std::string(kNoPrefix) + "tuple")},
      {"UTF8:x", error(std::string(kNoPrefix) + "UTF8:x")},
      {"utf8:", ok(Utf8{""})},
      {"utf8:long:1", ok(Utf8{"long:1"})},
      {"global:a.b", ok(Global{"a.b"})},
      {"global:", ok(Global{""})},
  });
}

// What follows "bytes:" is taken as it stands unless it begins with "b64:", colon included, so
// "bytes:b64" is three plain bytes. Bytes that themselves begin with "b64:" therefore have to be
// written in base64: YjY0Ong= decodes to b64:x. "/wB=" is refused because its last symbol sets
// bits that belong to no byte.
TEST(ParsePrefixedString, Bytes) {
  check_prefixed({
      {"bytes:ui", ok(Bytes{"ui"})},
      {"bytes:", ok(Bytes{""})},
      {"bytes:b64", ok(Bytes{"b64"})},
      {"bytes:b64:", ok(Bytes{""})},
      {"bytes:b64:/wA=", ok(Bytes{std::string("\xFF\x00", 2)})},
      {"bytes:b64:YjY0Ong=", ok(Bytes{"b64:x"})},
      {"bytes:b64:/wA", error_starting("bad base64 in bytes: ")},
      {"bytes:b64:/wB=", error_starting("bad base64 in bytes: ")},
      {"bytes:b64:ui", error_starting("bad base64 in bytes: ")},
  });
}

// An Int is a signed 64-bit number. One past either documented end is not turned into a Long or a
// Float: 9223372036854775808 is an error. One sign and leading zeros are accepted, but no spaces,
// underscores, hexadecimal or exponents.
TEST(ParsePrefixedString, Int) {
  check_prefixed({
      {"int:+7", ok(Int{7})},
      {"int:-7", ok(Int{-7})},
      {"int:007", ok(Int{7})},
      {"int:-0", ok(Int{0})},
      {"int:9223372036854775807", ok(Int{std::numeric_limits<std::int64_t>::max()})},
      {"int:-9223372036854775808", ok(Int{std::numeric_limits<std::int64_t>::min()})},
      {"int:9223372036854775808", error("bad int literal 9223372036854775808")},
      {"int:99999999999999999999", error("bad int literal 99999999999999999999")},
      {"int:1_000", error("bad int literal 1_000")},
      {"int:", error("bad int literal ")},
      {"int:+", error("bad int literal +")},
      {"int:-", error("bad int literal -")},
      {"int:+-5", error("bad int literal +-5")},
      {"int:-+5", error("bad int literal -+5")},
      {"int: 5", error("bad int literal  5")},
      {"int:5 ", error("bad int literal 5 ")},
      {"int:0x10", error("bad int literal 0x10")},
      {"int:1e3", error("bad int literal 1e3")},
  });
}

// Longs have no size limit and, unlike Ints, allow underscores anywhere after the first digit,
// even doubled or at the end: "1__0_" is 10. An underscore before the first digit is refused, with
// or without a sign.
TEST(ParsePrefixedString, Long) {
  check_prefixed({
      {"long:-0", ok(Long{0})},
      {"long:1_000", ok(Long{1000})},
      {"long:1__0_", ok(Long{10})},
      {"long:+5", ok(Long{5})},
      {"long:0017", ok(Long{17})},  // decimal, never octal
      {"long:-0_8", ok(Long{-8})},
      {"long:-123456789012345678901234567890", ok(Long{BigInt("-123456789012345678901234567890")})},
      {"long:-+5", error("bad long literal -+5")},
      {"long:_1", error("bad long literal _1")},
      {"long:-_1", error("bad long literal -_1")},
      {"long:", error("bad long literal ")},
      {"long:-", error("bad long literal -")},
      {"long:1.5", error("bad long literal 1.5")},
      {"long:0x10", error("bad long literal 0x10")},
      {"long:12 ", error("bad long literal 12 ")},
  });
}

// Literals beyond a double's range are not errors: 1e400 becomes infinity and -1e400 its negative,
// while 1e-400 becomes zero and keeps its sign. The digits and the exponent have to be judged
// together, as 1000e-326 is the representable 1e-323. Exponents too long for a 64-bit integer must
// work too. Forms that strtod would take, such as 0x10, nan(1) or a leading space, are refused.
TEST(ParsePrefixedString, Float) {
  check_prefixed({
      {"float:1.5", ok(Float{1.5})},
      {"float:+2.5", ok(Float{2.5})},
      {"float:0.1", ok(Float{0.1})},
      {"float:-0", ok(Float{-0.0})},
      {"float:0", ok(Float{0.0})},
      {"float:1.5E+3", ok(Float{1500.0})},
      {"float:25e-1", ok(Float{2.5})},
      {"float:1000000000000000000000", ok(Float{1e21})},
      {"float:0." + std::string(323, '0') + "5", ok(Float{5e-324})},
      {"float:1e400", ok(Float{kInf})},
      {"float:-1e400", ok(Float{-kInf})},
      {"float:123456789e99999999999999999999", ok(Float{kInf})},
      {"float:1e-400", ok(Float{0.0})},
      {"float:-1e-400", ok(Float{-0.0})},
      {"float:0.0000000001e-99999999999999999999", ok(Float{0.0})},
      {"float:1000e-326", ok(Float{1e-323})},  // subnormal, not underflow
      {"float:nan", ok(kQuietNaN)},
      {"float:NaN", ok(kQuietNaN)},
      {"float:-nan", ok(kQuietNaN)},
      {"float:inf", ok(Float{kInf})},
      {"float:-inf", ok(Float{-kInf})},
      {"float:+Inf", ok(Float{kInf})},
      {"float:-INFINITY", ok(Float{-kInf})},
      {"float:abc", error("bad float literal abc")},
      {"float:", error("bad float literal ")},
      {"float:-", error("bad float literal -")},
      {"float:1e", error("bad float literal 1e")},
      {"float:1e+", error("bad float literal 1e+")},
      {"float:.", error("bad float literal .")},
      {"float:1.5.2", error("bad float literal 1.5.2")},
      {"float:0x10", error("bad float literal 0x10")},
      {"float: 1", error("bad float literal  1")},
      {"float:1 ", error("bad float literal 1 ")},
      {"float:--1", error("bad float literal --1")},
      {"float:infinit", error("bad float literal infinit")},
      {"float:nan(1)", error("bad float literal nan(1)")},
  });
}

TEST(ParsePrefixedString, Bool) {
  check_prefixed({
      {"bool:true", ok(Bool{true})},
      {"bool:false", ok(Bool{false})},
      {"bool:True", error("bad bool literal True")},
      {"bool:1", error("bad bool literal 1")},
      {"bool:", error("bad bool literal ")},
  });
}

// The text after "json:" must be one complete document, with whitespace allowed around it. A
// repeated key keeps its first place and its last value: int:1 is given 1 and then 3 and ends as
// 3. In the NUL case the length 12 covers everything after the NUL; a parser that stopped there
// would wrongly accept "[1]".
TEST(ParsePrefixedString, NestedJson) {
  check_prefixed({
      {R"(json:[1,"utf8:a"])", ok(List{{Int{1}, Utf8{"a"}}})},
      {"json: \n{\"tuple\":[]}\t", ok(Tuple{})},
      {R"(json:{"int:1":1,"int:2":2,"int:1":3})", ok(Dict{{{Int{1}, Int{3}}, {Int{2}, Int{2}}}})},
      {R"(json:{"json:{\"tuple\":[]}":1})", ok(Dict{{{Tuple{}, Int{1}}}})},
      {R"(json:["x"])", error(std::string(kNoPrefix) + "x")},
      {"json:", error_starting("bad nested json: ")},
      {"json:[1,", error_starting("bad nested json: ")},
      {"json:[1] [2]", error_starting("bad nested json: ")},
      {"json:{\"a\":\xFF}", error_starting("bad nested json: ")},
      {std::string("json:[1]\0[2]", 12), error_starting("bad nested json: ")},
  });
}

TEST(ParsePrefixedString, NestedJsonFaultNamesLineAndColumn) {
  const auto empty = prefixed_value("json:");
  ASSERT_FALSE(empty);
  // Searches for the position instead of comparing the whole detail, as the wording around it is
  // not pinned.
  EXPECT_NE(empty.error().detail().find("line 1, column 1"), std::string::npos)
      << empty.error().detail();
  EXPECT_NE(empty.error().detail().find("unexpected end of input"), std::string::npos)
      << empty.error().detail();
  const auto second_line = prefixed_value("json:[1,\n  x]");
  ASSERT_FALSE(second_line);
  EXPECT_NE(second_line.error().detail().find("line 2, column 3"), std::string::npos)
      << second_line.error().detail();
  // A NUL byte is part of the text, not its end.
  const auto nul = prefixed_value(std::string("json:[1,\n 2]\0", 14));
  ASSERT_FALSE(nul);
  // The second line holds a space, 2 and ], which puts the NUL at column 4.
  EXPECT_NE(nul.error().detail().find("line 2, column 4"), std::string::npos)
      << nul.error().detail();
}

// Input this deep must come back as an ordinary error, since code that recursed once per level
// could exhaust the stack.
TEST(ParsePrefixedString, DeeplyNestedJsonIsRefusedNotFollowed) {
  const std::size_t depth = 100000;
  const std::string text = "json:" + std::string(depth, '[') + std::string(depth, ']');
  expect_outcome(prefixed_value(text), error_starting("bad nested json: "), "deep array");

  // Keys inside keys share one budget, so a chain of them cannot go deeper either.
  std::string key = "[]";
  // Each round wraps the previous text in 1000 arrays and an object whose member name is that text
  // as a nested "json:" key. A single layer is about 1001 levels deep, but the eight together
  // reach about 8000, so a limit that restarted for each key would not see the total.
  for (int level = 0; level < 8; ++level) {
    // compact_json_text has to quote and escape the inner text here, because it stands where JSON
    // wants a member name.
    key = std::string(1000, '[') + "{" + compact_json_text("json:" + key) + ":1}" +
          std::string(1000, ']');
  }
  expect_outcome(prefixed_value("json:" + key), error_starting("bad nested json: "),
                 "chain of keys");
}

struct JsonCase {
  std::string json;
  Outcome outcome;
};

// Each text has to be valid JSON on its own, as these cases test the rebuilding of values;
// malformed JSON is covered by the "json:" cases above.
void check_json(const std::vector<JsonCase>& cases) {
  for (const JsonCase& c : cases) {
    expect_outcome(rebuilt_value(JsonValue::parse(c.json)), c.outcome, c.json);
  }
}

// A JSON integer within the signed 64-bit range becomes an Int. A larger one becomes a Float
// instead of an error or a Long: 18446744073709551615 rounds to 18446744073709551616.0. A fraction
// makes a Float even when it is zero, as in 2.0. Strings follow the prefix rules at any depth.
TEST(JsonToValue, PlainJsonKinds) {
  check_json({
      {"null", ok(None{})},
      {"true", ok(Bool{true})},
      {"2", ok(Int{2})},
      {"-5", ok(Int{-5})},
      {"9223372036854775807", ok(Int{std::numeric_limits<std::int64_t>::max()})},
      {"-9223372036854775808", ok(Int{std::numeric_limits<std::int64_t>::min()})},
      {"9223372036854775808", ok(Float{9223372036854775808.0})},
      {"18446744073709551615", ok(Float{18446744073709551616.0})},
      {"2.0", ok(Float{2.0})},
      {"-0.0", ok(Float{-0.0})},
      {"\"utf8:x\"", ok(Utf8{"x"})},
      {"\"x\"", error(std::string(kNoPrefix) + "x")},
      {"[]", ok(List{})},
      {"[1, [2.5], \"long:3\"]", ok(List{{Int{1}, List{{Float{2.5}}}, Long{3}}})},
  });
}

// An object is a structural form when its one member has a reserved name and a value of the
// fitting kind. Otherwise it is a dict, whose member names need prefixes; that is why {"tuple": 5}
// fails on the name "tuple". A dict keyed by that word is written "utf8:tuple".
TEST(JsonToValue, ObjectsAreStructuralFormsOrDicts) {
  check_json({
      {"{}", ok(Dict{})},
      {R"({"tuple": []})", ok(Tuple{})},
      {R"({"tuple": [1, "none"]})", ok(Tuple{{Int{1}, None{}}})},
      {R"({"tuple": [], "utf8:x": 1})", error(std::string(kNoPrefix) + "tuple")},
      {R"({"tuple": 5})", error(std::string(kNoPrefix) + "tuple")},
      {R"({"instance": 5})", error(std::string(kNoPrefix) + "instance")},
      {R"({"reduce": []})", error(std::string(kNoPrefix) + "reduce")},
      {R"({"callback": null})", ok(Callback{Box<MarshalValue>(None{})})},
      {R"({"callback": {"tuple": []}})", ok(Callback{Box<MarshalValue>(Tuple{})})},
      {R"({"utf8:tuple": 1})", ok(Dict{{{Utf8{"tuple"}, Int{1}}}})},
      {R"({"none": 1, "bool:true": 2, "int:1": 3})",
       ok(Dict{{{None{}, Int{1}}, {Bool{true}, Int{2}}, {Int{1}, Int{3}}}})},
      // First failure in document order, a member's name before its value.
      {R"({"utf8:a": "bad1", "bad2": 1})", error(std::string(kNoPrefix) + "bad1")},
      {R"({"bad2": "bad1"})", error(std::string(kNoPrefix) + "bad2")},
      {R"([1, "int:x", "bad"])", error("bad int literal x")},
  });
}

// The class is plain text, so "utf8:a" keeps its prefix, while the state is converted like any
// other value. The class is checked first: a bad state without a class reports the class. A class
// that is not a string counts as missing, and unknown members are ignored even if their values
// would not convert.
TEST(JsonToValue, Instance) {
  check_json({
      {R"({"instance": {"class": "utf8:a", "state": null}})",
       ok(Instance{"utf8:a", Box<MarshalValue>(None{})})},
      {R"({"instance": {"state": "int:1", "class": "c", "other": "junk"}})",
       ok(Instance{"c", Box<MarshalValue>(Int{1})})},
      {R"({"instance": {"state": 1}})", error("instance missing class")},
      {R"({"instance": {"class": 5, "state": 1}})", error("instance missing class")},
      {R"({"instance": {"class": "c"}})", error("instance missing state")},
      {R"({"instance": {"state": "bad"}})", error("instance missing class")},
      {R"({"instance": {"class": "c", "state": "bad"}})", error(std::string(kNoPrefix) + "bad")},
  });
}

// Gives a Reduce without state or items, for the cases that leave these out. It writes through
// callable and args right away, so a default Reduce must already hold a value in each.
MarshalValue reduce_of(MarshalValue callable, MarshalValue args, bool newobj = false) {
  Reduce r;
  *r.callable = std::move(callable);
  *r.args = std::move(args);
  r.newobj = newobj;
  return r;
}

// callable and args are required and handled in that order: a callable that does not convert is
// reported before the missing args. Optional members of the wrong kind are ignored: newobj counts
// only as JSON true, not 1 or "bool:true", and list_items or dict_items only as arrays. A null
// state means no state.
TEST(JsonToValue, Reduce) {
  Reduce full;
  full.newobj = true;
  *full.callable = None{};
  *full.args = Tuple{{Int{1}}};
  // A state of 0 must count as present; only null or a missing member leaves the state out.
  full.state.emplace(Int{0});
  full.list_items = {Utf8{"a"}, Int{2}};
  // The pairs are kept as a sequence, so key 1 stays twice and in order, whereas a dict would
  // merge the two. In JSON each pair is an array of exactly two elements, and any other entry is
  // an error.
  full.dict_items = {{Int{1}, Utf8{"v"}}, {Int{1}, None{}}};

  check_json({
      {R"({"reduce": {"callable": "global:x", "args": {"tuple": []}}})",
       ok(reduce_of(Global{"x"}, Tuple{}))},
      {R"({"reduce": {"callable": "global:x", "args": {"tuple": []}, "newobj": "bool:true"}})",
       ok(reduce_of(Global{"x"}, Tuple{}))},
      {R"({"reduce": {"callable": null, "args": null, "newobj": 1, "state": null,
                      "list_items": 5, "dict_items": {"int:1": 2}}})",
       ok(reduce_of(None{}, None{}))},
      {R"({"reduce": {"newobj": true, "callable": null, "args": {"tuple": [1]}, "state": 0,
                      "list_items": ["utf8:a", 2], "dict_items": [[1, "utf8:v"], [1, null]]}})",
       ok(full)},
      {R"({"reduce": {"args": {"tuple": []}}})", error("reduce missing callable")},
      {R"({"reduce": {"callable": "x"}})", error(std::string(kNoPrefix) + "x")},
      {R"({"reduce": {"callable": null}})", error("reduce missing args")},
      {R"({"reduce": {"callable": null, "args": null, "state": "bad"}})",
       error(std::string(kNoPrefix) + "bad")},
      {R"({"reduce": {"callable": null, "args": null, "list_items": ["bad"]}})",
       error(std::string(kNoPrefix) + "bad")},
      {R"({"reduce": {"callable": null, "args": null, "dict_items": [[1, 2, 3]]}})",
       error("bad dict_items entry")},
      {R"({"reduce": {"callable": null, "args": null, "dict_items": [[1, 2], 5]}})",
       error("bad dict_items entry")},
      {R"({"reduce": {"callable": null, "args": null, "dict_items": [["bad", 2]]}})",
       error(std::string(kNoPrefix) + "bad")},
  });
}

}  // namespace
}  // namespace qpf::marshal
