/*
 * Applies packages of formations to account files on disk and checks what is left behind: the
 * saved tree, the backup beside it, the report lines and the error text. Most tests build a typed
 * JSON tree, write it into a temporary directory, call run() and load the file again, so the
 * comparison covers saving and loading as well as the edit. Table tests put the case label or file
 * name into their failure output. The Backups test skips apply_package and drives the backup
 * bookkeeping directly. The last tests compare the forecast of decide_formations_edit with what
 * edit_formations and apply_package do to the same tree.
 */
#include "settings/apply.hpp"
#include "settings/backups.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "settings_fixtures.hpp"

namespace qpf::settings {
namespace {

using package::Formation;
using testing::named;
using testing::read_bytes;
using testing::reload;
using testing::summary;
using testing::TempDir;
using testing::tree_from;
using testing::tree_with_formations;
using testing::write_account;

using Members = std::vector<std::pair<std::string, JsonValue>>;

// As a package id that is already taken, this shows that a fresh id is not found by adding one to
// the highest id in use, which would overflow here.
constexpr std::int64_t kMaxId = INT64_MAX;

// Runs apply_package on one target and collects the report lines.
struct Outcome {
  // Success, or the error text of the target that stopped the run.
  Result<void> result;
  // One element per call of the report callback. It can be non-empty although result is a failure:
  // targets finished before the failing one have already reported.
  std::vector<std::string> lines;
};

// Takes a list of targets, which may be empty or name one file twice. The later parameters of
// apply_package, the link policy and the update flags, are left at their defaults; a test that
// needs them calls apply_package itself.
Outcome run(const std::vector<Formation>& formations, const std::vector<platform::Path>& targets,
            bool replace_existing) {
  Outcome r;
  // The callback gets a string_view, so emplace_back makes a std::string copy that outlives the
  // call. The callback fills r.lines while apply_package runs, and the assignment afterwards
  // touches r.result alone, so the collected lines stay.
  r.result = apply_package(formations, targets, replace_existing,
                           [&](std::string_view line) { r.lines.emplace_back(line); });
  return r;
}

// Returns a reference into the account, which must outlive its use. Being a lookup in a const tree
// it cannot add the section, unlike the tree["bytes:ui"] form used to set up test data.
const JsonValue& ui_of(const LoadedAccount& account) { return account.tree.at("bytes:ui"); }

struct EditCase {
  const char* label;
  // Dictionary members in file order. The name carries the type and the id, as in "int:1"; the
  // value need not be a formation, as game_entry shows.
  Members existing;
  std::vector<Formation> package;
  bool replace_existing;
  std::string expected;  // summary() of the saved dictionary
  // The number in the report line, which is not the size of the dictionary. In the first case
  // three members are saved but 1 is reported, since one formation was added; replace counts the
  // whole package, so a repeated id still gives 3 with two formations written.
  std::size_t reported;
};

// Apply keeps the members that exist and adds formations whose names are new; replace keeps the
// negative ids and writes the package after them. In the first case Alpha matches ALPHA and is
// skipped, while Beta asks for id 2, which Gamma has, and becomes 3. With ids 1 and
// 9223372036854775807 in use, a formation asking for the latter gets 2.
TEST(ApplyPackage, BuildsTheNewDictionary) {
  // Stands for an entry of the game's own. It has not the shape of a formation, so a run that
  // tried to interpret and rebuild it instead of carrying it along would change the summary.
  const JsonValue game_entry = tree_from(R"({"tuple": [1, 2]})");
  const std::vector<EditCase> cases = {
      {"names compared in ASCII lower case; a taken id gets the next free one",
       {{"int:1", named("ALPHA")}, {"int:2", named("Gamma")}},
       {{1, "Alpha", {}}, {2, "Beta", {}}},
       false,
       "int:1=ALPHA int:2=Gamma int:3=Beta",
       1},
      {"fresh ids skip ids handed out in this run",
       {{"int:1", named("One")}},
       {{2, "Two", {}}, {1, "Uno", {}}},
       false,
       "int:1=One int:2=Two int:3=Uno",
       2},
      {"a name met twice in one package is added once; non-ASCII case is kept apart",
       {},
       {{4, "Combo", {}}, {5, "COMBO", {}}, {6, "\xC3\x84rger", {}}, {7, "\xC3\xA4rger", {}}},
       false,
       "int:4=Combo int:6=\xC3\x84rger int:7=\xC3\xA4rger",
       3},
      {"apply keeps every member, ids from any prefix, names from id-less members",
       {{"long:3", named("Three")}, {"utf8:odd", named("Odd")}, {"int:-1", game_entry}},
       {{3, "New", {}}, {8, "odd", {}}},
       false,
       "long:3=Three utf8:odd=Odd int:-1={\"tuple\":[1,2]} int:4=New",
       1},
      {"replace keeps only negative ids, first and unchanged",
       {{"int:-1", game_entry}, {"int:1", named("A")}, {"int:4", named("B")}},
       {{5, "P", {}}, {1, "Q", {}}, {9, "R", {}}},
       true,
       "int:-1={\"tuple\":[1,2]} int:5=P int:1=Q int:9=R",
       3},
      {"replace: a repeated id keeps the first position with the later formation",
       {{"int:-3", game_entry}},
       {{5, "First", {}}, {6, "Other", {}}, {5, "Later", {}}},
       true,
       "int:-3={\"tuple\":[1,2]} int:5=Later int:6=Other",
       3},
      {"replace does not compare names",
       {{"int:1", named("Same")}},
       {{1, "Same", {}}, {2, "same", {}}},
       true,
       "int:1=Same int:2=same",
       2},
      {"replace never lets a negative id overwrite the game's entry",
       {{"int:-1", game_entry}},
       {{-1, "Neg", {}}, {1, "One", {}}},
       true,
       "int:-1={\"tuple\":[1,2]} int:2=Neg int:1=One",
       2},
      {"apply stores a negative id where readers show it",
       {{"int:3", named("X")}},
       {{-5, "Neg", {}}},
       false,
       "int:3=X int:4=Neg",
       1},
      {"no fresh id above the top of the range",
       {{"int:9223372036854775807", named("Top")}, {"int:1", named("One")}},
       {{kMaxId, "New", {}}},
       false,
       "int:9223372036854775807=Top int:1=One int:2=New",
       1},
      {"an account without formations", {}, {{0, "Zero", {}}}, false, "int:0=Zero", 1},
  };
  for (const EditCase& c : cases) {
    TempDir dir;
    // A new directory per case keeps backups apart: the cases share one file name, and so one
    // backup name.
    const auto path = write_account(dir, "core_user_1.dat", tree_with_formations(c.existing));
    const Outcome r = run(c.package, {path}, c.replace_existing);
    // A failed ASSERT leaves the whole test, so the remaining cases do not run; the EXPECT lines
    // below let the loop go on.
    ASSERT_TRUE(r.result) << c.label << ": " << r.result.error();
    const LoadedAccount saved = reload(path);
    EXPECT_EQ(summary(find_formations_dictionary(saved.tree)), c.expected) << c.label;
    // Must be an ASSERT: the next check reads r.lines[0], which does not exist when nothing was
    // reported.
    ASSERT_EQ(r.lines.size(), 1u) << c.label;
    // The backup name is spelled out here instead of taken from backup_path_for, so a change of
    // the naming scheme fails this test. The account number 1 comes from the file name.
    EXPECT_EQ(r.lines[0],
              "Account 1: " + std::to_string(c.reported) + " formation(s); backup saved as " +
                  platform::display(dir / "core_user_1.dat.before-probe-formations") + "\n")
        << c.label;
  }
}

TEST(ApplyPackage, SavedFileHeaderStampProbesAndBackup) {
  // Both file forms are tried, since saving has to keep the form it found: a file with a checksum
  // gets one again, a file without stays without.
  for (const bool checksum : {false, true}) {
    TempDir dir;
    // The formations record sits between two other ui members, and has a third element, so that a
    // change of position and the handling of extra elements both show up below.
    const JsonValue tree = tree_from(R"({"bytes:ui": {"bytes:before": 1,
        "bytes:probescanning.customFormations":
            {"tuple": ["long:1", {"int:1": {"tuple": ["utf8:Old", []]}}, "utf8:extra"]},
        "bytes:after": 2}, "bytes:zz": "utf8:kept"})");
    const auto path = write_account(dir, "core_user_42.dat", tree, checksum);
    // Raw bytes, not a parsed tree: the backup has to be an exact copy, which two equal trees
    // would not prove.
    const std::string original = read_bytes(path);

    const std::vector<Formation> package = {{2, "New", {{1.0, -2.5, 3.0, 37399467675.0}}}};
    // The clock is read on both sides of the run, so the stamp can be checked as lying between two
    // known values without replacing the clock.
    const std::int64_t before = platform::seconds_since_epoch();
    const Outcome r = run(package, {path}, false);
    const std::int64_t after = platform::seconds_since_epoch();
    ASSERT_TRUE(r.result) << r.result.error();

    EXPECT_EQ(read_bytes(dir / "core_user_42.dat.before-probe-formations"), original);
    const std::string bytes = read_bytes(path);
    // The saved file starts with the same two bytes whether or not it carries a checksum.
    EXPECT_EQ(bytes.substr(0, 2), std::string("\x7D\x01", 2));
    const LoadedAccount saved = reload(path);
    EXPECT_EQ(saved.had_checksum, checksum);

    // Other members keep their places; the record keeps its position in ui.
    std::vector<std::string> ui_members;
    // items() walks the members in stored order, so comparing names as a vector catches a record
    // that was removed and appended at the end, which a lookup by name would miss.
    for (const auto& [name, value] : ui_of(saved).items()) ui_members.push_back(name);
    EXPECT_EQ(ui_members,
              (std::vector<std::string>{"bytes:before", "bytes:probescanning.customFormations",
                                        "bytes:after"}));
    EXPECT_EQ(saved.tree.at("bytes:zz"), "utf8:kept");

    const JsonValue& record = ui_of(saved).at("bytes:probescanning.customFormations").at("tuple");
    // The record went in with three elements; a written record has two, the stamp and the
    // dictionary, so "utf8:extra" is gone.
    ASSERT_EQ(record.size(), 2u);
    const std::string stamp = record[0].get<std::string>();
    // Checked before the conversion below, which cuts off the five characters of "long:" and would
    // throw in std::stoll if no digits followed.
    ASSERT_TRUE(stamp.starts_with("long:")) << stamp;
    const std::int64_t ticks = std::stoll(stamp.substr(5));
    // Seconds become ticks by multiplying by 10000000 and adding a fixed offset: second 0 gives
    // 116444736000000000 and second 1 gives 116444736010000000.
    EXPECT_GE(ticks, before * 10000000 + 116444736000000000);
    EXPECT_LE(ticks, after * 10000000 + 116444736000000000);
    // The stamp has whole-second precision. The offset is itself a multiple of 10000000, so a
    // remainder could come only from a fraction of a second.
    EXPECT_EQ(ticks % 10000000, 0);

    // Apply keeps Old in front and adds New after it. Id 2 was free, so the formation comes back
    // equal to the one in the package, id included.
    EXPECT_EQ(read_custom_formations(saved.tree),
              (std::vector<Formation>{{1, "Old", {}}, package[0]}));
  }
}

TEST(ApplyPackage, AddsTheUiSectionWhenMissing) {
  TempDir dir;
  // The root has a member but no ui section, so the run has to create the section and not just the
  // record in it.
  const auto path = write_account(dir, "core_user_1.dat", tree_from(R"({"bytes:other": 1})"));
  ASSERT_TRUE(run({{3, "A", {}}}, {path}, true).result);
  const LoadedAccount saved = reload(path);
  std::vector<std::string> root;
  for (const auto& [name, value] : saved.tree.items()) root.push_back(name);
  // The new section goes behind the existing root members.
  EXPECT_EQ(root, (std::vector<std::string>{"bytes:other", "bytes:ui"}));
  // The new ui holds the formations record and nothing else; in particular no selection record is
  // made up for it.
  EXPECT_EQ(ui_of(saved).size(), 1u);
  EXPECT_EQ(summary(find_formations_dictionary(saved.tree)), "int:3=A");
}

struct SelectionCase {
  const char* label;
  // Parsed by tree_from, so 4 and 4.0 stay different types; some cases depend on that.
  std::string selection;  // the selection record's typed JSON
  Members existing;
  std::vector<Formation> package;
  bool replace_existing;
  // Compared as dump() text, without spaces. That tells 4.0 from 4, which a comparison of numeric
  // values might not.
  std::string expected;  // the record afterwards
};

TEST(ApplyPackage, KeepsTheSelectionValid) {
  const std::vector<SelectionCase> cases = {
      {"selected formation removed: the package's first id",
       R"({"tuple": ["utf8:keep", 4, "utf8:extra"]})",
       {{"int:4", named("Four")}},
       {{7, "Seven", {}}, {8, "Eight", {}}},
       true,
       R"({"tuple":["utf8:keep",7,"utf8:extra"]})"},
      {"selected formation still there",
       R"({"tuple": [0, 4]})",
       {{"int:4", named("Four")}},
       {{7, "Seven", {}}, {4, "Four again", {}}},
       true,
       R"({"tuple":[0,4]})"},
      {"empty package: 0",
       R"({"tuple": [0, 4]})",
       {{"int:4", named("Four")}},
       {},
       true,
       R"({"tuple":[0,0]})"},
      {"a float selection counts as -1",
       R"({"tuple": [0, 4.0]})",
       {{"int:4", named("Four")}},
       {{7, "Seven", {}}},
       false,
       R"({"tuple":[0,7]})"},
      {"-1 kept while int:-1 exists",
       R"({"tuple": [0, 4.0]})",
       {{"int:-1", named("Game")}},
       {{7, "Seven", {}}},
       false,
       R"({"tuple":[0,4.0]})"},
      {"the first formation's id as written, even when skipped",
       R"({"tuple": [0, -1]})",
       {{"int:2", named("Taken")}},
       {{9, "taken", {}}, {3, "Free", {}}},
       false,
       R"({"tuple":[0,9]})"},
      {"a one-element record is left alone",
       R"({"tuple": [4]})",
       {},
       {{7, "Seven", {}}},
       true,
       R"({"tuple":[4]})"},
      {"another shape is left alone",
       R"({"utf8:x": 4})",
       {},
       {{7, "Seven", {}}},
       true,
       R"({"utf8:x":4})"},
  };
  for (const SelectionCase& c : cases) {
    TempDir dir;
    JsonValue tree = tree_with_formations(c.existing);
    // Set after the dictionary is built, since tree_with_formations takes the dictionary's members
    // and no selection.
    tree["bytes:ui"]["bytes:probescanning.selectedFormationID"] = tree_from(c.selection);
    const auto path = write_account(dir, "core_user_1.dat", tree);
    const Outcome r = run(c.package, {path}, c.replace_existing);
    ASSERT_TRUE(r.result) << c.label << ": " << r.result.error();
    // The temporary account from reload() lives until the end of this full expression, and dump()
    // copies the text out before that, so the reference from ui_of does not dangle.
    EXPECT_EQ(ui_of(reload(path)).at("bytes:probescanning.selectedFormationID").dump(), c.expected)
        << c.label;
  }
}

TEST(ApplyPackage, NoSelectionRecordIsCreated) {
  TempDir dir;
  const auto path = write_account(dir, "core_user_1.dat", tree_with_formations({}));
  // Replace with a non-empty package is the case where an existing selection of a missing id would
  // be moved to 7; without a record there is nothing to move, and none is added.
  ASSERT_TRUE(run({{7, "Seven", {}}}, {path}, true).result);
  EXPECT_FALSE(ui_of(reload(path)).contains("bytes:probescanning.selectedFormationID"));
}

// A refused target keeps its file and the backup an earlier run made.
struct RefusalCase {
  const char* label;
  // Also the reference for the in-memory check: the edit runs on a copy, which must still equal
  // this afterwards.
  JsonValue tree;
  std::vector<Formation> package;
  std::string error;
};

TEST(ApplyPackage, RefusalsLeaveTheAccountUnchanged) {
  // Eleven members in total, of which nine count towards the limit: the negative id and the member
  // without an id are left out of the count.
  Members nine{{"int:-1", named("Game")}, {"utf8:odd", named("Odd")}};
  // The nine share the name F. Names are compared between package and target, so duplicates
  // already in the file neither matter nor get merged.
  for (int id = 1; id <= 9; ++id) nine.emplace_back("int:" + std::to_string(id), named("F"));
  const std::vector<RefusalCase> cases = {
      {"eleven formations",
       tree_with_formations(nine),
       {{20, "A", {}}, {21, "B", {}}},
       "target would contain 11 custom formations; QEL supports at most 10"},
      {"root is a list", tree_from("[1, 2]"), {{1, "A", {}}}, "settings root is not an object"},
      {"ui is a list",
       tree_from(R"({"bytes:ui": [1]})"),
       {{1, "A", {}}},
       "settings ui is not an object"},
  };
  for (const RefusalCase& c : cases) {
    TempDir dir;
    const auto path = write_account(dir, "core_user_1.dat", c.tree);
    const std::string original = read_bytes(path);
    const auto backup = dir / "core_user_1.dat.before-probe-formations";
    // A text no account file could hold, so that a backup made before the refusal would be
    // noticed.
    testing::write_bytes(backup, "an earlier run's");
    const Outcome r = run(c.package, {path}, false);
    ASSERT_FALSE(r.result) << c.label;
    EXPECT_EQ(r.result.error(), c.error) << c.label;
    // A refused target gets no report line; the reason is in the error alone.
    EXPECT_TRUE(r.lines.empty()) << c.label;
    EXPECT_EQ(read_bytes(path), original) << c.label;
    EXPECT_EQ(read_bytes(backup), "an earlier run's") << c.label;
    // The edit itself leaves the tree as it was.
    JsonValue tree = c.tree;
    // Calls the edit without any file handling, to show that it checks before it changes: a caller
    // may go on using its tree after a refusal.
    EXPECT_FALSE(edit_formations(tree, c.package, false, 7)) << c.label;
    EXPECT_EQ(tree, c.tree) << c.label;
  }
  // Ten is allowed: negative and id-less members do not count.
  TempDir dir;
  const auto path = write_account(dir, "core_user_1.dat", tree_with_formations(nine));
  // Nine plus one is exactly 10, the highest count accepted, although the dictionary then has 12
  // members.
  EXPECT_TRUE(run({{20, "A", {}}}, {path}, false).result);
}

// The account is the part of the file name after "core_user_". An empty part is printed as it is,
// giving "Account : ", while a name without that prefix gives "unknown".
TEST(ApplyPackage, ReportNamesTheAccountOrUnknown) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"core_user_123.dat", "Account 123: "},
      {"settings.dat", "Account unknown: "},
      {"core_user_.dat", "Account : "},
  };
  for (const auto& [name, start] : cases) {
    // The files can share one directory because their names differ before the extension, so their
    // backups get different names too.
    const auto path = write_account(dir, name, tree_with_formations({}));
    const Outcome r = run({{1, "A", {}}}, {path}, false);
    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_EQ(r.lines.size(), 1u) << name;
    EXPECT_TRUE(r.lines[0].starts_with(start)) << r.lines[0];
  }
}

TEST(ApplyPackage, TargetsInOrderUntilTheFirstFailure) {
  TempDir dir;
  const auto first = write_account(dir, "core_user_1.dat", tree_with_formations({}));
  // Just a path: no file is created, so reading this target fails.
  const auto second = dir / "core_user_2.dat";
  const auto third = write_account(dir, "core_user_3.dat", tree_with_formations({}));
  const std::string third_before = read_bytes(third);

  const Outcome r = run({{1, "A", {}}}, {first, second, third}, false);
  ASSERT_FALSE(r.result);
  // The check stops after the path, because the rest of the message is left to whatever reported
  // the failed read.
  EXPECT_TRUE(r.result.error().starts_with("read " + platform::display(second) + ": "))
      << r.result.error();
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(r.lines[0].starts_with("Account 1: 1 formation(s)")) << r.lines[0];
  // There is no rollback: a target written before the failure keeps its new contents, and the run
  // does not go on to the third.
  EXPECT_EQ(summary(find_formations_dictionary(reload(first).tree)), "int:1=A");
  EXPECT_EQ(read_bytes(third), third_before);

  // An empty list of targets is an error, not a run that succeeds without doing anything.
  const Outcome none = run({{1, "A", {}}}, {}, false);
  ASSERT_FALSE(none.result);
  EXPECT_EQ(none.result.error(), "no core_user account files found");
}

TEST(ApplyPackage, TargetNamedTwiceKeepsTheBackupOfItsFirstContents) {
  // The second pass finds the new file the first pass put in the file's
  // place, holding what the first wrote, and leaves it, and the backup of
  // the first, alone. (Backups itself, for a file changed between two
  // passes, is tested below; a file with a second name is refused.)
  constexpr bool kWindows = platform::Path::preferred_separator == '\\';
  std::vector<const char*> seconds = {"core_user_1.dat", "./core_user_1.dat"};
  if (kWindows) seconds.push_back("CORE_USER_1.DAT");
  for (const char* name : seconds) {
    // Adds the spelling to the output of the checks in this scope, which therefore need not repeat
    // it.
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path =
        write_account(dir, "core_user_1.dat", tree_with_formations({{"int:1", named("Old")}}));
    const std::string before = read_bytes(path);
    // Joined without normalizing, so "./core_user_1.dat" gives a path with different text for the
    // same file. Comparing path text would take it for a second target.
    const auto second = dir.path() / platform::path_from_utf8(name);

    const Outcome r = run({{1, "New", {}}}, {path, second}, true);
    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_TRUE(
        r.lines[0].ends_with(" backup saved as " + platform::display(backup_path_for(path)) + "\n"))
        << r.lines[0];
    EXPECT_TRUE(r.lines[1].ends_with(" already holds these formations; left as it is\n"))
        << r.lines[1];
    // The backup still has the formation Old. A second backup would have overwritten it with what
    // the first pass wrote.
    EXPECT_EQ(read_bytes(backup_path_for(path)), before);
    EXPECT_EQ(summary(find_formations_dictionary(reload(path).tree)), "int:1=New");
  }
}

// Uses Backups directly, because apply_package would find its own result in the file on the second
// pass and stop before backing up again.
TEST(Backups, AFileChangedBetweenTwoPassesKeepsItsFirstBackup) {
  // The second pass must not back up what came after the backup of the
  // first: that backup would then no longer hold the file as it was before
  // the run. A second name whose backup is a file of its own (a hard link
  // under another name) gets its own backup, of the file as it is then.
  constexpr bool kWindows = platform::Path::preferred_separator == '\\';
  struct Case {
    const char* label;
    const char* second;  // relative to the folder of core_user_1.dat
    bool hard_link;      // made as a hard link of core_user_1.dat
    // Whether the second name leads to a backup file separate from the first one's. It depends on
    // folder and name before the extension, not on whether the targets are one file.
    bool own_backup;
  };
  std::vector<Case> cases = {
      {"the same path", "core_user_1.dat", false, false},
      {"another spelling", "./core_user_1.dat", false, false},
      {"a hard link under another name", "core_user_2.dat", true, true},
      {"a hard link in another folder", "other/core_user_1.dat", true, true},
  };
  if (kWindows) {
    cases.push_back({"a spelling in other letter case", "CORE_USER_1.DAT", false, false});
  } else {
    // A separate directory entry where letter case counts, yet core_user_1.dat and core_user_1.DAT
    // lead to one backup name. So it is a hard link that must keep the first backup.
    cases.push_back(
        {"a hard link whose name differs in letter case", "core_user_1.DAT", true, false});
  }
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "core_user_1.dat";
    testing::write_bytes(path, "first");
    const auto second = dir.path() / platform::path_from_utf8(c.second);
    if (c.hard_link) {
      // Needed for the link in "other"; for a link in the same folder the directory exists and the
      // call does nothing.
      std::filesystem::create_directories(second.parent_path());
      std::error_code error;
      // The overload with an error_code reports a failure through the ASSERT with the case label,
      // where the other one would throw.
      std::filesystem::create_hard_link(path, second, error);
      ASSERT_FALSE(error) << c.label << ": " << error.message();
    }
    // One object for both calls, since it has to remember what was backed up first; a new one per
    // case, so nothing carries over.
    Backups backups;
    // Opens the target anew for each call and hands over both the path and the open file: the path
    // gives the backup's name, the file its contents. A failure to open is passed on as the
    // lambda's own error.
    const auto back_up = [&](const platform::Path& target) -> Result<platform::Path> {
      auto file = open_account_file(target, platform::Purpose::kEdit, platform::Links::kFollow);
      if (!file) return fail(std::move(file).error());
      return backups.back_up(target, *file);
    };
    const auto first_backup = back_up(path);
    ASSERT_TRUE(first_backup) << c.label << ": " << first_backup.error();
    // Changed in place, so that a hard link still names it.
    testing::write_bytes(path, "written by the first pass");
    const auto second_backup = back_up(second);
    ASSERT_TRUE(second_backup) << c.label << ": " << second_backup.error();
    EXPECT_EQ(*first_backup, backup_path_for(path)) << c.label;
    // The returned path follows the spelling of the target given. For "./core_user_1.dat" it
    // differs as text from the first one while naming the same file.
    EXPECT_EQ(*second_backup, backup_path_for(second)) << c.label;
    EXPECT_EQ(read_bytes(backup_path_for(path)), "first") << c.label;
    // Compares the files behind the paths, not the text, which is what decides here whether one
    // backup or two exist.
    EXPECT_EQ(platform::same_file(backup_path_for(path), backup_path_for(second)), !c.own_backup)
        << c.label;
    if (c.own_backup) {
      // The first backup holds "first" and this one the later text, because the shared contents
      // changed between the two calls.
      EXPECT_EQ(read_bytes(backup_path_for(second)), "written by the first pass") << c.label;
    }
  }
}

// A file with a second name (a hard link) would be split by putting a new
// file in its place: the other name would keep the old content. It is backed
// up and then refused, unchanged, and the run stops there.
TEST(ApplyPackage, AFileWithSeveralNamesIsBackedUpAndNotReplaced) {
  const std::vector<const char*> others = {"core_user_2.dat", "other/core_user_1.dat"};
  for (const char* other : others) {
    SCOPED_TRACE(other);
    TempDir dir;
    const auto path =
        write_account(dir, "core_user_1.dat", tree_with_formations({{"int:1", named("Old")}}));
    const std::string before = read_bytes(path);
    const auto second = dir.path() / platform::path_from_utf8(other);
    // Creates "other" for the second name; the link could not be made in a folder that does not
    // exist.
    std::filesystem::create_directories(second.parent_path());
    std::error_code error;
    std::filesystem::create_hard_link(path, second, error);
    ASSERT_FALSE(error) << error.message();

    // The first target is refused already, so the second, although listed, is not reached.
    const Outcome r = run({{1, "New", {}}}, {path, second}, true);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(),
              "write " + platform::display(path) +
                  ": the file has other names (hard links), which replacing it would leave with "
                  "the old content; nothing was written");
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(read_bytes(path), before);
    // The backup is there although nothing was written: it is made before the check for other
    // names refuses the file.
    EXPECT_EQ(read_bytes(backup_path_for(path)), before);
    // Both names still lead to one file, so the refusal left the link whole.
    EXPECT_TRUE(platform::same_file(path, second));
    // Shows that the run stopped at the first target: both choices of the second name would have a
    // backup name of their own.
    EXPECT_FALSE(std::filesystem::exists(backup_path_for(second)));
  }
}

TEST(ApplyPackage, AnotherFileWhoseBackupThisRunMadeStopsTheRun) {
  // Two different files, one backup name: copying the second would replace
  // the only copy of the first as it was before the run. The run stops
  // before the second file is written; the first keeps its backup.
  constexpr bool kWindows = platform::Path::preferred_separator == '\\';
  // A name without an extension. The backup name replaces the extension instead of following it,
  // so core_user_1 and core_user_1.dat both lead to core_user_1.dat.before-probe-formations.
  std::vector<const char*> seconds = {"core_user_1"};
  if (!kWindows) seconds.push_back("core_user_1.DAT");  // letter case matters here
  for (const char* name : seconds) {
    TempDir dir;
    const auto first =
        write_account(dir, "core_user_1.dat", tree_with_formations({{"int:1", named("First")}}));
    const auto second = write_account(dir, name, tree_with_formations({{"int:1", named("Two")}}));
    const std::string first_before = read_bytes(first);
    const std::string second_before = read_bytes(second);
    // The precondition of the test. If the two names stopped colliding, the run would succeed, and
    // this line says why sooner than the error check would.
    ASSERT_EQ(backup_path_for(first), backup_path_for(second));

    const Outcome r = run({{1, "New", {}}}, {first, second}, true);
    ASSERT_FALSE(r.result) << name;
    EXPECT_EQ(r.result.error(), "backup " + platform::display(second) + ": " +
                                    platform::display(backup_path_for(second)) +
                                    " already holds the backup of " + platform::display(first) +
                                    " made by this run");
    // The line of the first target, which was written and reported before the second one stopped
    // the run.
    EXPECT_EQ(r.lines.size(), 1u) << name;
    // The backup was not overwritten with the contents of the second file.
    EXPECT_EQ(read_bytes(backup_path_for(first)), first_before) << name;
    EXPECT_EQ(read_bytes(second), second_before) << name;
    EXPECT_EQ(summary(find_formations_dictionary(reload(first).tree)), "int:1=New") << name;
  }
}

TEST(ApplyPackage, AnotherFileWhoseBackupIsOfAFileLeftAsItIsStopsTheRun) {
  // The first file already holds the package: it is left as it is, and its
  // backup (an earlier run's) still holds the file as it was before that run.
  // A different file with the same backup name must not replace it.
  constexpr bool kWindows = platform::Path::preferred_separator == '\\';
  std::vector<const char*> seconds = {"core_user_1"};
  if (!kWindows) seconds.push_back("core_user_1.DAT");  // letter case matters here
  for (const char* name : seconds) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto first =
        write_account(dir, "core_user_1.dat", tree_with_formations({{"int:1", named("First")}}));
    const std::string original = read_bytes(first);
    // An earlier run: it writes New and leaves a backup with First in it. The run below then finds
    // the package already in place.
    ASSERT_TRUE(run({{1, "New", {}}}, {first}, true).result);
    const auto second = write_account(dir, name, tree_with_formations({{"int:1", named("Two")}}));
    const std::string second_before = read_bytes(second);

    // This run makes no backup of the first file, so a list of backups made would be empty when
    // the second file comes up. The name has to be claimed for files left alone as well.
    const Outcome r = run({{1, "New", {}}}, {first, second}, true);
    ASSERT_FALSE(r.result);
    // The wording differs from the error for a backup made by this run, so the user can tell that
    // the existing backup is older.
    EXPECT_EQ(r.result.error(), "backup " + platform::display(second) + ": " +
                                    platform::display(backup_path_for(second)) +
                                    " holds the backup of " + platform::display(first) +
                                    ", which this run left as it is");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_TRUE(r.lines[0].ends_with(" already holds these formations; left as it is\n"));
    // Still the contents from before the earlier run, which exist nowhere else by now.
    EXPECT_EQ(read_bytes(backup_path_for(first)), original);
    EXPECT_EQ(read_bytes(second), second_before);
  }
}

TEST(ApplyPackage, SecondApplyAddsNothingAndLeavesTheFile) {
  TempDir dir;
  const auto path = write_account(dir, "core_user_1.dat", tree_with_formations({}));
  const std::vector<Formation> package = {{1, "A", {}}, {2, "B", {}}};
  ASSERT_TRUE(run(package, {path}, false).result);
  // Taken after the first run, so it holds the account without formations. A second backup would
  // hold A and B instead.
  const std::string backup = read_bytes(backup_path_for(path));

  // An old stamp: only the time of the last write differs from what the
  // second run would write.
  LoadedAccount once = reload(path);
  // Stamps are whole seconds, so two runs within one second could write identical bytes and hide a
  // second write. With long:1 in the file a rewrite changes the bytes.
  once.tree["bytes:ui"]["bytes:probescanning.customFormations"]["tuple"][0] = "long:1";
  testing::write_bytes(path, testing::stream_of(once.tree));
  const std::string written = read_bytes(path);

  const Outcome again = run(package, {path}, false);
  ASSERT_TRUE(again.result) << again.result.error();
  // Apply counts what it adds. Both names are present, so the count is 0 although the package has
  // two formations.
  EXPECT_EQ(again.lines, (std::vector<std::string>{
                             "Account 1: 0 formation(s); already holds these formations; left as "
                             "it is\n"}));
  EXPECT_EQ(read_bytes(path), written);
  EXPECT_EQ(read_bytes(backup_path_for(path)), backup);
}

// What the file already holds against what a run would write. The file
// holds what `replace` of kHeld writes (with an older stamp, the selection
// at 1, and a member of its own in ui), changed by `change`.
struct HeldCase {
  const char* label;
  // Changes the ui section in place before the file is saved.
  std::function<void(JsonValue& ui)> change;
  bool replace_existing;
  // True if the run must keep both the file and the older backup. False if it must rewrite the
  // file and put a new backup in place of the old one.
  bool left_alone;
  std::string dictionary;  // summary() of the dictionary afterwards
};

// The value of the stamp is ignored but its type is not, and order, ids, names and number types
// all count. Two values the player may change pass under replace: the selection may sit at 2,
// which the package has, but at 7 it is moved, so the file is written. Apply ignores formations of
// the player's own, as the edit keeps them.
TEST(ApplyPackage, ARunThatWouldChangeNothingLeavesTheFileAndItsBackup) {
  const std::vector<Formation> held = {{1, "A", {{1.0, -2.5, 3.0, 37399467675.0}}},
                                       {2, "B", {{0.0, 0.0, 0.0, 1.0}, {4.0, 5.0, 6.0, 7.0}}}};
  // The record is a tuple of stamp and dictionary, hence index 1. The result is a reference into
  // the tree under construction, so an assignment to it changes the file to be saved.
  const auto dictionary_of = [](JsonValue& ui) -> JsonValue& {
    return ui["bytes:probescanning.customFormations"]["tuple"][1];
  };
  // Walks from an entry (name, probes) to its first probe and on to the tuple of numbers in it.
  // For int:1, index 0 is the 1.0 that the cases replace with 1.5, or with an Int 1.
  const auto probe_of = [&](JsonValue& ui, const char* id) -> JsonValue& {
    return dictionary_of(ui)[id]["tuple"][1][0]["tuple"][0]["tuple"];
  };
  const JsonValue game_entry = tree_from(R"({"tuple": [1, 2]})");
  const std::vector<HeldCase> cases = {
      {"the same formations; only the stamp differs", [](JsonValue&) {}, true, true,
       "int:1=A int:2=B"},
      {"apply of formations the file holds", [](JsonValue&) {}, false, true, "int:1=A int:2=B"},
      {"no selection record", [](JsonValue& ui) { ui.erase(std::string(kSelectionKey)); }, true,
       true, "int:1=A int:2=B"},
      {"the selection at another formation the package has",
       [](JsonValue& ui) { ui[std::string(kSelectionKey)]["tuple"][1] = 2; }, true, true,
       "int:1=A int:2=B"},
      {"the game's own entry first, where replace keeps it",
       [&](JsonValue& ui) {
         JsonValue& dictionary = dictionary_of(ui);
         // A member added to the existing object would come last, so a new object is built with
         // the game's entry first. This is the order replace writes, hence nothing is left to do.
         JsonValue reordered = JsonValue::object();
         reordered["int:-1"] = game_entry;
         for (const auto& [name, entry] : dictionary.items()) reordered[name] = entry;
         dictionary = std::move(reordered);
       },
       true, true, "int:-1={\"tuple\":[1,2]} int:1=A int:2=B"},
      {"apply: a formation of the player's own besides",
       [&](JsonValue& ui) { dictionary_of(ui)["int:3"] = named("Own"); }, false, true,
       "int:1=A int:2=B int:3=Own"},
      {"another order",
       [&](JsonValue& ui) {
         JsonValue& dictionary = dictionary_of(ui);
         // The same two entries the other way round. Replace writes them in package order, so this
         // alone makes the run write.
         JsonValue reordered = JsonValue::object();
         reordered["int:2"] = dictionary["int:2"];
         reordered["int:1"] = dictionary["int:1"];
         dictionary = std::move(reordered);
       },
       true, false, "int:1=A int:2=B"},
      {"an id",
       [&](JsonValue& ui) {
         JsonValue& dictionary = dictionary_of(ui);
         JsonValue renamed = JsonValue::object();
         renamed["int:1"] = dictionary["int:1"];
         // The entry of B moves to int:3, while replace would store it under int:2; equal contents
         // under another id are still a difference.
         renamed["int:3"] = dictionary["int:2"];
         dictionary = std::move(renamed);
       },
       true, false, "int:1=A int:2=B"},
      {"a probe moved", [&](JsonValue& ui) { probe_of(ui, "int:1")[0] = 1.5; }, true, false,
       "int:1=A int:2=B"},
      {"a probe's number an Int, not a Float", [&](JsonValue& ui) { probe_of(ui, "int:1")[0] = 1; },
       true, false, "int:1=A int:2=B"},
      {"a probe fewer", [&](JsonValue& ui) { dictionary_of(ui)["int:2"]["tuple"][1].erase(1); },
       true, false, "int:1=A int:2=B"},
      {"a name in other letter case",
       [&](JsonValue& ui) { dictionary_of(ui)["int:2"]["tuple"][0] = "utf8:b"; }, true, false,
       "int:1=A int:2=B"},
      {"a name stored as bytes",
       [&](JsonValue& ui) { dictionary_of(ui)["int:2"]["tuple"][0] = "bytes:B"; }, true, false,
       "int:1=A int:2=B"},
      {"the selection at a formation the package has not",
       [](JsonValue& ui) { ui[std::string(kSelectionKey)]["tuple"][1] = 7; }, true, false,
       "int:1=A int:2=B"},
      {"the selection a Float",
       [](JsonValue& ui) { ui[std::string(kSelectionKey)]["tuple"][1] = 1.0; }, true, false,
       "int:1=A int:2=B"},
      {"a member without an id, which replace drops",
       [&](JsonValue& ui) { dictionary_of(ui)["utf8:odd"] = named("Odd"); }, true, false,
       "int:1=A int:2=B"},
      {"the game's own entry last, where replace puts it first",
       [&](JsonValue& ui) { dictionary_of(ui)["int:-1"] = game_entry; }, true, false,
       "int:-1={\"tuple\":[1,2]} int:1=A int:2=B"},
      {"the stamp an Int",
       [](JsonValue& ui) { ui["bytes:probescanning.customFormations"]["tuple"][0] = 5; }, true,
       false, "int:1=A int:2=B"},
      {"a record of three elements",
       [](JsonValue& ui) {
         // Replace writes a record of two elements, so the third one is a difference even with
         // equal formations.
         ui["bytes:probescanning.customFormations"]["tuple"].push_back("utf8:extra");
       },
       true, false, "int:1=A int:2=B"},
      {"apply of a formation the file lacks",
       [&](JsonValue& ui) { dictionary_of(ui).erase("int:2"); }, false, false, "int:1=A int:2=B"},
  };
  for (const HeldCase& c : cases) {
    JsonValue dictionary = JsonValue::object();
    // Uses the same helpers for names and entries as the decision tests, and goes in package
    // order, so without a change the dictionary matches what replace would write.
    for (const Formation& f : held) dictionary[formation_member_name(f.id)] = formation_entry(f);
    JsonValue tree = JsonValue::object();
    // The reference stays usable because the lines below add members to ui and none to the tree
    // itself.
    JsonValue& ui = tree["bytes:ui"];
    ui["bytes:own"] = "utf8:kept";
    ui[std::string(kFormationsKey)] = formations_record(133000000000000000, std::move(dictionary));
    ui[std::string(kSelectionKey)] = tree_from(R"({"tuple": [0, 1]})");
    c.change(ui);
    TempDir dir;
    const auto path = write_account(dir, "core_user_1.dat", tree, true);
    const std::string original = read_bytes(path);
    const auto backup = backup_path_for(path);
    // Differs from whatever the run could copy here, so both outcomes show: this text if the file
    // was left alone, the original bytes if not.
    testing::write_bytes(backup, "the backup of an earlier run");

    const Outcome r = run(held, {path}, c.replace_existing);
    ASSERT_TRUE(r.result) << c.label << ": " << r.result.error();
    // Replace reports the package's 2 formations whether or not it writes. Apply reports what it
    // adds: 0 when the file holds both, 1 in the case where int:2 was erased.
    const std::size_t count = c.replace_existing ? held.size() : (c.left_alone ? 0 : 1);
    const std::string start = "Account 1: " + std::to_string(count) + " formation(s); ";
    ASSERT_EQ(r.lines.size(), 1u) << c.label;
    if (c.left_alone) {
      EXPECT_EQ(r.lines[0], start + "already holds these formations; left as it is\n") << c.label;
      EXPECT_EQ(read_bytes(path), original) << c.label;
      EXPECT_EQ(read_bytes(backup), "the backup of an earlier run") << c.label;
      // The checks below are for rewritten files, so the dictionary text of a case left alone is
      // not compared.
      continue;
    }
    EXPECT_EQ(r.lines[0], start + "backup saved as " + platform::display(backup) + "\n") << c.label;
    // A run that writes puts its own backup in place of the earlier run's: the file as it was just
    // before this run.
    EXPECT_EQ(read_bytes(backup), original) << c.label;
    const LoadedAccount saved = reload(path);
    EXPECT_EQ(summary(find_formations_dictionary(saved.tree)), c.dictionary) << c.label;
    EXPECT_EQ(ui_of(saved).at("bytes:own"), "utf8:kept") << c.label;

    // What one run writes, the next leaves alone.
    const std::string written = read_bytes(path);
    // A difference that a write did not remove would make each later run write again and replace
    // the backup. The count is not checked, as it is 2 for replace and 0 for apply.
    const Outcome again = run(held, {path}, c.replace_existing);
    ASSERT_TRUE(again.result) << c.label << ": " << again.result.error();
    ASSERT_EQ(again.lines.size(), 1u) << c.label;
    EXPECT_TRUE(again.lines[0].ends_with("already holds these formations; left as it is\n"))
        << c.label << ": " << again.lines[0];
    EXPECT_EQ(read_bytes(path), written) << c.label;
    // Still the file from before the first run, not the one that run wrote.
    EXPECT_EQ(read_bytes(backup), original) << c.label;
  }
}

TEST(ApplyPackage, AFileWithoutFormationsIsWrittenEvenByAnEmptyPackage) {
  // No ui section, or an empty record where replace of no formations writes
  // one with a fresh stamp: the first is written, the second left alone.
  TempDir dir;
  const auto bare = write_account(dir, "core_user_1.dat", tree_from(R"({"bytes:other": 1})"));
  const auto empty = write_account(dir, "core_user_2.dat", tree_with_formations({}));
  // With no formations to compare, the files differ in one thing: the first lacks the record, and
  // the second has one with an empty dictionary.
  const Outcome r = run({}, {bare, empty}, true);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "Account 1: 0 formation(s); backup saved as " +
                             platform::display(backup_path_for(bare)) + "\n",
                         "Account 2: 0 formation(s); already holds these formations; left as "
                         "it is\n"}));
  // A file left alone gets no backup.
  EXPECT_FALSE(std::filesystem::exists(backup_path_for(empty)));
}

TEST(ApplyPackage, LargeCarriedOverDictionary) {
  // Many of the game's own entries are carried along in order; copying them
  // must stay linear in their number.
  Members members;
  constexpr int kEntries = 60000;
  // The values are plain numbers, not formations; replace carries members with negative ids along
  // whatever they hold. If each copied entry searched the new object from the start, 60000 entries
  // would take about 1.8 billion key comparisons, which shows as a very long run and not as a
  // failed check.
  for (int i = 1; i <= kEntries; ++i) members.emplace_back("int:-" + std::to_string(i), i);
  TempDir dir;
  const auto path = write_account(dir, "core_user_1.dat", tree_with_formations(std::move(members)));
  ASSERT_TRUE(run({{1, "A", {}}}, {path}, true).result);
  const LoadedAccount saved = reload(path);
  const JsonValue* dictionary = find_formations_dictionary(saved.tree);
  ASSERT_NE(dictionary, nullptr);
  // The carried entries plus the one formation of the package.
  ASSERT_EQ(dictionary->size(), static_cast<std::size_t>(kEntries) + 1);
  auto it = dictionary->items().begin();
  // The first and last members show the order: the game's entries in front, beginning with the one
  // that was first, then the package.
  EXPECT_EQ(it.key(), "int:-1");
  EXPECT_EQ(dictionary->back(), named("A"));
}

// The decisions, written as "w<id>" (written), "t:<free name>" (name in
// the target), "p<by>:<free name>" (name of an earlier formation), "o<by>"
// (taken over), "u<id>" (updated).
std::string decided(const EditDecisions& decisions) {
  std::string out;
  for (const FormationDecision& d : decisions.formations) {
    if (!out.empty()) out += ' ';
    // Has no default, so a compiler can warn when a kind is added and not handled here.
    switch (d.kind) {
      case FormationDecision::Kind::kWritten:
        out += "w" + std::to_string(d.id);
        break;
      case FormationDecision::Kind::kNameInTarget:
        out += "t:" + d.free_name;
        break;
      case FormationDecision::Kind::kNameInPackage:
        // d.by is the index in the package, counted from 0, not an id: "p0" points at the first
        // formation, whatever its id.
        out += "p" + std::to_string(d.by) + ":" + d.free_name;
        break;
      case FormationDecision::Kind::kTakenOver:
        out += "o" + std::to_string(d.by);
        break;
      case FormationDecision::Kind::kUpdated:
        out += "u" + std::to_string(d.id);
        break;
    }
  }
  return out;
}

// A suggested name takes the next number that neither the target nor the package uses: "Ring (2)"
// is in the target and "ring (3)" in the package, so RING gets (4) and the next ring (5). With a
// repeated id each formation points at the next one that takes it over: index 0 at 2, index 2 at
// 4, and index 4 is written. The -1 in that package becomes 1.
TEST(DecideFormationsEdit, SaysWhatTheEditDoesWithEachFormation) {
  const JsonValue game_entry = tree_from(R"({"tuple": [1, 2]})");
  struct Case {
    const char* label;
    Members existing;
    std::vector<Formation> package;
    bool replace_existing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a name the target has, a taken id, a negative id",
       {{"int:1", named("ALPHA")}, {"int:2", named("Gamma")}},
       {{1, "Alpha", {}}, {2, "Beta", {}}, {-4, "Delta", {}}},
       false,
       "t:Alpha (2) w3 w4"},
      {"a name an earlier formation took; suggestions avoid each other and every name",
       {{"int:1", named("Ring (2)")}},
       {{5, "Ring", {}}, {6, "RING", {}}, {7, "ring", {}}, {8, "ring (3)", {}}},
       false,
       "w5 p0:RING (4) p0:ring (5) w8"},
      {"replace: a repeated id is taken over by the later formation",
       {{"int:-1", game_entry}, {"int:5", named("Kept?")}},
       {{5, "First", {}}, {6, "Other", {}}, {5, "Later", {}}, {-1, "Neg", {}}, {5, "Last", {}}},
       true,
       "o2 w6 o4 w1 w5"},
  };
  for (const Case& c : cases) {
    const JsonValue tree = tree_with_formations(c.existing);
    const EditDecisions decisions = decide_formations_edit(tree, c.package, c.replace_existing);
    EXPECT_FALSE(decisions.refused) << c.label;
    EXPECT_EQ(decided(decisions), c.expected) << c.label;
    // Each formation said to be written is in the edited dictionary under its
    // id, and the count is the edit's own.
    JsonValue edited = tree;
    const auto count = edit_formations(edited, c.package, c.replace_existing, 7);
    ASSERT_TRUE(count) << c.label;
    EXPECT_EQ(decisions.count, *count) << c.label;
    const JsonValue* dictionary = find_formations_dictionary(edited);
    ASSERT_NE(dictionary, nullptr) << c.label;
    for (std::size_t i = 0; i < c.package.size(); ++i) {
      const FormationDecision& d = decisions.formations[i];
      if (d.kind != FormationDecision::Kind::kWritten) continue;
      // Looks under the id decided on, which need not be the one in the package: Beta asks for 2
      // and is found under int:3.
      const auto member = dictionary->find(formation_member_name(d.id));
      ASSERT_NE(member, dictionary->end()) << c.label << ": formation " << i;
      EXPECT_EQ(*member, formation_entry(c.package[i])) << c.label << ": formation " << i;
    }
  }
}

TEST(DecideFormationsEdit, ARefusedEditSaysWhyAndHowManyItWouldHold) {
  Members nine;
  // Distinct names here, so that "f3" matches exactly one of them and is skipped: nine plus A and
  // B gives 11.
  for (int id = 1; id <= 9; ++id)
    nine.emplace_back("int:" + std::to_string(id), named("F" + std::to_string(id)));
  const EditDecisions decisions = decide_formations_edit(
      tree_with_formations(nine), {{20, "A", {}}, {21, "f3", {}}, {22, "B", {}}}, false);
  EXPECT_EQ(decisions.refused,
            "target would contain 11 custom formations; QEL supports at most 10");
  EXPECT_EQ(decisions.custom_count, 11u);
  // The decisions are filled in even for a refused edit. The suggestion keeps the package's
  // spelling, "f3 (2)" and not "F3 (2)".
  EXPECT_EQ(decided(decisions), "w20 t:f3 (2) w22");
}

TEST(DecideFormationsEdit, AFormationAskedToUpdateTakesThePlaceOfTheEntryOfItsName) {
  const JsonValue tree = tree_with_formations(
      {{"int:1", named("Wide sweep")}, {"int:2", named("Pinpoint")}, {"utf8:odd", named("Odd")}});
  const std::vector<Formation> package = {{7, "WIDE sweep", {{1, 2, 3, 4}}},
                                          {8, "wide SWEEP", {}},
                                          {9, "Pinpoint", {}},
                                          {10, "odd", {}},
                                          {11, "New", {}}};
  // One flag per formation, by index. There are four for five formations; New has none and is
  // written as a new one.
  const Updating updating = {true, true, false, true};
  const EditDecisions decisions = decide_formations_edit(tree, package, false, updating);
  // The second of the name is skipped for the first, which took it; an entry
  // without an id is not updated; replace asks nothing of `updating`.
  EXPECT_EQ(decided(decisions), "u1 p0:wide SWEEP (2) t:Pinpoint (2) t:odd (2) w11");
  // One updated and one written; the three skipped formations do not count.
  EXPECT_EQ(decisions.count, 2u);
  // With replace the two spellings of "wide sweep" are both written, each under its own id.
  EXPECT_EQ(decided(decide_formations_edit(tree, package, true, updating)), "w7 w8 w9 w10 w11");
  TempDir dir;
  const auto path = write_account(dir, "core_user_1.dat", tree);
  // Called without run(), which has no parameter for the flags. The report callback is left empty,
  // as no lines are checked here.
  ASSERT_TRUE(apply_package(package, {path}, false, {}, platform::Links::kFollow, updating));
  const LoadedAccount saved = reload(path);
  const JsonValue* dictionary = find_formations_dictionary(saved.tree);
  // The updated entry keeps id 1 and its first position but takes the package's spelling of the
  // name; id 7 is not used.
  EXPECT_EQ(summary(dictionary), "int:1=WIDE sweep int:2=Pinpoint utf8:odd=Odd int:11=New");
  // The whole entry is replaced, so the probe from the package is in it too.
  EXPECT_EQ(dictionary->at("int:1"), formation_entry(package[0]));
}

}  // namespace
}  // namespace qpf::settings
