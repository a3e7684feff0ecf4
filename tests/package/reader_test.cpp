/*
 * Checks parse_package, which turns JSON text into a Package or a one-line error, against expected
 * records and messages. One text, kBase, and its record from base_package are the fixed point:
 * edited swaps a fragment of the text, and the test then looks for the same record or for an error
 * at a known line and column. The loops over Case tables record a failure and go on, so one bad
 * case does not hide the rest. A change to the layout of kBase shifts the positions expected in
 * those tables.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/text.hpp"
#include "package/package.hpp"

namespace qpf::package {
namespace {

// Every value sits at a known line and column, so that messages can be
// checked for where they point.
constexpr std::string_view kBase =
    "{\n"
    "  \"format\": \"vorn-probe-formations\",\n"
    "  \"version\": 1,\n"
    "  \"formations\": [\n"
    "    {\n"
    "      \"id\": 2,\n"
    "      \"name\": \"A\",\n"
    "      \"probes\": [\n"
    "        {\"x\": 1, \"y\": 2, \"z\": 3, \"range\": 4}\n"
    "      ]\n"
    "    }\n"
    "  ]\n"
    "}";

// kBase with the first occurrence of `from` replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
  std::string text(kBase);
  const std::size_t at = text.find(from);
  // EXPECT_NE and not ASSERT_NE, since a fatal assertion works only in a function returning void.
  // A fragment that is not found fails the test, and the condition below then skips replace, which
  // would throw std::out_of_range at npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The record that kBase stands for; the two have to change together. The JSON integers 1 to 4 of
// the probe become doubles.
Package base_package() {
  return Package{"vorn-probe-formations", 1, {Formation{2, "A", {Probe{1, 2, 3, 4}}}}};
}

// The other tests build on this one: if kBase itself were refused, a refusal of an edited text
// would say nothing about the edit.
TEST(ParsePackage, ReadsTheBaseText) {
  const auto package = parse_package(kBase);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(*package, base_package());
}

// Each text spells the package of kBase in another way, so one expected record serves the whole
// table. The array forms carry no names and go by position: format, version, formations for a
// package; id, name, probes for a formation; x, y, z, range for a probe.
TEST(ParsePackage, AcceptsEveryMemberOrderArrayFormsAndUnknownMembers) {
  struct Case {
    const char* what;
    std::string text;
  };
  // A name is known only at its own level: "id" beside "format" is skipped although it holds a
  // string, and so is the "id" nested in "note". The coordinates 1.0, 2e0, 0.3e1 and 40E-1 come
  // out as 1, 2, 3 and 4; version stays a plain integer, because the reader refuses 1.0 and 1e0
  // there.
  const Case cases[] = {
      {"members reversed",
       R"({"formations": [{"probes": [{"range": 4, "z": 3, "y": 2, "x": 1}], "name": "A",
           "id": 2}], "version": 1, "format": "vorn-probe-formations"})"},
      {"unknown members of every kind at every level",
       R"({"note": {"deep": [1, {"id": 5}, [[]]]}, "format": "vorn-probe-formations",
           "formations": [{"id": 2, "extra": null, "name": "A", "probes": [
             {"x": 1, "y": 2, "comment": "format", "z": 3, "range": 4, "q": [true, false]}],
             "probes2": {"x": "no"}}],
           "version": 1, "format2": -1.5e300, "id": "ignored"})"},
      {"package as an array", R"(["vorn-probe-formations", 1, [{"id": 2, "name": "A",
           "probes": [{"x": 1, "y": 2, "z": 3, "range": 4}]}]])"},
      {"formation and probe as arrays",
       R"({"format": "vorn-probe-formations", "version": 1,
           "formations": [[2, "A", [[1, 2, 3, 4]]]]})"},
      {"numbers in any JSON form", R"({"format": "vorn-probe-formations", "version": 1,
           "formations": [[2, "A", [[1.0, 2e0, 0.3e1, 40E-1]]]]})"},
      {"whitespace around the value", " \t\r\n" + std::string(kBase) + " \t\r\n"},
  };
  for (const Case& c : cases) {
    const auto package = parse_package(c.text);
    if (!package) {
      ADD_FAILURE() << c.what << ": " << package.error();
      continue;
    }
    EXPECT_EQ(*package, base_package()) << c.what;
  }
}

TEST(ParsePackage, UnknownMembersMustStillBeValidJson) {
  // Ignored values are skipped, not unchecked: a syntax error or a number
  // the reader cannot hold is refused there too.
  const char* const values[] = {"1e400e", "1e400", "[1,]", "{\"a\"}"};
  // 1e400 is valid JSON syntax but above the largest double, about 1.8e308. 1e400e breaks the
  // number syntax as well, [1,] ends in a comma, and {"a"} has a name without a value.
  for (const char* value : values) {
    const auto package = parse_package(
        edited("\"version\": 1,", std::string("\"note\": ") + value + ", \"version\": 1,"));
    ASSERT_FALSE(package) << value;
    // rfind with start 0 can match only at the front, so this tests for a prefix: the line is
    // fixed, the column and the wording are left open.
    EXPECT_EQ(package.error().rfind("line 3, column ", 0), 0u) << package.error();
  }
}

// The limits of both integer types have to come through exactly, 32 bits unsigned for version and
// 64 bits signed for id. An id read by way of a double would change, since 9223372036854775807 has
// no exact double.
TEST(ParsePackage, ConvertsIntegersAndKeepsTheFullRanges) {
  const auto package = parse_package(
      R"({"format": "", "version": 4294967295, "formations": [
           [-9223372036854775808, "", [[5, -3, 18446744073709551615, -0]]],
           [9223372036854775807, "", []]]})");
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->version, 4294967295u);
  ASSERT_EQ(package->formations.size(), 2u);
  EXPECT_EQ(package->formations[0].id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(package->formations[1].id, std::numeric_limits<std::int64_t>::max());
  // Both sides round alike: 18446744073709551615 is 2^64 - 1, and its nearest double is 2^64. The
  // last value is written -0, and -0.0 equals 0.0 in a comparison, so its sign is not tested here.
  EXPECT_EQ(package->formations[0].probes[0], (Probe{5.0, -3.0, 18446744073709551615.0, 0.0}));
  EXPECT_TRUE(package->formations[1].probes.empty());
}

TEST(ParsePackage, RefusesWithLineAndColumn) {
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  // The edits leave the rest of the text valid, so that only the intended fault can be met: where
  // a list gives way to another value, its old content moves under an unknown name such as "p" or
  // "f". Surplus array values are refused at the first one whatever its type, so 5 and [] give the
  // same message.
  const Case cases[] = {
      // Wrong types and ranges, placed at the start of the value.
      {"\"version\": 1", "\"version\": 1.0",
       "line 3, column 14: \"version\" must be an integer from 0 to 4294967295, found 1.0"},
      {"\"version\": 1", "\"version\": -1",
       "line 3, column 14: \"version\" must be an integer from 0 to 4294967295, found -1"},
      {"\"version\": 1", "\"version\": 4294967296",
       "line 3, column 14: \"version\" must be an integer from 0 to 4294967295, found 4294967296"},
      {"\"version\": 1", "\"version\": 1e0",
       "line 3, column 14: \"version\" must be an integer from 0 to 4294967295, found 1e0"},
      {"\"version\": 1", "\"version\": \"1\"",
       "line 3, column 14: \"version\" must be an integer from 0 to 4294967295, found a string"},
      {"\"version\": 1", "\"version\": [1]",
       "line 3, column 14: \"version\" must be an integer from 0 to 4294967295, found an array"},
      {"\"format\": \"vorn-probe-formations\"", "\"format\": null",
       "line 2, column 13: \"format\" must be a string, found null"},
      {"\"id\": 2", "\"id\": 9223372036854775808",
       "line 6, column 13: \"id\" must be an integer from -9223372036854775808 to "
       "9223372036854775807, found 9223372036854775808"},
      {"\"id\": 2", "\"id\": -9223372036854775809",
       "line 6, column 13: \"id\" must be an integer from -9223372036854775808 to "
       "9223372036854775807, found -9223372036854775809"},
      {"\"id\": 2", "\"id\": 2.5",
       "line 6, column 13: \"id\" must be an integer from -9223372036854775808 to "
       "9223372036854775807, found 2.5"},
      {"\"name\": \"A\"", "\"name\": false",
       "line 7, column 15: \"name\" must be a string, found false"},
      {"\"z\": 3", "\"z\": \"3\"", "line 9, column 31: \"z\" must be a number, found a string"},
      {"\"range\": 4", "\"range\": true",
       "line 9, column 43: \"range\" must be a number, found true"},
      {"\"probes\": [", "\"probes\": {\"a\": 1}, \"p\": [",
       "line 8, column 17: \"probes\" must be an array of probes, found an object"},
      {"\"formations\": [", "\"formations\": 0, \"f\": [",
       "line 4, column 17: \"formations\" must be an array of formations, found 0"},
      {"{\"x\"", "7, {\"x\"",
       "line 9, column 9: an element of \"probes\" must be a probe object or array, found 7"},
      {"    {\n", "    \"f\", {\n",
       "line 5, column 5: an element of \"formations\" must be a formation object or array, "
       "found a string"},
      // A string value is placed at its opening quote, escapes and all.
      {"\"version\": 1", "\"version\": \"a\\\"b\\\\\"",
       "line 3, column 14: \"version\" must be an integer from 0 to 4294967295, found a string"},
      // Duplicates at every level, placed at the repeated name.
      {"\"version\": 1,", "\"version\": 1, \"version\": 1,",
       "line 3, column 17: duplicate member \"version\""},
      {"\"name\": \"A\",", "\"name\": \"A\", \"id\": 2,",
       "line 7, column 20: duplicate member \"id\""},
      {"\"range\": 4", "\"range\": 4, \"x\": 1", "line 9, column 46: duplicate member \"x\""},
      // Missing members, placed at the closing brace.
      {"\"version\": 1,", "", "line 13, column 1: missing member \"version\" in package"},
      {"\"name\": \"A\",", "", "line 11, column 5: missing member \"name\" in formation"},
      {", \"range\": 4}", "}", "line 9, column 32: missing member \"range\" in probe"},
      // Array forms with too few or too many values.
      {"{\"x\": 1, \"y\": 2, \"z\": 3, \"range\": 4}", "[1, 2, 3]",
       "line 9, column 17: missing value \"range\" in probe array"},
      {"{\"x\": 1, \"y\": 2, \"z\": 3, \"range\": 4}", "[1, 2, 3, 4, 5]",
       "line 9, column 22: probe array has more than 4 values"},
      {"{\"x\": 1, \"y\": 2, \"z\": 3, \"range\": 4}", "[1, 2, 3, 4, []]",
       "line 9, column 22: probe array has more than 4 values"},
      // Numbers beyond the double range, placed at the number.
      {"\"x\": 1", "\"x\": 1e400", "line 9, column 15: number overflow parsing '1e400'"},
      {"\"x\": 1", "\"x\": -1e400", "line 9, column 15: number overflow parsing '-1e400'"},
  };
  for (const Case& c : cases) {
    const auto package = parse_package(edited(c.from, c.to));
    if (package) {
      ADD_FAILURE() << "accepted " << c.to;
      continue;
    }
    // The whole message is compared, so a change of wording in the reader has to be made in the
    // table too.
    EXPECT_EQ(package.error(), c.message) << c.to;
  }
}

// The text must be one JSON value with nothing around it but JSON whitespace. Only the start of
// each message, its position, is compared.
TEST(ParsePackage, RefusesWhatIsNotOneJsonValue) {
  struct Case {
    std::string text;
    const char* position;  // the message starts with this
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" + std::string(kBase), "line 1, column 1: "},
      {"", "line 1, column 1: "},
      {"   \n  ", "line 2, column 3: "},
      {std::string(kBase) + "x", "line 13, column 2: "},
      {std::string(kBase) + "\n{}", "line 14, column 1: "},
      {std::string(kBase) + "\f", "line 13, column 2: "},
      {std::string(kBase) + "\n,", "line 14, column 1: "},
      {std::string(kBase.substr(0, kBase.size() - 1)), "line 13, column 1: "},
      {edited("\"A\"", "\"A\" \"B\""), "line 7, column 21: "},
      {edited("\"A\"", "'A'"), "line 7, column 15: "},
  };
  for (const Case& c : cases) {
    const auto package = parse_package(c.text);
    if (package) {
      ADD_FAILURE() << "accepted " << c.text;
      continue;
    }
    EXPECT_EQ(package.error().rfind(c.position, 0), 0u) << package.error();
  }
}

TEST(ParsePackage, RefusesANulByteWhereverItStands) {
  // No JSON text holds a raw NUL byte; the reader must not take one for the
  // end of the text and ignore what follows.
  const std::string nul(1, '\0');
  struct Case {
    std::string text;
    const char* message;
  };
  // nul is a std::string of length one, so joining keeps the byte, where a C string would end at
  // it. In the first two cases a complete package stands before the NUL, and a reader that stopped
  // there would accept it.
  const Case cases[] = {
      {std::string(kBase) + nul + "garbage", "line 13, column 2: a NUL byte is not allowed"},
      {std::string(kBase) + nul, "line 13, column 2: a NUL byte is not allowed"},
      {std::string(kBase) + "\n " + nul + " ", "line 14, column 2: a NUL byte is not allowed"},
      {nul + std::string(kBase), "line 1, column 1: a NUL byte is not allowed"},
      {edited("\"version\": 1", "\"version\"" + nul + ": 1"),
       "line 3, column 12: a NUL byte is not allowed"},
      {edited("\"version\": 1", "\"version\": 1" + nul),
       "line 3, column 15: a NUL byte is not allowed"},
      {edited("\"A\"", "\"A" + nul + "\""), "line 7, column 17: a NUL byte is not allowed"},
      {edited("\"A\"", "tr" + nul + "ue"), "line 7, column 17: a NUL byte is not allowed"},
      {edited("\"id\": 2,", "\"note\": [" + nul + "], \"id\": 2,"),
       "line 6, column 16: a NUL byte is not allowed"},
      // A fault before the NUL byte is reported first.
      {edited("\"version\": 1", "\"version\": -1" + nul),
       "line 3, column 14: \"version\" must be an integer from 0 to 4294967295, found -1"},
      {edited("\"A\"", "'A'" + nul), "line 7, column 15: "},
  };
  for (const Case& c : cases) {
    const auto package = parse_package(c.text);
    if (package) {
      ADD_FAILURE() << "accepted " << c.message;
      continue;
    }
    // The message is cut to the expected length, which makes this a prefix test: the last case
    // gives only a position.
    EXPECT_EQ(package.error().substr(0, std::string_view(c.message).size()), c.message);
    // The message has to name the byte in words; a raw NUL would cut it short wherever it is used
    // as a C string.
    EXPECT_EQ(package.error().find('\0'), std::string::npos) << c.message;
  }
}

// The inputs are a raw line break inside a string, the byte 0xFF, which UTF-8 never uses, and
// 0xC3, which opens a two-byte character but is followed by the closing quote.
TEST(ParsePackage, MessagesAreOneLineOfValidText) {
  // Raw control characters and broken UTF-8 from the input must not reach
  // the message as they are.
  const std::string texts[] = {
      edited("\"A\"", "\"A\nB\""),
      edited("\"A\"", "\"A\xFF\""),
      edited("\"A\"", "\"\xC3\""),
  };
  for (const std::string& text : texts) {
    const auto package = parse_package(text);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error().find('\n'), std::string::npos) << package.error();
    EXPECT_TRUE(qpf::text::is_valid_utf8(package.error())) << package.error();
  }
}

// A reader that called itself once per bracket could exhaust the stack at this depth, which would
// end the whole test program instead of failing one test.
TEST(ParsePackage, DeepNestingInsideAnUnknownMemberIsSkippedWithoutRecursion) {
  constexpr std::size_t kDepth = 100000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  const auto accepted = parse_package(edited("\"id\": 2,", "\"deep\": " + nested + ", \"id\": 2,"));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, base_package());

  // Unclosed, it is a syntax error at the end of the text.
  const auto unclosed = parse_package("{\"deep\": " + std::string(kDepth, '['));
  ASSERT_FALSE(unclosed);
  // Nine characters stand before the brackets, so the text ends at column kDepth + 10, here
  // 100010. The printed message is cut to 200 characters in case it is as long as the input.
  EXPECT_EQ(unclosed.error().rfind("line 1, column " + std::to_string(kDepth + 10) + ": ", 0), 0u)
      << unclosed.error().substr(0, 200);

  // Where the structure is known, deep nesting is refused at its first
  // misplaced array.
  const auto misplaced = parse_package("{\"formations\": [[" + nested + "]]}");
  // Column 16 opens the list of formations and column 17 a formation in array form, whose first
  // value is the id. The bracket in column 18 is therefore an array where an integer belongs.
  ASSERT_FALSE(misplaced);
  EXPECT_EQ(misplaced.error(),
            "line 1, column 18: \"id\" must be an integer from -9223372036854775808 to "
            "9223372036854775807, found an array");
}

}  // namespace
}  // namespace qpf::package
