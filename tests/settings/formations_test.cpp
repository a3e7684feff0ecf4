/*
 * Checks how custom formations are read from a settings tree, how they are written back, and when
 * two values or records count as the same. Trees are given as JSON text through tree_from, where a
 * prefix such as "int:" or "utf8:" marks a member name or string, and a tuple is an object with
 * the member "tuple". The read tests go through read_custom_formations, the builder tests compare
 * exact dumps, and one test joins the two in a round trip. The last tests cover rebuilds_alike and
 * record_holds, which answer yes or no about two values.
 */
#include "settings/formations.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "settings_fixtures.hpp"

namespace qpf::settings {
namespace {

using package::Formation;
using package::Probe;
using testing::tree_from;

// Wraps a formations dictionary text into a whole settings tree.
JsonValue tree_around(std::string_view dictionary_text) {
  // The text becomes element 1 of the record tuple, after the stamp "long:1", so it must be one
  // complete JSON value. The tail closes the tuple's list first and then the three objects opened
  // before it.
  return tree_from(
      R"({"bytes:ui": {"bytes:probescanning.customFormations": {"tuple": ["long:1", )" +
      std::string(dictionary_text) + "]}}}");
}

// One tree and the formations expected from it. The vectors are compared item by item, so the
// order of `expected` matters as well.
struct ReadCase {
  const char* label;
  JsonValue tree;
  std::vector<Formation> expected;
};

TEST(ReadCustomFormations, ShapesOfTheTree) {
  const JsonValue one_probe_entry = tree_from(R"({"tuple": [{"tuple": [1.0, 2.0, 3.0]}, 4.0]})");
  // Where no dictionary is found the result is an empty list, while a bad entry or probe is
  // dropped without losing its neighbours. In the sorting row the ids 9, 3, 2, 3 come out as 2, 3,
  // 3, 9, with LongThree ahead of IntThree because it stands first in the tree. In the probe row
  // two of six remain: the others have two coordinates, no fourth number, a text coordinate, or a
  // plain list where a tuple belongs. The surplus 99 and "extra" do no harm.
  const std::vector<ReadCase> cases = {
      {"no ui section", tree_from(R"({"bytes:other": {}})"), {}},
      {"root is a list", tree_from(R"([1, 2])"), {}},
      {"ui is not an object", tree_from(R"({"bytes:ui": [1]})"), {}},
      {"record with the stamp only",
       tree_from(
           R"({"bytes:ui": {"bytes:probescanning.customFormations": {"tuple": ["long:1"]}}})"),
       {}},
      {"record element 1 is an array",
       tree_from(R"({"bytes:ui": {"bytes:probescanning.customFormations":
                    {"tuple": ["long:1", [{"tuple": ["utf8:A", []]}]]}}})"),
       {}},
      {"key matched case-sensitively",
       tree_from(R"({"bytes:UI": {"bytes:probescanning.customFormations":
                    {"tuple": ["long:1", {"int:1": {"tuple": ["utf8:A", []]}}]}}})"),
       {}},
      {"extra record elements ignored",
       tree_from(R"({"bytes:ui": {"bytes:probescanning.customFormations":
                    {"tuple": ["long:1", {"int:1": {"tuple": ["utf8:A"]}}, "junk"]}}})"),
       {{1, "A", {}}}},
      {"negative and id-less members skipped",
       tree_around(R"({"int:3": {"tuple": ["utf8:Three"]}, "int:-1": {"tuple": ["utf8:Neg"]},
                       "utf8:abc": {"tuple": ["utf8:Abc"]}})"),
       {{3, "Three", {}}}},
      {"sorted by id, stable for equal ids",
       tree_around(R"({"int:9": {"tuple": ["utf8:Nine"]}, "long:3": {"tuple": ["utf8:LongThree"]},
                       "int:2": {"tuple": ["utf8:Two"]}, "int:3": {"tuple": ["utf8:IntThree"]}})"),
       {{2, "Two", {}}, {3, "LongThree", {}}, {3, "IntThree", {}}, {9, "Nine", {}}}},
      {"malformed entries skipped one by one",
       tree_around(R"({"int:1": {"tuple": []}, "int:2": {"tuple": [5]}, "int:3": "utf8:x",
                       "int:4": {"tuple": ["utf8:Good", "not a list"]}})"),
       {{4, "Good", {}}}},
      {"names after the first colon, byte strings too",
       tree_around(R"({"int:1": {"tuple": ["utf8:a:b"]}, "int:2": {"tuple": ["bytes:Combat"]},
                       "int:3": {"tuple": ["bytes:b64:/wA="]}, "int:4": {"tuple": ["plain"]}})"),
       {{1, "a:b", {}}, {2, "Combat", {}}, {3, "b64:/wA=", {}}, {4, "plain", {}}}},
      {"bad probes dropped, good ones kept, integers accepted",
       tree_around(R"({"int:5": {"tuple": ["utf8:P", [
           {"tuple": [{"tuple": [1.0, 2.0]}, 4.0]},
           {"tuple": [{"tuple": [5, -6, 7.5, 99]}, 8, "extra"]},
           {"tuple": [{"tuple": [1.0, 2.0, 3.0]}]},
           {"tuple": [{"tuple": [1.0, "utf8:2", 3.0]}, 4.0]},
           {"tuple": [[1.0, 2.0, 3.0], 4.0]},
           {"tuple": [{"tuple": [18446744073709551615, 0.5, -0.0]}, 1e300]}]]}})"),
       {{5, "P", {{5.0, -6.0, 7.5, 8.0}, {18446744073709551615.0, 0.5, -0.0, 1e300}}}}},
  };
  for (const ReadCase& c : cases) {
    // A mismatch is recorded without ending the loop, so one run reports each failing row by its
    // label.
    EXPECT_EQ(read_custom_formations(c.tree), c.expected) << c.label;
  }
}

TEST(ReadCustomFormations, LeavesTheTreeAsItWas) {
  // The ids stand in falling order, so the reader has something to sort. Sorting the tree itself
  // instead of its own result would show in the dump.
  const JsonValue tree =
      tree_around(R"({"int:2": {"tuple": ["utf8:B", []]}, "int:1": {"tuple": ["utf8:A", []]}})");
  // The copy must be taken before the first read, or a change made by that read would be in both
  // sides.
  const JsonValue before = tree;
  const auto first = read_custom_formations(tree);
  EXPECT_EQ(read_custom_formations(tree), first);
  EXPECT_EQ(tree.dump(), before.dump());
}

TEST(FindFormationsDictionary, PointsIntoTheTree) {
  const JsonValue tree = tree_around(R"({"int:1": {"tuple": ["utf8:A"]}})");
  const JsonValue* dictionary = find_formations_dictionary(tree);
  // A null pointer means that no dictionary was found, so the test stops here.
  ASSERT_NE(dictionary, nullptr);
  // Compares addresses and not contents, so an equal copy would fail. The pointer is therefore
  // good only as long as the tree lives and is not restructured.
  EXPECT_EQ(dictionary, &tree["bytes:ui"]["bytes:probescanning.customFormations"]["tuple"][1]);
}

TEST(EntryId, MemberNames) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // What follows the first colon must be a decimal integer to its last character, with at most one
  // sign, and a name without a colon is read whole. So "a:b:7" fails because "b:7" is left. The
  // range is that of int64: 9223372036854775807 is accepted and one more gives nullopt, with no
  // wrapping or clamping.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"int:7", 7},
      {"long:7", 7},
      {"bytes:7", 7},
      {"7", 7},
      {"int:-2", -2},
      {"int:+7", 7},
      {"int:007", 7},
      {"int:-0", 0},
      {"int:9223372036854775807", kMax},
      {"int:-9223372036854775808", kMin},
      {"int:9223372036854775808", std::nullopt},
      {"int:-9223372036854775809", std::nullopt},
      {"int:99999999999999999999999", std::nullopt},
      {"int:", std::nullopt},
      {"int:+", std::nullopt},
      {"int:-", std::nullopt},
      {"int:7a", std::nullopt},
      {"int: 7", std::nullopt},
      {"int:7 ", std::nullopt},
      {"int:--1", std::nullopt},
      {"int:+-1", std::nullopt},
      {"int:1_000", std::nullopt},
      {"a:b:7", std::nullopt},
      {"none", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(entry_id(name), expected) << name;
  }
}

// Text without a colon comes back unchanged. With one, the cut falls right after it, so a later
// colon stays part of the name and "utf8:" leaves an empty text.
TEST(AfterTypePrefix, FirstColonOnly) {
  EXPECT_EQ(after_type_prefix("utf8:a:b"), "a:b");
  EXPECT_EQ(after_type_prefix("Combat"), "Combat");
  EXPECT_EQ(after_type_prefix("utf8:"), "");
  EXPECT_EQ(after_type_prefix(""), "");
}

TEST(Builders, FormationEntryShape) {
  // Each probe's four numbers are split in the entry: the first three form an inner tuple and the
  // fourth stands beside it.
  const Formation formation{
      7, "Starburst 260", {{0.0, -0.044921875, -128.0, 37399467675.0}, {1.0, 2.0, 3.0, 4.0}}};
  // Integral values stay JSON floats ("0.0"), so they come back as marshal Floats.
  EXPECT_EQ(formation_entry(formation).dump(),
            R"({"tuple":["utf8:Starburst 260",[{"tuple":[{"tuple":[0.0,-0.044921875,-128.0]},)"
            R"(37399467675.0]},{"tuple":[{"tuple":[1.0,2.0,3.0]},4.0]}]]})");
  // The builder adds its prefix even to a name that seems to have one. Since the reader cuts at
  // the first colon only, "utf8:utf8:kept as is" gives the same name back.
  EXPECT_EQ(formation_entry({1, "utf8:kept as is", {}}).dump(),
            R"({"tuple":["utf8:utf8:kept as is",[]]})");
}

// JSON has no text for NaN or the infinities, so the dump shows null in their places. The finite
// 1.5 beside them is unaffected.
TEST(Builders, NonFiniteNumbersBecomeNull) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Probe probe{std::numeric_limits<double>::quiet_NaN(), kInf, -kInf, 1.5};
  EXPECT_EQ(probe_entry(probe).dump(), R"({"tuple":[{"tuple":[null,null,null]},1.5]})");
}

TEST(Builders, NamesAndRecord) {
  EXPECT_EQ(formation_member_name(7), "int:7");
  EXPECT_EQ(formation_member_name(-2), "int:-2");
  // The lowest int64 has no positive counterpart, so code that negated the id before printing it
  // would overflow here.
  EXPECT_EQ(formation_member_name(std::numeric_limits<std::int64_t>::min()),
            "int:-9223372036854775808");
  JsonValue dictionary = JsonValue::object();
  // The 5 is no formation entry, which shows that the record takes the dictionary as given and
  // does not check its members.
  dictionary["int:1"] = 5;
  EXPECT_EQ(formations_record(133000000000000000, dictionary).dump(),
            R"({"tuple":["long:133000000000000000",{"int:1":5}]})");
}

TEST(Builders, ReadBackGivesTheFormations) {
  // Listed by rising id, because the reader sorts and the final comparison depends on order. The
  // last one has neither name nor probes and must still survive the trip.
  const std::vector<Formation> formations = {
      {3, "Combat", {{49024.0, 298131520.0, -6784.0, 74798935350.0}}},
      {10, "DRIFT", {{1, 2, 3, 4}, {-0.5, 0.25, 1e-7, 1e16}}},
      {12, "", {}},
  };
  JsonValue dictionary = JsonValue::object();
  for (const Formation& f : formations)
    dictionary[formation_member_name(f.id)] = formation_entry(f);
  JsonValue tree = JsonValue::object();
  // The dictionary is moved into the record, so it must not be used after this line.
  tree["bytes:ui"][std::string(kFormationsKey)] = formations_record(1, std::move(dictionary));
  EXPECT_EQ(read_custom_formations(tree), formations);
}

// Two values and whether they count as the same for rebuilding, which is not the same as plain
// JSON equality.
struct AlikeCase {
  const char* label;
  JsonValue a;
  JsonValue b;
  bool alike;
};

TEST(RebuildsAlike, KindsOrderAndNumbers) {
  // Kind and member order count here, while the way an integer is held does not: 7 is alike signed
  // or unsigned, but 1 and 1.0 differ. The shifted value is 9223372036854775808, one above the
  // int64 maximum and exact as a double, so it matches the float.
  const std::vector<AlikeCase> cases = {
      {"equal formation entries", tree_from(R"({"tuple": ["utf8:A", [1.5]]})"),
       tree_from(R"({"tuple": ["utf8:A", [1.5]]})"), true},
      {"an Int is not a Float of the same value", tree_from("[1]"), tree_from("[1.0]"), false},
      {"signed and unsigned integers of one value", JsonValue(std::int64_t{7}),
       JsonValue(std::uint64_t{7}), true},
      {"an unsigned number above the signed range rebuilds as a Float",
       JsonValue(std::uint64_t{1} << 63), JsonValue(9223372036854775808.0), true},
      {"both zeros, which the writer stores alike", JsonValue(-0.0), JsonValue(0.0), true},
      {"floats of other values", JsonValue(0.5), JsonValue(0.25), false},
      {"members in another order", tree_from(R"({"int:1": 1, "int:2": 2})"),
       tree_from(R"({"int:2": 2, "int:1": 1})"), false},
      {"a member more", tree_from(R"({"int:1": 1})"), tree_from(R"({"int:1": 1, "int:2": 2})"),
       false},
      {"a member under another name", tree_from(R"({"int:1": 1})"), tree_from(R"({"long:1": 1})"),
       false},
      {"an item more", tree_from("[1, 2]"), tree_from("[1, 2, 3]"), false},
      {"texts of other kinds", JsonValue("utf8:x"), JsonValue("bytes:x"), false},
      {"None is not False", JsonValue(nullptr), JsonValue(false), false},
      {"a difference deep inside", tree_from(R"([[[{"tuple": [1, [2.0, 3.0]]}]]])"),
       tree_from(R"([[[{"tuple": [1, [2.0, 3.5]]}]]])"), false},
  };
  for (const AlikeCase& c : cases) {
    EXPECT_EQ(rebuilds_alike(c.a, c.b), c.alike) << c.label;
    // The swapped call catches a comparison that walks only one side, since the longer value is
    // always on the right in the table.
    EXPECT_EQ(rebuilds_alike(c.b, c.a), c.alike) << c.label << " (the other way)";
  }
}

TEST(RebuildsAlike, DeepNestingTakesNoStack) {
  // Far deeper than the codec lets a file nest, to show the comparison does
  // not recurse.
  constexpr int kDepth = 100000;
  // Builds from the inside out: the leaf is wrapped in one more single-item list on each round.
  auto nested = [](double leaf) {
    JsonValue value(leaf);
    for (int i = 0; i < kDepth; ++i) {
      JsonValue outer = JsonValue::array();
      // Moving keeps each round cheap, where a copy would duplicate the whole chain built so far.
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  JsonValue a = nested(1.0);
  JsonValue b = nested(1.0);
  JsonValue c = nested(2.0);
  EXPECT_TRUE(rebuilds_alike(a, b));
  // The only difference lies in the innermost item, so the right answer requires going all the way
  // down.
  EXPECT_FALSE(rebuilds_alike(a, c));
  // Must come after the last comparison, since the values are given up here.
  for (JsonValue* value : {&a, &b, &c}) marshal::release_without_allocating(*value);
}

// The record must be a tuple of exactly two items, a "long:" text and a dictionary like the one
// given, with no other member beside the tuple. The number in the stamp is free: 5 and
// 133000000000000000 both pass.
TEST(RecordHolds, OnlyTheRecordThatFormationsRecordWrites) {
  const std::string dictionary = R"({"int:1": {"tuple": ["utf8:A", []]}})";
  // "$D" stands for the dictionary.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"tuple": ["long:5", $D]})", true},
      {R"({"tuple": ["long:133000000000000000", $D]})", true},
      {R"({"tuple": [5, $D]})", false},
      {R"({"tuple": ["utf8:5", $D]})", false},
      {R"({"tuple": ["long:5", $D, 0]})", false},
      {R"({"tuple": ["long:5"]})", false},
      {R"({"tuple": ["long:5", $D], "utf8:x": 1})", false},
      {R"({"tuple": ["long:5", {}]})", false},
      {R"({"tuple": ["long:5", {"int:1": {"tuple": ["utf8:B", []]}}]})", false},
      {R"(["long:5", $D])", false},
  };
  for (const auto& [text, holds] : cases) {
    std::string record = text;
    // Rows without the placeholder lack a dictionary or bring their own, and are used as written.
    if (const auto at = record.find("$D"); at != std::string::npos) {
      record.replace(at, 2, dictionary);
    }
    EXPECT_EQ(record_holds(tree_from(record), tree_from(dictionary)), holds) << text;
  }
}

}  // namespace
}  // namespace qpf::settings
