/*
 * Pins the exact bytes encode_marshal produces and the depth of nesting at which it refuses a
 * value. The tables of values go through body(), which encodes without a checksum, cuts off the
 * two-byte header and returns the rest to be compared as spaced hex. The header and checksum tests
 * call the writer directly, because the leading bytes are what they examine. The depth tests build
 * values with nested_lists() and reduce(), and read accepted ones back with decode_value so that
 * the limits of writer and reader stay in step. The tests share no state and can run in any order.
 */
#include "marshal/writer.hpp"
#include "marshal/adler32.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>

#include "marshal/reader.hpp"
#include "stream_bytes.hpp"

namespace qpf::marshal {
namespace {

using testing::bytes;
using testing::hex;
using testing::integer;
using testing::list;
using testing::none;
using testing::to_hex;
using testing::tuple;
using testing::utf8;

// The bytes after the sequential header 7D 01.
std::string body(const MarshalValue& value) {
  const auto encoded = encode_marshal(value, {.checksum = false, .sequential_flag = 1});
  EXPECT_TRUE(encoded.has_value());
  // The EXPECT above records the failure but does not stop, and there is no value to take bytes
  // from. The empty string makes the caller's comparison fail while the remaining rows of its
  // table still run.
  if (!encoded.has_value()) return {};
  EXPECT_EQ(encoded->substr(0, 2), hex("7D 01"));
  return encoded->substr(2);
}

// The value stays a Long even when it would fit an Int: big("127") is written as 2F 01 7F,
// integer(127) as 06 7F.
MarshalValue big(const char* decimal) { return Long{BigInt(decimal)}; }

// A state of std::nullopt differs from none(): the first leaves the state out of the record's
// header tuple, the second writes a None there.
MarshalValue reduce(bool newobj, MarshalValue callable, MarshalValue args,
                    std::optional<MarshalValue> state) {
  Reduce r;
  r.newobj = newobj;
  *r.callable = std::move(callable);
  *r.args = std::move(args);
  if (state) r.state.emplace(std::move(*state));
  return r;
}

// The expected text is compared as a string, so it must have the exact form to_hex gives: upper
// case, single spaces, no header bytes.
struct EncodingCase {
  MarshalValue value;
  std::string bytes;  // hex
};

// The rows sit on both sides of each limit. -1, 0 and 1 have one-byte codes of their own; other
// values take the narrowest of 1, 2, 4 or 8 bytes that holds them with their sign. So 127 fits one
// byte, while 128 needs two, 80 00, low byte first.
TEST(Writer, ChoosesTheShortestIntegerForm) {
  // A Long is a length byte followed by the shortest two's complement form, low byte first. 128
  // becomes 80 00, because 80 alone would read as -128, and -129 becomes 7F FF for the same
  // reason. Zero has length 0 and no bytes at all.
  const EncodingCase cases[] = {
      {integer(-1), "07"},
      {integer(0), "08"},
      {integer(1), "09"},
      {integer(2), "06 02"},
      {integer(127), "06 7F"},
      {integer(-128), "06 80"},
      {integer(-129), "05 7F FF"},
      {integer(128), "05 80 00"},
      {integer(32767), "05 FF 7F"},
      {integer(-32768), "05 00 80"},
      {integer(32768), "04 00 80 00 00"},
      {integer(-32769), "04 FF 7F FF FF"},
      {integer(2147483647), "04 FF FF FF 7F"},
      {integer(-2147483648ll), "04 00 00 00 80"},
      {integer(2147483648ll), "03 00 00 00 80 00 00 00 00"},
      {integer(std::numeric_limits<std::int64_t>::min()), "03 00 00 00 00 00 00 00 80"},
      {big("0"), "2F 00"},
      {big("127"), "2F 01 7F"},
      {big("128"), "2F 02 80 00"},
      {big("255"), "2F 02 FF 00"},
      {big("-1"), "2F 01 FF"},
      {big("-128"), "2F 01 80"},
      {big("-129"), "2F 02 7F FF"},
      {big("-32768"), "2F 02 00 80"},
      {big("-32769"), "2F 03 FF 7F FF"},
      {big("18446744073709551616"), "2F 09 00 00 00 00 00 00 00 00 01"},
      {big("-18446744073709551616"), "2F 09 00 00 00 00 00 00 00 00 FF"},
  };
  for (const EncodingCase& c : cases) {
    EXPECT_EQ(to_hex(body(c.value)), c.bytes) << debug_text(c.value);
  }
}

TEST(Writer, EncodesScalarsAndStrings) {
  // The exponent bits are all set and the fraction is 0x123, so this is a NaN with its quiet bit
  // clear. Building it from bits fixes the payload, and comparing hex avoids comparing NaN with
  // itself, which is never equal.
  const double nan_with_payload = std::bit_cast<double>(0x7FF0000000000123ull);
  // Byte strings have short codes for lengths 0 and 1, while text has one only for length 0. An
  // instance's name follows the byte string forms: "" gives 0E, "C" gives 0F 43 and "a.B" gives 13
  // 03 61 2E 42.
  const EncodingCase cases[] = {
      {none(), "01"},
      {Bool{true}, "1F"},
      {Bool{false}, "20"},
      {Float{0.0}, "0B"},
      {Float{-0.0}, "0B"},
      {Float{1.0}, "0A 00 00 00 00 00 00 F0 3F"},
      {Float{nan_with_payload}, "0A 23 01 00 00 00 00 F0 7F"},
      {bytes(""), "0E"},
      {bytes("\xFF"), "0F FF"},
      {bytes("ab"), "13 02 61 62"},
      {utf8(""), "28"},
      {utf8("a"), "2E 01 61"},
      {Global{"x.y"}, "02 03 78 2E 79"},
      {Instance{"", none()}, "17 0E 01"},
      {Instance{"C", none()}, "17 0F 43 01"},
      {Instance{"a.B", integer(1)}, "17 13 03 61 2E 42 09"},
      {Callback{none()}, "19 01"},
  };
  for (const EncodingCase& c : cases) {
    EXPECT_EQ(to_hex(body(c.value)), c.bytes) << debug_text(c.value);
  }
}

// A length byte of FF announces a four-byte little-endian length, so 255 itself cannot be stored
// in one byte. 254 is written FE, 255 as FF FF 00 00 00, and 300 (0x12C) as FF 2C 01 00 00.
TEST(Writer, EscapesLengthsFrom255) {
  struct LengthCase {
    std::size_t size;
    std::string prefix;
  };
  const LengthCase byte_cases[] = {
      {254, "13 FE"}, {255, "13 FF FF 00 00 00"}, {300, "13 FF 2C 01 00 00"}};
  for (const LengthCase& c : byte_cases) {
    const std::string out = body(bytes(std::string(c.size, 'x')));
    EXPECT_EQ(to_hex(out.substr(0, out.size() - c.size)), c.prefix) << c.size;
  }
  EXPECT_EQ(to_hex(body(utf8(std::string(300, 'x'))).substr(0, 6)), "2E FF 2C 01 00 00");
  EXPECT_EQ(to_hex(body(list(ValueList(255, none()))).substr(0, 6)), "15 FF FF 00 00 00");
  EXPECT_EQ(to_hex(body(tuple(ValueList(254, none()))).substr(0, 2)), "14 FE");
}

// Tuples have short codes for 0, 1 and 2 items, lists only for 0 and 1. A dict entry puts its
// value before its key. A record is 23 or 22 (newobj or not), then a header tuple of callable,
// args and state, with the callable left out for newobj and the state left out if absent. After
// that come list items up to a 2D and dict items up to another 2D, so both marks appear even with
// no items.
TEST(Writer, EncodesContainers) {
  const EncodingCase cases[] = {
      {tuple({}), "24"},
      {tuple({none()}), "25 01"},
      {tuple({none(), integer(1)}), "2C 01 09"},
      {tuple({none(), none(), none()}), "14 03 01 01 01"},
      {list({}), "26"},
      {list({none()}), "27 01"},
      {list({none(), integer(1)}), "15 02 01 09"},
      {Dict{}, "16 00"},
      {Dict{{{utf8("a"), integer(1)}}}, "16 01 09 2E 01 61"},
      {reduce(true, none(), tuple({}), std::nullopt), "23 25 24 2D 2D"},
      {reduce(false, none(), tuple({}), std::nullopt), "22 2C 01 24 2D 2D"},
      {reduce(true, none(), integer(1), none()), "23 2C 09 01 2D 2D"},
      {reduce(false, integer(2), integer(1), none()), "22 14 03 06 02 09 01 2D 2D"},
      // The callable of a newobj record is not written.
      {reduce(true, integer(5), integer(1), std::nullopt), "23 25 09 2D 2D"},
  };
  for (const EncodingCase& c : cases) {
    EXPECT_EQ(to_hex(body(c.value)), c.bytes) << debug_text(c.value);
  }
  Reduce with_items;
  *with_items.args = integer(0);
  with_items.list_items = {none(), integer(1)};
  with_items.dict_items = {{utf8("k"), integer(-1)}};
  // Item pairs go key first, unlike DICT entries.
  EXPECT_EQ(to_hex(body(with_items)), "22 2C 01 08 01 09 2D 2E 01 6B 07 2D");
}

TEST(Writer, WritesEachHeaderForm) {
  struct HeaderCase {
    EncodeOptions options;
    std::string bytes;
  };
  // The checksum bytes can be worked out by hand: over the single byte 01, Adler-32 gives 1 + 1 =
  // 2 for the low half and 0 + 2 = 2 for the high half, stored as 02 00 02 00. A nonzero flag is
  // written as it stands after 7D.
  const HeaderCase cases[] = {
      {{.checksum = true, .sequential_flag = 1}, "7D 01 1C 02 00 02 00 01"},
      {{.checksum = false, .sequential_flag = 1}, "7D 01 01"},
      {{.checksum = false, .sequential_flag = 0}, "7E 00 00 00 00 01"},
      {{.checksum = true, .sequential_flag = 0}, "7E 00 00 00 00 1C 02 00 02 00 01"},
      {{.checksum = false, .sequential_flag = 0x42}, "7D 42 01"},
  };
  for (const HeaderCase& c : cases) {
    const auto encoded = encode_marshal(none(), c.options);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(to_hex(*encoded), c.bytes);
  }
}

TEST(Writer, ChecksumCoversTheEncodedValue) {
  // The string is long enough to test the modulus: summed without reduction, the second Adler half
  // would reach about 122 * 9000 * 9001 / 2, or 4.9 thousand million, which no longer fits 32
  // bits.
  const MarshalValue value = Dict{{{bytes(std::string(9000, 'z')), list({Float{2.5}, utf8("t")})}}};
  const auto encoded = encode_marshal(value, {.checksum = true, .sequential_flag = 1});
  ASSERT_TRUE(encoded.has_value());
  // The sum sits at offsets 3 to 6, after 7D 01 1C, low byte first. Going through unsigned char
  // stops a negative char from spreading its sign over the higher bytes.
  const auto stored = static_cast<std::uint32_t>(
      static_cast<unsigned char>((*encoded)[3]) | static_cast<unsigned char>((*encoded)[4]) << 8 |
      static_cast<unsigned char>((*encoded)[5]) << 16 |
      static_cast<std::uint32_t>(static_cast<unsigned char>((*encoded)[6])) << 24);
  EXPECT_EQ(stored, adler32(std::string_view(*encoded).substr(7)));
  const auto decoded = decode_value(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_TRUE(decoded->had_checksum);
  EXPECT_EQ(decoded->value, value);
}

// The scalar at the bottom counts as a level: 1 gives None itself and 3 gives [[None]].
MarshalValue nested_lists(std::size_t levels) {
  MarshalValue v = none();
  for (std::size_t i = 1; i < levels; ++i) {
    List outer;
    outer.items.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(Writer, LimitsNestingToAThousandLevels) {
  const auto deepest =
      encode_marshal(nested_lists(1000), {.checksum = false, .sequential_flag = 1});
  ASSERT_TRUE(deepest.has_value());
  EXPECT_TRUE(decode_value(*deepest).has_value());
  EXPECT_EQ(encode_marshal(nested_lists(1001), {}).error(), MarshalError::too_deep());

  // The header tuple of a record is a level of its own.
  MarshalValue record = reduce(true, none(), nested_lists(998), std::nullopt);
  // The record, its header tuple and 998 levels of args make exactly 1000. This also relies on the
  // default options having no checksum, which would add a level.
  EXPECT_TRUE(encode_marshal(record, {}).has_value());
  record = reduce(true, none(), nested_lists(999), std::nullopt);
  EXPECT_EQ(encode_marshal(record, {}).error(), MarshalError::too_deep());

  // A checksum block is a level of its own, for the reader and the writer
  // alike: what the writer accepts always reads back.
  struct Case {
    std::size_t levels;
    EncodeOptions options;
    bool encodes;
  };
  // With a checksum, 999 levels of value are the most that fit; the choice of header adds no
  // level.
  const Case cases[] = {
      {1000, {.checksum = true, .sequential_flag = 1}, false},
      {1000, {.checksum = true, .sequential_flag = 0}, false},
      {999, {.checksum = true, .sequential_flag = 1}, true},
      {999, {.checksum = true, .sequential_flag = 0}, true},
      {1000, {.checksum = false, .sequential_flag = 0}, true},
  };
  for (const Case& c : cases) {
    const MarshalValue value = nested_lists(c.levels);
    const auto encoded = encode_marshal(value, c.options);
    const std::string what = std::to_string(c.levels) + " levels, checksum " +
                             std::to_string(c.options.checksum) + ", flag " +
                             std::to_string(c.options.sequential_flag);
    if (!c.encodes) {
      EXPECT_EQ(encoded.error(), MarshalError::too_deep()) << what;
      continue;
    }
    ASSERT_TRUE(encoded.has_value()) << what;
    const auto decoded = decode_value(*encoded);
    ASSERT_TRUE(decoded.has_value()) << what << ": " << decoded.error().text();
    EXPECT_EQ(decoded->value, value) << what;
  }
}

// Every way a value sits inside another puts it one level deeper, two for a
// record's callable, args and state (its header tuple between), whatever
// the kind of the value there: a scalar at the last level is as much a
// level as a container.
TEST(Writer, CountsALevelForEveryPlaceAValueSits) {
  struct Place {
    const char* name;
    std::size_t levels;  // below the value holding the place
    std::size_t holds;   // the deepest below it that the value holding the place always has
    MarshalValue (*wrap)(MarshalValue inner);
  };
  // A record's list and dict items lie one level below it, outside the header tuple, yet its args
  // always lie two below. That is why levels is 1 and holds is 2 for them.
  const Place places[] = {
      {"dict value", 1, 1,
       [](MarshalValue inner) -> MarshalValue {
         return Dict{{DictEntry{integer(1), std::move(inner)}}};
       }},
      {"dict key", 1, 1,
       [](MarshalValue inner) -> MarshalValue {
         return Dict{{DictEntry{std::move(inner), integer(1)}}};
       }},
      {"instance state", 1, 1,
       [](MarshalValue inner) -> MarshalValue {
         return Instance{"C", std::move(inner)};
       }},
      {"callback", 1, 1,
       [](MarshalValue inner) -> MarshalValue { return Callback{std::move(inner)}; }},
      {"record state", 2, 2,
       [](MarshalValue inner) { return reduce(false, none(), none(), std::move(inner)); }},
      {"record list item", 1, 2,
       [](MarshalValue inner) {
         MarshalValue record = reduce(true, none(), none(), std::nullopt);
         record.as<Reduce>().list_items.push_back(std::move(inner));
         return record;
       }},
      {"record dict item key", 1, 2,
       [](MarshalValue inner) {
         MarshalValue record = reduce(true, none(), none(), std::nullopt);
         record.as<Reduce>().dict_items.push_back({std::move(inner), integer(1)});
         return record;
       }},
      {"record dict item value", 1, 2,
       [](MarshalValue inner) {
         MarshalValue record = reduce(true, none(), none(), std::nullopt);
         record.as<Reduce>().dict_items.push_back({integer(1), std::move(inner)});
         return record;
       }},
  };
  // The place at the top with lists below it, or at the bottom of lists
  // holding a scalar: the deepest value is a scalar either way (a record's
  // args, two levels below it, where the place is not as deep).
  const auto at_top = [](const Place& place, std::size_t levels) {
    // For a dict value, 1000 - 1 leaves 999 levels to nest; for a record's state, 1000 - 2 leaves
    // 998.
    return place.wrap(nested_lists(levels - place.levels));
  };
  const auto at_bottom = [](const Place& place, std::size_t levels) {
    MarshalValue v = place.wrap(none());
    // The wrapped scalar already takes holds + 1 levels and the loop adds the rest: a dict takes 2
    // and gets 998 lists around it, a record takes 3 and gets 997.
    for (std::size_t i = place.holds + 1; i < levels; ++i) v = List{{std::move(v)}};
    return v;
  };
  for (const Place& place : places) {
    // The plus signs turn the two lambdas into plain function pointers; their closure types
    // differ, and a braced list needs one common type.
    for (const auto& shape : {+at_top, +at_bottom}) {
      const MarshalValue deepest = shape(place, 1000);
      const auto encoded = encode_marshal(deepest, {});
      ASSERT_TRUE(encoded.has_value()) << place.name;
      const auto decoded = decode_value(*encoded);
      ASSERT_TRUE(decoded.has_value()) << place.name << ": " << decoded.error().text();
      EXPECT_EQ(decoded->value, deepest) << place.name;
      EXPECT_EQ(encode_marshal(shape(place, 1001), {}).error(), MarshalError::too_deep())
          << place.name;
    }
  }
}

}  // namespace
}  // namespace qpf::marshal
