/*
 * Feeds hand-written byte streams to decode_value and compares the outcome: the value, the offset
 * where it ends, whether a checksum was met, or the error. The streams use two header forms. After
 * 7D 01, shared objects take slots from 0 in the order they are reserved; after 7E or 7D 00 comes
 * a 32-bit count, and a map of that many entries at the end of the input names the slots from 1.
 * Tables of cases cover the single forms and refusals, while the later tests compute their
 * streams, because nesting, checksums and reference copies depend on sizes and sums. The tests
 * share no state, only the helpers that build values and streams.
 */
#include "marshal/reader.hpp"
#include "marshal/adler32.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "marshal/writer.hpp"
#include "stream_bytes.hpp"

namespace qpf::marshal {
namespace {

using testing::bytes;
using testing::hex;
using testing::integer;
using testing::le32;
using testing::list;
using testing::none;
using testing::to_hex;
using testing::tuple;
using testing::utf8;

// Builds the expected value of a reduce or newobj stream. An absent state and a state of None are
// different results: the newobj payload 25 09 gives std::nullopt, while 2C 09 01 gives none().
MarshalValue reduce(bool newobj, MarshalValue callable, MarshalValue args,
                    std::optional<MarshalValue> state, ValueList items = {}, PairList pairs = {}) {
  // The callable and the arguments are assigned through the members below, which relies on a fresh
  // Reduce already holding a value in each.
  Reduce r;
  r.newobj = newobj;
  *r.callable = std::move(callable);
  *r.args = std::move(args);
  // Filled only when the caller gave a state, so that a missing one stays distinguishable from
  // None in the comparison.
  if (state) r.state.emplace(std::move(*state));
  r.list_items = std::move(items);
  r.dict_items = std::move(pairs);
  return r;
}

// Takes decimal text because the cases go past 64 bits, such as 2^64, which no integer literal
// could carry.
MarshalValue big(const char* decimal) { return Long{BigInt(decimal)}; }

// n TUPLE1 tags around a NONE, after a sequential header.
std::string tuple1_chain(std::size_t n) { return "\x7D\x01" + std::string(n, '\x25') + "\x01"; }

// The value that tuple1_chain(n) should decode to, built from the inside out: it starts at None
// and wraps it n times. With n = 0 it is the bare None, and in general it has n + 1 levels, since
// the None counts as one.
MarshalValue nested_tuple1(std::size_t n) {
  MarshalValue v = none();
  for (std::size_t i = 0; i < n; ++i) {
    Tuple outer;
    // Moved rather than copied, so that a step costs the same however deep the chain already is.
    outer.items.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// A stream that must decode, with the value it must give. The name only labels a failure.
struct GoodCase {
  const char* name;
  // The whole input, header included, so that a case chooses between the sequential and the mapped
  // form itself.
  std::string stream;
  MarshalValue expected;
};

// One small stream for each way of writing a value. The low six bits of a tag are its type, 0x40
// marks a shared object and 0x80 is ignored, so 01, 41 and 81 all read as None here. A length byte
// of FF announces a 32-bit little-endian length: 13 FF 02 00 00 00 00 FF is a buffer of the two
// bytes 00 FF.
TEST(Reader, DecodesEveryValueForm) {
  // Exactly 255 bytes, because tag 10 takes FF as a plain length and not as the escape to a 32-bit
  // one.
  const std::string letters(255, 'q');
  // Order matters in several of these. A Dict stores the value first, so 16 01 09 2E 01 61 is
  // {"a": 1}, but the pairs after a reduce store the key first. A reduce ends its list items with
  // one mark (2D) and its pairs with a second. Longs are little-endian two's complement: 80 alone
  // is -128, so 128 needs the extra zero byte in 80 00.
  const GoodCase cases[] = {
      {"none", hex("7D 01 01"), none()},
      {"true and false in a tuple", hex("7D 01 2C 1F 20"), tuple({Bool{true}, Bool{false}})},
      {"int64", hex("7D 01 03 FE FF FF FF FF FF FF 7F"), integer(0x7FFFFFFFFFFFFFFE)},
      {"int32 sign-extended", hex("7D 01 04 FF FF FF FF"), integer(-1)},
      {"int16 sign-extended", hex("7D 01 05 00 80"), integer(-32768)},
      {"int8 sign-extended", hex("7D 01 06 80"), integer(-128)},
      {"int constants", hex("7D 01 14 03 07 08 09"), tuple({integer(-1), integer(0), integer(1)})},
      {"float bits kept", hex("7D 01 0A 01 00 00 00 00 00 F8 FF"),
       Float{std::bit_cast<double>(0xFFF8000000000001ull)}},
      {"float zero", hex("7D 01 0B"), Float{0.0}},
      {"str", hex("7D 01 0D 03 61 62 63"), bytes("abc")},
      {"buffer with escaped length", hex("7D 01 13 FF 02 00 00 00 00 FF"), bytes({'\0', '\xFF'})},
      {"str empty", hex("7D 01 0E"), bytes("")},
      {"str char", hex("7D 01 0F 00"), bytes({'\0'})},
      {"str short of 255", hex("7D 01 10 FF") + letters, bytes(letters)},
      {"string table first", hex("7D 01 11 01"), bytes("*corpid")},
      {"string table 28", hex("7D 01 11 1C"), bytes("QEL System")},
      {"string table last", hex("7D 01 11 C3"), bytes("agent.StorylineMissionDetails")},
      {"unicode surrogate pair", hex("7D 01 12 02 3D D8 00 DE"), utf8("\xF0\x9F\x98\x80")},
      {"unicode bmp", hex("7D 01 12 02 41 00 AC 20"), utf8("A\xE2\x82\xAC")},
      {"unicode empty", hex("7D 01 28"), utf8("")},
      {"unicode one unit", hex("7D 01 29 E9 00"), utf8("\xC3\xA9")},
      {"utf8", hex("7D 01 2E 02 C3 A9"), utf8("\xC3\xA9")},
      {"global", hex("7D 01 02 03 6F 73 2E"), Global{"os."}},
      {"list forms", hex("7D 01 15 03 26 27 01 14 00"),
       list({list({}), list({none()}), tuple({})})},
      {"tuple0", hex("7D 01 24"), tuple({})},
      {"dict reads value then key", hex("7D 01 16 01 09 2E 01 61"),
       Dict{{{utf8("a"), integer(1)}}}},
      {"dict keeps equal keys", hex("7D 01 16 02 09 08 07 08"),
       Dict{{{integer(0), integer(1)}, {integer(0), integer(-1)}}}},
      {"empty dict", hex("7D 01 16 00"), Dict{}},
      {"instance with bytes class", hex("7D 01 17 0D 03 61 2E 42 09"), Instance{"a.B", integer(1)}},
      {"instance class not utf-8", hex("7D 01 17 0F FF 01"), Instance{"\xEF\xBF\xBD", none()}},
      {"instance with text class", hex("7D 01 17 2E 01 43 01"), Instance{"C", none()}},
      {"callback", hex("7D 01 19 09"), Callback{integer(1)}},
      {"newobj of one element", hex("7D 01 23 25 09 2D 2D"),
       reduce(true, none(), integer(1), std::nullopt)},
      {"newobj with state", hex("7D 01 23 2C 09 01 2D 2D"),
       reduce(true, none(), integer(1), none())},
      {"reduce ignores a fourth element", hex("7D 01 22 14 04 09 08 07 01 2D 2D"),
       reduce(false, integer(1), integer(0), integer(-1))},
      {"reduce items, pairs key first, marks with high bits",
       hex("7D 01 22 2C 09 08 01 6D 09 01 AD"),
       reduce(false, integer(1), integer(0), std::nullopt, {none()}, {{integer(1), none()}})},
      {"newobj mark ED", hex("7D 01 23 25 09 ED 2D"),
       reduce(true, none(), integer(1), std::nullopt)},
      {"long empty", hex("7D 01 2F 00"), big("0")},
      {"long -1", hex("7D 01 2F 01 FF"), big("-1")},
      {"long -128", hex("7D 01 2F 01 80"), big("-128")},
      {"long 128", hex("7D 01 2F 02 80 00"), big("128")},
      {"long 2^64", hex("7D 01 2F 09 00 00 00 00 00 00 00 00 01"), big("18446744073709551616")},
      {"long -2^64", hex("7D 01 2F 09 00 00 00 00 00 00 00 00 FF"), big("-18446744073709551616")},
      {"shared flag ignored on none", hex("7E 00 00 00 00 41"), none()},
      {"bit 7 ignored", hex("7E 00 00 00 00 81"), none()},
      {"mapped without a map, 7D 00 form", hex("7D 00 00 00 00 00 01"), none()},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_value(c.stream);
    // An assertion rather than an expectation, since the checks below read the value. The message
    // is evaluated only on failure, so error() is not called on a decoded result.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(decoded->value, c.expected) << debug_text(decoded->value);
    // Holds for the mapped cases too, because their map count is zero and no map bytes follow the
    // value.
    EXPECT_EQ(decoded->end_offset, c.stream.size());
    EXPECT_FALSE(decoded->had_checksum);
  }
}

// end_offset is where the value stops, which need not be where the input stops. Both header forms
// are tried with bytes left over behind the value.
TEST(Reader, ReportsWhereTheValueEnds) {
  // Bytes after the top-level value are never read.
  const auto sequential = decode_value(hex("7D 01 01 FF 00 2D"));
  ASSERT_TRUE(sequential.has_value());
  // Two header bytes and the NONE tag. The FF 00 2D behind them would be refused as values, so
  // reading on would show up as an error.
  EXPECT_EQ(sequential->end_offset, 3u);

  // A mapped stream's value ends where the map begins: element 2 refers to
  // the shared TUPLE1 that element 1 is.
  const auto mapped = decode_value(hex("7E 01 00 00 00 2C 65 09 1B 01 01 00 00 00"));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().text();
  EXPECT_EQ(mapped->value, tuple({tuple({integer(1)}), tuple({integer(1)})}));
  // The input has 14 bytes and its single map entry takes the last four.
  EXPECT_EQ(mapped->end_offset, 10u);
}

// Checks which slot a shared object gets and what a reference to it yields, in both header forms.
// References become full copies in the result, so the expected trees simply repeat the object.
TEST(Reader, SharedObjectsAndReferences) {
  // In "map order decides slots" the map reads 2, 1: the first shared tuple, (1,), goes to slot 2
  // and the second, (0,), to slot 1, so the reference 1B 01 gives (0,). Sequential slots would
  // have been handed out in the order of the stream.
  const GoodCase cases[] = {
      // Slot 0 is the TUPLE2 (reserved before its elements), slot 1 the STR
      // (after its payload). The TUPLE2 is unfinished when it is referred to
      // from inside, so that reference gives None.
      {"sequential slots in reservation order", hex("7D 01 14 03 6C 4D 02 68 69 1B 00 1B 01 1B 00"),
       tuple({tuple({bytes("hi"), none()}), bytes("hi"), tuple({bytes("hi"), none()})})},
      // A shared UTF8 takes no map entry, so the TUPLE1 gets entry 1.
      {"shared text takes no map entry",
       hex("7E 01 00 00 00 14 03 6E 01 61 65 09 1B 01 01 00 00 00"),
       tuple({utf8("a"), tuple({integer(1)}), tuple({integer(1)})})},
      // The map names slot 1 twice: the second TUPLE1 replaces the first
      // once it is finished; the reference inside it still sees the first.
      {"repeated map entry",
       hex("7E 02 00 00 00 14 04 65 09 1B 01 65 1B 01 1B 01 01 00 00 00 01 00 00 00"),
       tuple({tuple({integer(1)}), tuple({integer(1)}), tuple({tuple({integer(1)})}),
              tuple({tuple({integer(1)})})})},
      {"self reference gives none", hex("7E 01 00 00 00 65 1B 01 01 00 00 00"), tuple({none()})},
      {"map order decides slots",
       hex("7E 02 00 00 00 14 03 65 09 65 08 1B 01 02 00 00 00 01 00 00 00"),
       tuple({tuple({integer(1)}), tuple({integer(0)}), tuple({integer(0)})})},
      {"shared dict, list, instance, long, global, buffer",
       hex("7D 01 14 0C 56 00 55 00 57 0D 01 61 01 6F 01 05 42 01 63 53 01 64 "
           "1B 00 1B 01 1B 02 1B 03 1B 04 1B 05"),
       tuple({Dict{}, list({}), Instance{"a", none()}, big("5"), Global{"c"}, bytes("d"), Dict{},
              list({}), Instance{"a", none()}, big("5"), Global{"c"}, bytes("d")})},
      {"reference to a shared reduce", hex("7D 01 2C 62 2C 09 08 2D 2D 1B 00"),
       tuple({reduce(false, integer(1), integer(0), std::nullopt),
              reduce(false, integer(1), integer(0), std::nullopt)})},
      {"reduce payload through a reference", hex("7D 01 2C 6C 09 08 22 1B 00 2D 2D"),
       tuple(
           {tuple({integer(1), integer(0)}), reduce(false, integer(1), integer(0), std::nullopt)})},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_value(c.stream);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(decoded->value, c.expected) << debug_text(decoded->value);
  }
}

// A stream that must be refused, with the exact error. Comparing the error keeps a case from
// passing because the reader stumbled over something else first.
struct BadCase {
  const char* name;
  std::string stream;
  MarshalError expected;
};

// Shortens the table below; the detail text is part of what is expected, so rewording a message in
// the reader means changing it here.
MarshalError invalid(const char* detail) { return MarshalError::invalid_stream(detail); }

// Covers input cut short, lengths and indices out of range, malformed text, wrong payload types,
// bad references and checksums, and excessive depth. Where a stream has two faults, the expected
// error also fixes which check comes first.
TEST(Reader, RefusesBadStreams) {
  const MarshalError eof = MarshalError::unexpected_eof();
  // Counts are measured against the bytes left: 16 02 01 01 01 promises two pairs, at least four
  // bytes, and has three. The map is not available to the value either, so an INT8 tag right
  // before the map is an early end. In the deferred checksum case the stored sum belongs to byte
  // 01, while byte 09 sums to 0x000A000A. The deep chains have 1000 wrappers around a NONE, which
  // makes 1001 levels.
  const BadCase cases[] = {
      {"empty input", "", eof},
      {"lone 7D", hex("7D"), eof},
      {"short map count", hex("7E 00 00 00"), eof},
      {"short map count after 7D 00", hex("7D 00 00 00 00"), eof},
      {"no value", hex("7D 01"), eof},
      {"no value before the map", hex("7E 01 00 00 00 01 00 00 00"), eof},
      {"value runs into the map", hex("7E 01 00 00 00 06 01 00 00 00"), eof},
      {"short int64", hex("7D 01 03 00 00 00 00 00 00 00"), eof},
      {"short int32", hex("7D 01 04 00 00 00"), eof},
      {"short int16", hex("7D 01 05 00"), eof},
      {"short int8", hex("7D 01 06"), eof},
      {"short float", hex("7D 01 0A 00 00"), eof},
      {"short escape", hex("7D 01 13 FF 01 00 00"), eof},
      {"short str", hex("7D 01 0D 03 61 62"), eof},
      {"short str char", hex("7D 01 0F"), eof},
      {"short str short", hex("7D 01 10 02 61"), eof},
      {"short unicode", hex("7D 01 12 02 41 00 42"), eof},
      {"short unicode one unit", hex("7D 01 29 41"), eof},
      {"tuple count above bytes left", hex("7D 01 14 03 01 01"), eof},
      {"list count above bytes left", hex("7D 01 15 FF 00 00 00 01 01"), eof},
      {"dict count above half the bytes left", hex("7D 01 16 02 01 01 01"), eof},
      {"reduce items without mark", hex("7D 01 23 25 09 01"), eof},
      {"reduce pairs without mark", hex("7D 01 23 25 09 2D"), eof},
      {"missing signature", hex("7C 01 01"), invalid("missing marshal signature")},
      {"negative mapcount", hex("7E FF FF FF FF 01"), invalid("negative mapcount")},
      {"truncated map", hex("7E 02 00 00 00 01 01 00 00 00"),
       invalid("truncated shared-object map")},
      {"map entry 0", hex("7E 01 00 00 00 01 00 00 00 00"),
       invalid("bogus shared-object map entry")},
      {"map entry N+1", hex("7E 01 00 00 00 01 02 00 00 00"),
       invalid("bogus shared-object map entry")},
      {"map entry negative", hex("7E 02 00 00 00 01 01 00 00 00 FF FF FF FF"),
       invalid("bogus shared-object map entry")},
      {"shared object without map", hex("7E 00 00 00 00 65 01"),
       invalid("shared object table overflow")},
      {"map used up", hex("7E 01 00 00 00 2C 65 01 65 01 01 00 00 00"),
       invalid("shared object table overflow")},
      {"negative str length", hex("7D 01 0D FF FF FF FF FF"), invalid("negative buffer length")},
      {"negative buffer length", hex("7D 01 13 FF 00 00 00 80"), invalid("negative buffer length")},
      {"negative global length", hex("7D 01 02 FF FF FF FF FF"), invalid("negative buffer length")},
      {"negative long length", hex("7D 01 2F FF FF FF FF FF"), invalid("negative buffer length")},
      {"negative unicode length", hex("7D 01 12 FF FF FF FF FF"),
       invalid("negative unicode length")},
      {"negative utf8 length", hex("7D 01 2E FF FF FF FF FF"), invalid("negative utf8 length")},
      {"negative tuple length", hex("7D 01 14 FF FF FF FF FF"), invalid("negative tuple length")},
      {"negative list length", hex("7D 01 15 FF FF FF FF FF"), invalid("negative list length")},
      {"negative dict length", hex("7D 01 16 FF FF FF FF FF"), invalid("negative dict length")},
      {"lone high surrogate", hex("7D 01 12 01 00 D8"), invalid("bad utf-16 data")},
      {"lone low surrogate", hex("7D 01 12 01 00 DC"), invalid("bad utf-16 data")},
      {"high surrogate before a letter", hex("7D 01 12 02 00 D8 41 00"),
       invalid("bad utf-16 data")},
      {"swapped surrogates", hex("7D 01 12 02 00 DE 3D D8"), invalid("bad utf-16 data")},
      {"unicode one unit surrogate", hex("7D 01 29 00 D8"), invalid("bad utf-16 code unit")},
      {"unicode one unit low surrogate", hex("7D 01 29 FF DF"), invalid("bad utf-16 code unit")},
      {"utf8 invalid byte", hex("7D 01 2E 01 FF"), invalid("bad utf-8 data")},
      {"utf8 overlong", hex("7D 01 2E 02 C0 80"), invalid("bad utf-8 data")},
      {"utf8 surrogate", hex("7D 01 2E 03 ED A0 80"), invalid("bad utf-8 data")},
      {"utf8 truncated sequence", hex("7D 01 2E 01 C3"), invalid("bad utf-8 data")},
      {"global not utf-8", hex("7D 01 02 01 80"), invalid("bad utf-8 in global name")},
      {"string table 0", hex("7D 01 11 00"), invalid("invalid string table index 0")},
      {"string table 196", hex("7D 01 11 C4"), invalid("invalid string table index 196")},
      {"string table 255", hex("7D 01 11 FF"), invalid("invalid string table index 255")},
      {"instance class an int", hex("7D 01 17 09 01"), invalid("TY_INSTANCE guid isn't a string")},
      {"instance class a global", hex("7D 01 17 02 01 61 01"),
       invalid("TY_INSTANCE guid isn't a string")},
      {"reduce payload none", hex("7D 01 22 01 2D 2D"), invalid("reduce payload isn't a tuple")},
      {"newobj payload a list", hex("7D 01 23 27 09 2D 2D"),
       invalid("reduce payload isn't a tuple")},
      {"reduce of one element", hex("7D 01 22 25 09 2D 2D"), invalid("reduce tuple too short")},
      {"reduce of none", hex("7D 01 22 24 2D 2D"), invalid("reduce tuple too short")},
      {"newobj empty", hex("7D 01 23 24 2D 2D"), invalid("empty newobj tuple")},
      {"type 0", hex("7D 01 00"), invalid("unknown type tag 0 (UNKNOWN)")},
      {"type 24", hex("7D 01 18"), invalid("unknown type tag 24 (UNKNOWN)")},
      {"type 29", hex("7D 01 1D"), invalid("unknown type tag 29 (UNKNOWN)")},
      {"type 30 shared", hex("7D 01 5E"), invalid("unknown type tag 30 (UNKNOWN)")},
      {"mark at top level", hex("7D 01 2D"), invalid("unknown type tag 45 (MARK)")},
      {"mark with high bits", hex("7D 01 ED"), invalid("unknown type tag 45 (MARK)")},
      {"mark inside a tuple", hex("7D 01 25 2D"), invalid("unknown type tag 45 (MARK)")},
      {"type 48", hex("7D 01 30"), invalid("unknown type tag 48 (UNKNOWN)")},
      {"type 63", hex("7D 01 FF"), invalid("unknown type tag 63 (UNKNOWN)")},
      {"complex", hex("7D 01 0C"), MarshalError::unsupported("TY_COMPLEX")},
      {"pickle", hex("7D 01 1A"), MarshalError::unsupported("TY_PICKLE")},
      {"pickler", hex("7D 01 21"), MarshalError::unsupported("TY_PICKLER")},
      {"dbrow", hex("7D 01 2A"), MarshalError::unsupported("TY_DBROW")},
      {"wstream", hex("7D 01 6B"), MarshalError::unsupported("TY_WSTREAM")},
      {"mapped reference 0", hex("7E 00 00 00 00 1B 00"), MarshalError::bad_reference(0)},
      {"mapped reference past the slots", hex("7E 01 00 00 00 2C 65 01 1B 02 01 00 00 00"),
       MarshalError::bad_reference(2)},
      {"negative reference", hex("7D 01 1B FF FF FF FF FF"), MarshalError::bad_reference(-1)},
      {"most negative reference", hex("7E 00 00 00 00 1B FF 00 00 00 80"),
       MarshalError::bad_reference(-2147483648)},
      {"sequential reference without slots", hex("7D 01 1B 00"), MarshalError::bad_reference(0)},
      {"sequential reference to a later slot", hex("7D 01 2C 65 01 1B 01"),
       MarshalError::bad_reference(1)},
      {"deferred checksum", hex("7D 01 1C 02 00 02 00 09"), MarshalError::checksum_mismatch()},
      // The value is read first in a sequential stream, checked at once in a
      // mapped one.
      {"sequential checks after the value", hex("7D 01 1C 00 00 00 00 00"),
       invalid("unknown type tag 0 (UNKNOWN)")},
      {"mapped checks before the value", hex("7E 00 00 00 00 1C 00 00 00 00 00"),
       MarshalError::checksum_mismatch()},
      {"short checksum", hex("7D 01 1C 02 00 02"), eof},
      {"too deep", tuple1_chain(1000), MarshalError::too_deep()},
      {"checksum block counts as a level",
       "\x7D\x01\x1C" + le32(1) + std::string(999, '\x25') + "\x01", MarshalError::too_deep()},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_value(c.stream);
    // The value is printed only when the decode wrongly succeeded, the one case in which there is
    // a value to read.
    ASSERT_FALSE(decoded.has_value()) << debug_text(decoded->value);
    EXPECT_EQ(decoded.error(), c.expected) << decoded.error().text();
  }
}

// A scalar that a container holds (a Tuple's or a List's element, a Dict's
// key or value) is read where the container reads it: it decodes there as
// it does alone, and a scalar cut short stops with the error it gives alone.
TEST(Reader, ScalarsInContainersReadAsAlone) {
  // Fills a string of tag 10 to its largest length; with one letter removed it becomes the
  // cut-short counterpart.
  const std::string letters(255, 'q');
  // Complete scalars stand beside the same forms with their end missing, and some tags carry the
  // shared flag (46, 53, 50), the ignored high bit (86, 93) or both (C4). These are the variants
  // that a container's own reading of scalars could treat differently from the general path.
  const std::string scalars[] = {
      hex("01"),
      hex("1F"),
      hex("20"),
      hex("07"),
      hex("08"),
      hex("09"),
      hex("0B"),
      hex("03 FE FF FF FF FF FF FF 7F"),
      hex("03 FE FF FF FF FF FF FF"),
      hex("04 FF FF FF FF"),
      hex("04 FF FF FF"),
      hex("05 00 80"),
      hex("05 00"),
      hex("06 80"),
      hex("06"),
      hex("0A 01 00 00 00 00 00 F8 FF"),
      hex("0A 01 00 00 00 00 00 F8"),
      // Ints with the shared flag or the ignored high bit set.
      hex("46 80"),
      hex("86 80"),
      hex("C4 01 00 00 00"),
      hex("0D 03 61 62 63"),
      hex("0D 03 61 62"),
      hex("0D 00"),
      hex("0D FF 01 00 00 00 61"),
      hex("0D FF 01 00 00"),
      hex("13 02 61 62"),
      hex("13 02 61"),
      hex("13 FF 02 00 00 00 00 FF"),
      hex("13 FF 02 00 00 00 00"),
      hex("13 FF 02 00"),
      hex("13"),
      hex("10 00"),
      hex("10 FF") + letters,
      hex("10 FF") + letters.substr(1),
      hex("10 02 61"),
      hex("10"),
      hex("53 01 61"),
      hex("93 01 61"),
      hex("50 01 61"),
      hex("0E"),
      hex("0F 00"),
      hex("0F"),
      hex("2E 02 C3 A9"),
      hex("2E 01 C3"),
      hex("11 01"),
      hex("11 00"),
      hex("02 01 61"),
  };
  for (const std::string& scalar : scalars) {
    SCOPED_TRACE(to_hex(scalar));
    // The scalar as a top-level value sets the standard, be it a value or an error, that the
    // containers are held to.
    const auto alone = decode_value(hex("7D 01") + scalar);
    // Turns a container's expected value into the expected outcome: if the scalar fails alone, the
    // container must fail with that same error and the value passed in is dropped.
    const auto as_held = [&alone](MarshalValue held) -> Expected<MarshalValue, MarshalError> {
      if (!alone) return Unexpected(alone.error());
      return held;
    };
    // None is only a placeholder for a scalar that fails alone. It lets the expected containers be
    // built, and as_held then discards them.
    const MarshalValue v = alone ? alone->value : none();
    // Each prefix opens a container so that the scalar comes last in the input, which keeps a
    // cut-short scalar cut short. In 16 01 01 the second 01 is the pair's value, None, so the
    // scalar lands as the key.
    const std::pair<std::string, Expected<MarshalValue, MarshalError>> cases[] = {
        {"14 02 01", as_held(tuple({none(), v}))},
        {"15 01", as_held(list({v}))},
        {"25", as_held(tuple({v}))},
        {"2C 01", as_held(tuple({none(), v}))},
        {"16 01 01", as_held(Dict{{{v, none()}}})},
    };
    for (const auto& [container, expected] : cases) {
      SCOPED_TRACE(container);
      const auto held = decode_value(hex("7D 01 " + container) + scalar);
      // Both sides must agree on success before either is read: the branches below take the value
      // or the error from both.
      ASSERT_EQ(held.has_value(), expected.has_value());
      if (held) {
        EXPECT_EQ(held->value, *expected) << debug_text(held->value);
      } else {
        EXPECT_EQ(held.error(), expected.error()) << held.error().text();
      }
    }
    // As a Dict's value, the key after it.
    if (alone) {
      // Tried only for scalars that decode alone, because the key's bytes would complete a
      // cut-short one: a bare 06 would take the 10 as its number 16 and then read 01 as the key
      // None.
      const auto held = decode_value(hex("7D 01 16 01") + scalar + hex("10 01 6B"));
      ASSERT_TRUE(held.has_value()) << held.error().text();
      EXPECT_EQ(held->value, (Dict{{{bytes("k"), v}}})) << debug_text(held->value);
    }
  }
}

// The accepting side of the limit: 999 tuples and the NONE inside make 1000 levels. One more tuple
// is refused in RefusesBadStreams, and the two cases have to move together if the limit changes.
TEST(Reader, NestsExactlyAThousandLevels) {
  const auto decoded = decode_value(tuple1_chain(999));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->value, nested_tuple1(999));
}

// The same block passes under both headers because the single byte 01 is at once the whole value
// and the whole rest of the input. The streams after the loop pull the two rules apart.
TEST(Reader, VerifiesChecksums) {
  // 0x00020002 is the Adler-32 of the single byte 01.
  for (const std::string& stream :
       {hex("7D 01 1C 02 00 02 00 01"), hex("7E 00 00 00 00 1C 02 00 02 00 01")}) {
    SCOPED_TRACE(to_hex(stream));
    const auto decoded = decode_value(stream);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(decoded->value, none());
    EXPECT_TRUE(decoded->had_checksum);
  }
  // A sequential stream's check ends with the value; trailing bytes are free.
  EXPECT_TRUE(decode_value(hex("7D 01 1C 02 00 02 00 01 FF FF")).has_value());
  // A mapped stream's check runs to the end of the input.
  EXPECT_EQ(decode_value(hex("7E 00 00 00 00 1C 02 00 02 00 01 FF")).error(),
            MarshalError::checksum_mismatch());
  // Only the last checksum of a sequential stream is verified: the first one
  // here is wrong, the second right.
  EXPECT_TRUE(decode_value(hex("7D 01 2C 1C 00 00 00 00 01 1C 02 00 02 00 01")).has_value());
}

// Any changed byte after the checksum of a mapped stream, map included, is
// noticed; in a sequential stream bytes after the value may change freely.
TEST(Reader, ChecksumCoversTheRestOfAMappedStream) {
  // The shared TUPLE1 (65) and the reference to it (1B 01) make the decode depend on the map, so
  // the map is really used as well as summed.
  std::string body = hex("14 03 65 2E 02 68 69 1B 01 0D 03 61 62 63");  // (("hi",), ("hi",), "abc")
  const std::string map = le32(1);
  // Bytes that belong neither to the value nor to the map, to show that the checksum covers the
  // gap between them.
  const std::string trailing = hex("AA BB");
  // Must follow the order of the stream, since an Adler-32 depends on the position of the bytes as
  // well as on their values.
  const std::string covered = body + trailing + map;
  const std::string stream =
      hex("7E 01 00 00 00 1C") + le32(static_cast<std::int32_t>(adler32(covered))) + covered;
  ASSERT_TRUE(decode_value(stream).has_value());
  const std::size_t first_covered = stream.size() - covered.size();
  for (std::size_t i = first_covered; i < stream.size(); ++i) {
    std::string changed = stream;
    // Flipping one bit moves a byte by 16, which always changes the sum. Only the refusal is
    // asserted, not its kind, because some changes are wrong in other ways too: map entry 1
    // becomes 17, out of range for a single slot.
    changed[i] = static_cast<char>(changed[i] ^ 0x10);
    const auto decoded = decode_value(changed);
    ASSERT_FALSE(decoded.has_value()) << "byte " << i;
  }
  // The flipped trailing bytes in particular fail on the checksum.
  std::string changed = stream;
  // The last four bytes are the map, so this is the second trailing byte, BB. Nothing but the
  // checksum looks at it, hence the exact error below.
  changed[stream.size() - 5] ^= 1;
  EXPECT_EQ(decode_value(changed).error(), MarshalError::checksum_mismatch());

  const std::string sequential = hex("7D 01 1C 02 00 02 00 01 00 00");
  // Bytes 0 to 7 are the header, the checksum tag, its four-byte sum and the value 01; the free
  // bytes start at 8.
  for (std::size_t i = 8; i < sequential.size(); ++i) {
    std::string free = sequential;
    free[i] = '\x7F';
    EXPECT_TRUE(decode_value(free).has_value()) << "byte " << i;
  }
}

// Every checksum block of a mapped stream covers the rest of the input, each
// one from its own mark.
TEST(Reader, ChecksBlockAfterBlockInAMappedStream) {
  std::string rest = hex("2E 03 61 62 63");
  // Wraps from the inside out, as a block's sum can be taken only once everything behind it, inner
  // blocks included, is final. A block counts as a level, so 900 of them and the text make 901,
  // still under the limit of 1000.
  for (int i = 0; i < 900; ++i) {
    rest = "\x1C" + le32(static_cast<std::int32_t>(adler32(rest))) + rest;
  }
  // With a map count of zero nothing follows the value, and the outermost block covers exactly the
  // bytes of rest.
  const std::string stream = hex("7E 00 00 00 00") + rest;
  const auto decoded = decode_value(stream);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->value, utf8("abc"));
  EXPECT_TRUE(decoded->had_checksum);

  // One wrong block among many is found.
  std::string wrong = stream;
  // Skips the 5-byte header, 450 blocks of 5 bytes each and one tag, and so hits the lowest byte
  // of the 451st block's stored sum. The blocks in front cover that byte too, so their sums no
  // longer match either.
  wrong[5 + 450 * 5 + 1] ^= 1;
  EXPECT_EQ(decode_value(wrong).error(), MarshalError::checksum_mismatch());
}

// A stream of a few hundred bytes whose shared objects each refer twice to
// the one before would copy 2^k nodes at level k.
std::string doubling_references(int levels) {
  // The count is written as one length byte, so levels + 1 must stay below 255, where FF would be
  // read as the escape to a 32-bit length.
  std::string s = "\x7D\x01\x14" + std::string(1, static_cast<char>(levels + 1));
  s += hex("65 01");  // slot 0: (None,)
  // Level k is a shared TUPLE2 in slot k holding two references to slot k - 1. It costs 5 bytes
  // but expands to 3 * 2^k - 1 nodes: 2 at level 0, 5 at level 1, 11 at level 2.
  for (int k = 1; k <= levels; ++k) {
    s += "\x6C\x1B" + std::string(1, static_cast<char>(k - 1)) + "\x1B" +
         std::string(1, static_cast<char>(k - 1));
  }
  return s;
}

// Forty levels take 206 bytes and would expand to over three million million nodes, so the reader
// has to give up before it makes the copies. Without that bound this test would exhaust memory
// instead of failing.
TEST(Reader, BoundsTheCopiesThatReferencesMake) {
  const auto exploding = decode_value(doubling_references(40));
  ASSERT_FALSE(exploding.has_value());
  EXPECT_EQ(exploding.error(), invalid("shared-object copies exceed the size of the stream"));

  // The same shape at a modest size is an ordinary stream.
  const auto modest = decode_value(doubling_references(10));
  // Ten levels are 56 bytes that expand to some 6,100 nodes. The bound must therefore leave room
  // well beyond the length of the stream.
  ASSERT_TRUE(modest.has_value()) << modest.error().text();
  const auto& levels = modest->value.as<Tuple>().items;
  // The tuple in slot 0 and the ten levels built on it.
  ASSERT_EQ(levels.size(), 11u);
  EXPECT_EQ(levels[2], tuple({tuple({tuple({none()}), tuple({none()})}),
                              tuple({tuple({none()}), tuple({none()})})}));
}

// The counterpart to the bound on copies: a large but merely linear expansion has to pass, so
// tightening the bound can break this test.
TEST(Reader, ManyReferencesToOneObjectDecode) {
  // One shared dict of 200 pairs, then 2000 references to it: 800,000
  // copied nodes from about 5 KB.
  std::string s = hex("7D 01 15 FF") + testing::le32(2001) + hex("56 FF") + testing::le32(200);
  // The value comes first, the INT8 i, and then the key, which is 0 in each pair. The 200 pairs
  // survive only because a Dict keeps equal keys.
  for (int i = 0; i < 200; ++i) s += hex("06") + std::string(1, static_cast<char>(i)) + hex("08");
  for (int i = 0; i < 2000; ++i) s += hex("1B 00");
  const auto decoded = decode_value(s);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  const auto& items = decoded->value.as<List>().items;
  ASSERT_EQ(items.size(), 2001u);
  // Compares the last copy with the original, so a copy made after many others is still complete.
  EXPECT_EQ(items.back(), items.front());
  EXPECT_EQ(items.back().as<Dict>().pairs.size(), 200u);
}

// A reference copies its object into the place where it stands, and the
// copy's levels count from there.
TEST(Reader, CopiesStayWithinTheNestingLimit) {
  // The shared chain is one tuple with the flag, 498 without and a NONE: 500 levels. Since it
  // stands in the outer TUPLE2, reading it goes no deeper than level 501, and only the copy can
  // reach the limit.
  const auto stream = [](std::size_t around) {
    // (shared chain of 500 levels, `around` TUPLE1 levels around a reference to it)
    return hex("7D 01 2C 65") + std::string(498, '\x25') + hex("01") + std::string(around, '\x25') +
           hex("1B 00");
  };
  // The outer tuple is level 1, the 499 wrappers are levels 2 to 500, and the copy fills 501 to
  // 1000.
  const auto fits = decode_value(stream(499));  // the copy ends at level 1000
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  // One wrapper more puts the reference itself at level 502, far inside the limit, but its copy
  // would end at 1001. The refusal shows that the copy's own depth is counted.
  EXPECT_EQ(decode_value(stream(500)).error(), MarshalError::too_deep());
}

}  // namespace
}  // namespace qpf::marshal
