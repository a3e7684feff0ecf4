/*
 * Follows an account file from disk to an editable tree and back. A marshal stream is loaded into
 * a tree with type prefixes in its strings, plus a checksum flag and a shape that belong to the
 * same loaded object; backup names and account ids are worked out from the file's name. Failures
 * come back as values whose text begins with the failed step, so the tests compare texts and,
 * after a refusal, the bytes left on disk. The last test sends one stream down three read roads
 * and expects the same result from each.
 */
#include "settings/account_file.hpp"
#include "settings/backups.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marshal/writer.hpp"
#include "platform/platform.hpp"
#include "settings/apply.hpp"
#include "settings_fixtures.hpp"
#include "support/account_roads.hpp"
#include "support/marshal_values.hpp"

namespace qpf::settings {
namespace {

using qpf::testing::ReadRoad;
using testing::read_bytes;
using testing::stream_of;
using testing::TempDir;
using testing::tree_from;
using testing::write_account;
using testing::write_bytes;

// With .dat, .DAT or no extension the name ends in .dat before the suffix, so core_user_123,
// core_user_123.DAT and core_user_123.dat share one backup name. A dot at the start begins no
// extension: .dat is a whole name and becomes .dat.dat.
TEST(BackupPathFor, ReplacesTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"core_user_123.dat", "core_user_123.dat.before-probe-formations"},
      {"core_user_123.DAT", "core_user_123.dat.before-probe-formations"},
      {"core_user_123", "core_user_123.dat.before-probe-formations"},
      {"core_user_1.old.dat", "core_user_1.old.dat.before-probe-formations"},
      {".dat", ".dat.dat.before-probe-formations"},
      {"trailing.", "trailing.dat.before-probe-formations"},
  };
  const platform::Path folder = platform::path_from_utf8("settings_Default");
  for (const auto& [name, backup] : cases) {
    EXPECT_EQ(backup_path_for(folder / name), folder / backup) << name;
    EXPECT_EQ(backup_path_for(platform::Path(name)), platform::Path(backup)) << name;
  }
}

TEST(BackupPathFor, KeepsTheTextBeforeTheFileName) {
  // Windows separates with "\\" as well as "/" and begins a path with a drive;
  // elsewhere both are characters of a name.
  constexpr bool kWindows = platform::Path::preferred_separator == '\\';
  struct Case {
    const char* account;
    const char* backup;
    const char* backup_on_windows;  // when it differs
  };
  // A path ending in a slash has an empty file name, hence core_user_5.dat/.dat before the suffix.
  // In s.d\core_user_7 Windows sees a folder and a name; elsewhere it is one name whose last dot
  // is in s.d, so all after that dot is replaced. Z:.dat is likewise a drive and the name .dat on
  // Windows, but the stem Z: with an extension elsewhere.
  const Case cases[] = {
      {".//core_user_5.dat", ".//core_user_5.dat.before-probe-formations", nullptr},
      {"Z:/games/s/core_user_5.dat", "Z:/games/s/core_user_5.dat.before-probe-formations", nullptr},
      {"/games//./s/../s/core_user_5.DAT",
       "/games//./s/../s/core_user_5.dat.before-probe-formations", nullptr},
      {"a.b/core_user_1", "a.b/core_user_1.dat.before-probe-formations", nullptr},
      {"a.b/.dat", "a.b/.dat.dat.before-probe-formations", nullptr},
      {"core_user_5.dat/", "core_user_5.dat/.dat.before-probe-formations", nullptr},
      {"\xC3\x9C.d/core_user_1.old.dat", "\xC3\x9C.d/core_user_1.old.dat.before-probe-formations",
       nullptr},
      {"Z:/games/s\\core_user_5.dat", "Z:/games/s\\core_user_5.dat.before-probe-formations",
       nullptr},
      {"s.d\\core_user_7", "s.dat.before-probe-formations",
       "s.d\\core_user_7.dat.before-probe-formations"},
      {"s.d\\", "s.dat.before-probe-formations", "s.d\\.dat.before-probe-formations"},
      {"Z:.dat", "Z:.dat.before-probe-formations", "Z:.dat.dat.before-probe-formations"},
      // Windows reaches core_user_1.dat by these names: the backup is its.
      {"s/core_user_1.dat.", "s/core_user_1.dat.dat.before-probe-formations",
       "s/core_user_1.dat.before-probe-formations"},
      {"s/core_user_1.dat .", "s/core_user_1.dat .dat.before-probe-formations",
       "s/core_user_1.dat.before-probe-formations"},
  };
  for (const Case& c : cases) {
    const char* expected = kWindows && c.backup_on_windows ? c.backup_on_windows : c.backup;
    // Compared as text, because path equality goes by elements and would take .//a and ./a for the
    // same.
    EXPECT_EQ(platform::display(backup_path_for(platform::path_from_utf8(c.account))), expected)
        << c.account;
  }
}

// A file that cannot be read and one that cannot be decoded differ in the first word of the error,
// read or decode, with the path after it. An empty file counts as a stream that ends too soon, not
// as one without a signature.
TEST(LoadAccount, Failures) {
  TempDir dir;
  const platform::Path missing = dir / "core_user_1.dat";
  const platform::Path empty = dir / "empty.dat";
  const platform::Path unsigned_stream = dir / "bad.dat";
  write_bytes(empty, "");
  write_bytes(unsigned_stream, "\x01\x02\x03");

  auto read = load_account(missing);
  ASSERT_FALSE(read);
  const std::string prefix = "read " + platform::display(missing) + ": ";
  EXPECT_EQ(read.error().substr(0, prefix.size()), prefix);
  // The system's own file-not-found error: code 2 on both systems.
  EXPECT_TRUE(read.error().ends_with(" (os error 2)")) << read.error();

  const std::vector<std::pair<platform::Path, std::string>> decode_cases = {
      {empty, "unexpected end of stream"},
      {unsigned_stream, "invalid marshal stream: missing marshal signature"},
  };
  for (const auto& [path, detail] : decode_cases) {
    auto loaded = load_account(path);
    ASSERT_FALSE(loaded) << detail;
    EXPECT_EQ(loaded.error(), "decode " + platform::display(path) + ": " + detail);
  }
}

TEST(LoadAccount, RefusesKeysNestedTooDeeplyToRender) {
  // Forty levels of Dict keys that are Tuples holding the Dict below: a few
  // hundred bytes whose key texts would double at every level.
  marshal::MarshalValue value = marshal::Int{1};
  // Each pass moves the value so far into a one-item tuple and makes that the single key of a new
  // dict. A text that doubles 40 times grows 2^40 times, over a trillion.
  for (int i = 0; i < 40; ++i) {
    marshal::Dict dict;
    dict.pairs.push_back({marshal::Tuple{{std::move(value)}}, marshal::Int{1}});
    value = std::move(dict);
  }
  TempDir dir;
  const platform::Path path = dir / "core_user_1.dat";
  // The writer accepts this value, 40 dicts and 40 tuples deep, so the refusal below comes from
  // loading.
  write_bytes(path, *marshal::encode_marshal(value, {}));
  auto loaded = load_account(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "decode " + platform::display(path) +
                                ": invalid marshal stream: dictionary keys nest too deeply to be "
                                "rendered");
}

TEST(LoadAccount, TreeAndChecksumFlag) {
  TempDir dir;
  const JsonValue tree = tree_from(R"({"bytes:ui": {"utf8:x": [1, 2.5, "long:3"]}})");
  for (const bool checksum : {false, true}) {
    const platform::Path path = write_account(dir, "core_user_1.dat", tree, checksum);
    auto loaded = load_account(path);
    ASSERT_TRUE(loaded) << loaded.error();
    // The flag has to come from the stream itself, since a save goes by it to keep the file's
    // checksum setting.
    EXPECT_EQ(loaded->had_checksum, checksum);
    EXPECT_EQ(loaded->tree.dump(), tree.dump());
  }
  // Loading does not look at the shape: a list at the top loads as an array.
  const platform::Path list = write_account(dir, "list.dat", tree_from("[1, null]"));
  auto loaded = load_account(list);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->tree.dump(), "[1,null]");
}

// A file loaded from the mapped form is saved in the sequential one, so its bytes change even
// without an edit. What must hold is the checksum setting and the tree, which the second load
// confirms.
TEST(SaveAccount, WritesTheSequentialFormWithTheLoadedChecksum) {
  TempDir dir;
  const JsonValue tree =
      tree_from(R"({"bytes:ui": {"bytes:a": {"tuple": [-0.5, "bytes:b64:/wA="]}}, "none": null})");
  for (const bool checksum : {false, true}) {
    // Written first in the mapped form (7E), as the game may store it.
    const platform::Path path = dir / "core_user_7.dat";
    write_bytes(path, stream_of(tree, checksum, 0));
    ASSERT_EQ(read_bytes(path).substr(0, 1), "\x7E");
    auto loaded = load_account(path);
    ASSERT_TRUE(loaded) << loaded.error();

    ASSERT_TRUE(qpf::testing::save_account_to(path, *loaded));
    const std::string saved = read_bytes(path);
    EXPECT_EQ(saved.substr(0, 2), std::string("\x7D\x01", 2));
    EXPECT_EQ(saved, stream_of(tree, checksum, 1));
    auto again = load_account(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->had_checksum, checksum);
    EXPECT_EQ(again->tree.dump(), loaded->tree.dump());
  }
}

// Two steps can fail before any writing: rebuilding marshal values from the tree, then encoding
// them. Each is made to fail here and the file must keep its old bytes, so it may not be opened
// for writing until both have succeeded.
TEST(SaveAccount, RefusesBeforeTouchingTheFile) {
  TempDir dir;
  const platform::Path path = write_account(dir, "core_user_1.dat", tree_from(R"({"int:1": 2})"));
  const std::string before = read_bytes(path);
  auto saved = qpf::testing::save_account_to(path, tree_from(R"({"plain": 1})"), false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "rebuild settings: invalid JSON encoding: string value/key without a recognized "
            "prefix: plain");
  EXPECT_EQ(read_bytes(path), before);

  // 1001 nested lists rebuild fine but are too deep for the writer.
  JsonValue deep = JsonValue::array();
  for (int i = 0; i < 1001; ++i) {
    JsonValue outer = JsonValue::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  saved = qpf::testing::save_account_to(path, deep, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "encode settings: maximum recursion depth reached");
  EXPECT_EQ(read_bytes(path), before);
}

TEST(SaveAccount, WriteFailureNamesTheAccount) {
  TempDir dir;
  const platform::Path path = dir / "no such folder" / "core_user_1.dat";
  auto saved = qpf::testing::save_account_to(path, tree_from("{}"), false);
  ASSERT_FALSE(saved);
  const std::string prefix = "write " + platform::display(path) + ": ";
  EXPECT_EQ(saved.error().substr(0, prefix.size()), prefix);
  // The save does not create the missing folder. That is error 2 on POSIX systems and 3 on
  // Windows, so the test asks just for the closing bracket of the system's error.
  EXPECT_TRUE(saved.error().ends_with(")")) << saved.error();
}

// An account has one backup, and a further call overwrites it with the file's present content. The
// second text is 29 bytes against 5, so a copy cut to the old backup's size would be noticed.
TEST(BackupAccount, CopiesAndReplacesTheEarlierBackup) {
  TempDir dir;
  const platform::Path account = dir / "core_user_5.dat";
  write_bytes(account, "first");
  auto backup = backup_account(account);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(*backup, dir / "core_user_5.dat.before-probe-formations");
  EXPECT_EQ(read_bytes(*backup), "first");

  write_bytes(account, "second, longer than the first");
  backup = backup_account(account);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(read_bytes(*backup), "second, longer than the first");
  EXPECT_EQ(read_bytes(account), "second, longer than the first");
}

TEST(BackupAccount, FailureNamesTheAccountFile) {
  TempDir dir;
  auto missing = backup_account(dir / "core_user_6.dat");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("backup " + platform::display(dir / "core_user_6.dat")))
      << missing.error();

  const platform::Path account = dir / "core_user_5.dat";
  write_bytes(account, "current");
  const platform::Path backup = backup_path_for(account);
  write_bytes(backup, "older");
  // By default permissions() replaces the bits, so write is gone for owner, group and others. A
  // superuser on POSIX could still write, so the refusal has to come from looking at the bits, not
  // from a failed write.
  std::filesystem::permissions(backup, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  // Protected by its owner: left as it is, for every user, and named.
  auto result = backup_account(account);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "backup " + platform::display(account) + ": the backup file " +
                                platform::display(backup) + " is read-only");
  EXPECT_EQ(read_bytes(backup), "older");
  EXPECT_EQ(read_bytes(account), "current");
}

// If the copy took over the read-only state, the next run would refuse to replace its own backup,
// by the rule in the test above. The backup therefore has to be writable while the account stays
// protected.
TEST(BackupAccount, TheBackupOfAReadOnlyFileIsWritable) {
  TempDir dir;
  const platform::Path account = dir / "core_user_5.dat";
  write_bytes(account, "protected");
  std::filesystem::permissions(account, std::filesystem::perms::owner_read);
  auto backup = backup_account(account);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(read_bytes(*backup), "protected");
  const auto owner_may_write = [](const platform::Path& path) {
    return (std::filesystem::status(path).permissions() & std::filesystem::perms::owner_write) !=
           std::filesystem::perms::none;
  };
  EXPECT_TRUE(owner_may_write(*backup));
  EXPECT_FALSE(owner_may_write(account));
  // So that a later run can replace it.
  std::filesystem::permissions(account, std::filesystem::perms::owner_all);
  // Writing the account needs the permissions restored above; replacing the backup must need no
  // such help.
  write_bytes(account, "later");
  backup = backup_account(account);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(read_bytes(*backup), "later");
}

// A file name in which each byte FF stands for a character that is not
// Unicode: itself on POSIX, a lone surrogate on Windows.
platform::Path name_with_non_unicode(std::string_view name) {
  using Char = platform::Path::value_type;
  // FF occurs nowhere in UTF-8, and D800 is half of a surrogate pair. The size of Char picks
  // between them: one byte on POSIX, two on Windows. Other characters are widened one by one, so
  // the rest of the name must be ASCII.
  constexpr unsigned kNotUnicode = sizeof(Char) == 1 ? 0xFF : 0xD800;
  platform::Path::string_type native;
  for (const char c : name) {
    native.push_back(c == '\xff' ? static_cast<Char>(kNotUnicode) : static_cast<Char>(c));
  }
  return platform::Path(native);
}

// No id and an empty id are different answers: core_user_.dat gives an empty string, a name
// without the exact prefix gives nullopt. The prefix is matched with case, and a stem that is not
// Unicode has no id rather than a damaged one.
TEST(AccountId, TakesTheStemAfterCoreUser) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"core_user_12345678.dat", "12345678"},
      {"core_user_.dat", ""},
      {"core_user_abc.dat", "abc"},
      {"core_user_1.old.dat", "1.old"},  // only the last extension goes
      {"core_user_7", "7"},              // no extension: the whole name
      {"core_user_7.", "7"},
      {".core_user_7", std::nullopt},  // the only dot is the first character: taken whole
      {"..", std::nullopt},
      {"core_user.dat", std::nullopt},  // stem shorter than the prefix
      {"Core_user_1.dat", std::nullopt},
      {"settings.dat", std::nullopt},
      {"core_user_1\xff.dat", std::nullopt},  // the stem is not Unicode
      {"core_user_\xff", std::nullopt},
      {"core_user_9.\xff", "9"},  // an extension that is not Unicode goes unseen
  };
  const platform::Path folder = platform::path_from_utf8("settings_Default");
  for (const auto& c : cases) {
    const platform::Path name = name_with_non_unicode(c.name);
    EXPECT_EQ(account_id(name), c.id) << c.name;
    EXPECT_EQ(account_id(folder / name), c.id) << c.name;
  }
}

// Which files are rendered by their ui section alone, and that the save of
// an edit is the same either way, byte for byte, corners included.
TEST(LoadAccount, UiSectionAloneWhereTheRestWritesBackUnchanged) {
  using marshal::Bytes;
  using marshal::Dict;
  using marshal::Float;
  using marshal::Int;
  using marshal::MarshalValue;
  using marshal::Reduce;
  using marshal::Tuple;
  const MarshalValue ui =
      Dict{{{Bytes{"probescanning.selectedFormationID"}, Tuple{{Int{0}, Int{4}}}}}};
  // The state is present and holds None, which is not the same as a record with no state; it is
  // one of the corners that the roads must write alike.
  Reduce none_state;
  none_state.state.emplace(MarshalValue(marshal::None{}));
  // A record's dict items are pairs of values: a key may come twice.
  Reduce repeated_items = none_state;
  repeated_items.dict_items = {{Int{1}, Int{2}}, {Int{1}, Int{3}}};
  // Here the repeated key sits in a dict inside an item's value. That dict falls under the rule
  // for dicts, unlike the item pairs themselves.
  Reduce clash_in_items = none_state;
  clash_in_items.dict_items = {{Int{1}, Dict{{{Int{1}, Int{2}}, {Int{1}, Int{3}}}}}};
  // All exponent bits set and a nonzero fraction make a NaN, and bit_cast keeps its payload
  // exactly. Negating it flips the sign bit, which gives two keys with different bits that are
  // expected to share one name.
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0xFFF0000000000001});
  struct Case {
    const char* label;
    MarshalValue root;
    bool ui_alone;
  };
  // The ui section may stand alone when the root is a dict, ui, if there, is a single dict, and no
  // dict outside it has a compound key or two keys of one name. Inside ui a compound key does no
  // harm, as that section is rendered anyway. Bytes and text, or a long and an int, carry
  // different prefixes, so equal spellings do not clash.
  const std::vector<Case> cases = {
      {"ui and other sections", Dict{{{Bytes{"ui"}, ui}, {Bytes{"x"}, Int{1}}}}, true},
      {"no ui section", Dict{{{Bytes{"x"}, Int{1}}}}, true},
      {"corners outside ui",
       Dict{
           {{Float{payload_nan}, Float{payload_nan}}, {Bytes{"r"}, none_state}, {Bytes{"ui"}, ui}}},
       true},
      {"compound key inside ui", Dict{{{Bytes{"ui"}, Dict{{{Tuple{{Int{1}}}, Int{2}}}}}}}, true},
      {"root a list", marshal::List{{Int{1}}}, false},
      {"ui not a dict", Dict{{{Bytes{"ui"}, Int{5}}}}, false},
      {"compound key outside ui", Dict{{{Tuple{{Int{1}}}, Int{2}}, {Bytes{"ui"}, ui}}}, false},
      {"repeated key outside ui",
       Dict{{{Bytes{"a"}, Int{1}}, {Bytes{"ui"}, ui}, {Bytes{"a"}, Int{2}}}}, false},
      {"keys of one name outside ui",
       Dict{{{Float{payload_nan}, Int{1}}, {Bytes{"ui"}, ui}, {Float{-payload_nan}, Int{2}}}},
       false},
      {"repeated ui", Dict{{{Bytes{"ui"}, ui}, {Bytes{"ui"}, ui}}}, false},
      {"bytes and text of one spelling", Dict{{{Bytes{"a"}, Int{1}}, {marshal::Utf8{"a"}, Int{2}}}},
       true},
      {"a long and an int of one value",
       Dict{{{marshal::Long{marshal::BigInt(1)}, Int{1}}, {Int{1}, Int{2}}}}, true},
      {"repeated key in a record's dict items", Dict{{{Bytes{"r"}, repeated_items}}}, true},
      {"repeated key inside a record's dict items", Dict{{{Bytes{"r"}, clash_in_items}}}, false},
      {"repeated key deep outside ui",
       Dict{{{Bytes{"s"}, marshal::List{{Dict{{{Int{3}, Int{1}}, {Int{3}, Int{2}}}}}}},
             {Bytes{"ui"}, ui}}},
       false},
  };
  const std::vector<package::Formation> package = {{4, "New", {{1.0, 2.0, 3.0, 4.0}}}};
  for (const Case& c : cases) {
    for (const bool checksum : {false, true}) {
      const std::string stream =
          *marshal::encode_marshal(c.root, {.checksum = checksum, .sequential_flag = 1});
      // Filled in the order of the roads: 0 and 1 are the ui section roads, 2 is the whole tree,
      // which serves as the reference.
      std::vector<std::string> saved;
      for (const ReadRoad scope :
           {ReadRoad::kUiSection, ReadRoad::kUiSectionByTree, ReadRoad::kWholeTree}) {
        auto loaded = qpf::testing::decode_by("core_user_1.dat", stream, scope);
        ASSERT_TRUE(loaded) << c.label << ": " << loaded.error();
        // The ui section is a request: where the root does not allow it, loading falls back to the
        // whole tree.
        const bool alone = scope != ReadRoad::kWholeTree && c.ui_alone;
        EXPECT_EQ(!std::holds_alternative<WholeTree>(loaded->shape), alone) << c.label;
        // The edit changes loaded->tree in place, so it has to come before encode_account, which
        // reads the same object.
        auto edited = edit_formations(loaded->tree, package, false, 7);
        auto bytes = encode_account(*loaded);
        // A failed edit or encoding is kept as its error text, so the roads must agree on failures
        // as well as on bytes.
        saved.push_back(!edited ? edited.error() : bytes ? *bytes : bytes.error());
      }
      EXPECT_EQ(saved[0], saved[2]) << c.label;
      EXPECT_EQ(saved[1], saved[2]) << c.label;
    }
  }
}

}  // namespace
}  // namespace qpf::settings
