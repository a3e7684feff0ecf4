/*
 * Runs the command handlers in-process on files in temporary folders and checks the returned
 * result, the error text and the bytes left on disk. Most tests copy the example settings folder,
 * call a handler with UTF-8 paths, then read the files back through the settings and package code.
 * Each test has its own folder, so none depends on another having run. Failures matter as much as
 * successes here: several tests compare an account file's bytes before and after a refused
 * command.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package/package.hpp"
#include "platform/platform.hpp"
#include "settings/account_file.hpp"
#include "settings/backups.hpp"
#include "settings/formations.hpp"
#include "support/temp_dir.hpp"

// The handlers print their normal lines to standard output; the exact lines
// are checked on the real binary (tests/e2e). Here: outcomes, error texts and
// what ends up in the files.

namespace qpf::app {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The pristine originals. Tests change only copies, and compare backups with these files byte for
// byte.
const fs::path kExamples = fs::path(QPF_SOURCE_DIR) / "examples" / "settings_Default";
// The tests rely on what these examples contain: this one has three formations, one of them named
// "Combat", and kCopied has none. Changing the example files means changing the expected names and
// counts below.
constexpr const char* kFirst = "core_user_12345678.dat";
constexpr const char* kSecond = "core_user_87654321.dat";
constexpr const char* kCopied = "core_user_abc.dat";

// A fresh copy of the example settings folder.
fs::path copy_examples(const TempDir& dir) {
  // Without the recursive option this copies the files directly in the folder but not the contents
  // of subfolders. A failed copy throws, which fails the test.
  const auto folder = dir / "settings_Default";
  fs::copy(kExamples, folder);
  return folder;
}

// Expected error texts are built with this same conversion, so they spell a path just as the
// operand did.
std::string utf8(const fs::path& path) { return *platform::to_utf8(path); }

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. A failed load is recorded and gives an empty list, so the calling test carries on.
std::vector<package::Formation> formations_of(const fs::path& account) {
  auto loaded = settings::load_account(account);
  EXPECT_TRUE(loaded) << loaded.error();
  return loaded ? settings::read_custom_formations(loaded->tree)
                : std::vector<package::Formation>{};
}

std::vector<std::string> names(const std::vector<package::Formation>& formations) {
  std::vector<std::string> out;
  for (const auto& f : formations) out.push_back(f.name);
  return out;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned. An empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(ReadCommands, ReportLoadFailuresWithThePath) {
  TempDir dir;
  // An empty file can be opened, so it fails at decoding; the file that is never created fails
  // earlier, at reading. The expected prefixes differ accordingly.
  write_bytes(dir / "core_user_1.dat", "");
  // Content that is present but lacks the marshal signature, so that the failure is not the end of
  // the stream.
  write_bytes(dir / "core_user_2.dat", "PK\x03\x04");
  const std::string empty = utf8(dir / "core_user_1.dat");
  const std::string foreign = utf8(dir / "core_user_2.dat");
  const std::string missing = utf8(dir / "core_user_3.dat");

  struct Case {
    std::string label;
    Result<void> result;
    std::string prefix;
  };
  // The handlers run while this table is being filled, so the files above must be written first.
  const std::vector<Case> cases = {
      {"list, missing file", run_list({missing}), "read " + missing + ": "},
      {"list, empty file", run_list({empty}), "decode " + empty + ": unexpected end of stream"},
      {"list, wrong signature", run_list({foreign}),
       "decode " + foreign + ": invalid marshal stream: missing marshal signature"},
      {"export, missing file", run_export({missing, utf8(dir / "p.json")}),
       "read " + missing + ": "},
  };
  for (const auto& c : cases) {
    // Stops the test on an unexpected success, as the next line needs an error to look at.
    ASSERT_FALSE(c.result) << c.label;
    EXPECT_TRUE(starts_with(c.result.error(), c.prefix)) << c.label << ": " << c.result.error();
  }
  EXPECT_FALSE(fs::exists(dir / "p.json")) << "export wrote although the load failed";
}

TEST(Accounts, StopsAtTheFirstFileThatDoesNotLoad) {
  TempDir dir;
  const auto folder = copy_examples(dir);
  // In text order '1' < '5' < '8' puts core_user_5 after core_user_12345678; by numeric value it
  // would come first.
  write_bytes(folder / "core_user_5.dat", "");  // sorts between the two numbered ones
  const auto result = run_accounts({utf8(folder)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "decode " + utf8(folder / "core_user_5.dat") + ": unexpected end of stream");
}

TEST(Accounts, FolderErrors) {
  TempDir dir;
  // Listing accepts a folder without account files, whereas run_install reports one as an error.
  EXPECT_TRUE(run_accounts({utf8(dir.path())})) << "an empty folder is no error";
  const auto missing = run_accounts({utf8(dir / "nowhere")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(starts_with(missing.error(), "settings directory: ")) << missing.error();
}

TEST(Export, WritesTheAccountsFormationsAsAPackage) {
  TempDir dir;
  const auto folder = copy_examples(dir);
  const auto account = folder / kFirst;
  const std::string before = read_bytes(account);

  ASSERT_TRUE(run_export({utf8(account), utf8(dir / "p.json")}));
  auto exported = package::read_package_file(dir / "p.json");
  ASSERT_TRUE(exported) << exported.error();
  // Compares the package with what the settings code reads from the same account. The literal
  // names below are needed as well, since two empty lists would also be equal.
  EXPECT_EQ(exported->formations, formations_of(account));
  EXPECT_EQ(names(exported->formations),
            (std::vector<std::string>{"Wide sweep", "Pinpoint", "Combat"}));
  EXPECT_EQ(read_bytes(account), before) << "export changed the account file";

  // An account without formations gives a package with an empty list.
  ASSERT_TRUE(run_export({utf8(folder / kCopied), utf8(dir / "none.json")}));
  // The whole text is compared, so the indentation and the absence of a final newline are fixed
  // too.
  EXPECT_EQ(read_bytes(dir / "none.json"),
            "{\n  \"format\": \"vorn-probe-formations\",\n  \"version\": 1,\n"
            "  \"formations\": []\n}");
}

TEST(Export, ReportsAFailedWrite) {
  TempDir dir;
  const auto folder = copy_examples(dir);
  // The folder "no" is never created, so the output file cannot be either.
  const auto result = run_export({utf8(folder / kFirst), utf8(dir / "no" / "p.json")});
  ASSERT_FALSE(result);
  EXPECT_FALSE(starts_with(result.error(), "write ")) << "the OS text comes alone";
  // Only the start of this part is checked, because the number after it depends on the platform.
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
}

TEST(Export, RefusesToWriteOverTheAccountFileItReads) {
  TempDir dir;
  const auto folder = copy_examples(dir);
  const auto account = folder / kFirst;
  const std::string before = read_bytes(account);
  // The same file under another spelling of its path.
  const auto other_spelling = folder / ".." / "settings_Default" / kFirst;
  const auto result = run_export({utf8(account), utf8(other_spelling)});
  ASSERT_FALSE(result);
  EXPECT_TRUE(starts_with(result.error(), "export ")) << result.error();
  EXPECT_EQ(read_bytes(account), before);
}

TEST(EditCommands, PackageFailuresTouchNoTarget) {
  TempDir dir;
  const auto folder = copy_examples(dir);
  const auto account = folder / kFirst;
  const std::string before = read_bytes(account);
  write_bytes(dir / "syntax.json", "{\"format\": ");
  write_bytes(dir / "unsupported.json",
              "{\"format\": \"vorn-probe-formations\", \"version\": 2, \"formations\": []}");
  write_bytes(dir / "wrong-type.json",
              "{\"format\": \"vorn-probe-formations\", \"version\": \"1\", \"formations\": []}");

  struct Case {
    const char* package;
    const char* prefix;
  };
  // missing.json is never written. Its empty prefix accepts any wording, so for that case only the
  // failure and the untouched files count.
  const Case cases[] = {
      {"syntax.json", "package: "},
      {"wrong-type.json", "package: "},
      {"unsupported.json", "unsupported formation package"},
      {"missing.json", ""},
  };
  // All eight runs, four packages with two commands, share one account file. `before` stays valid
  // throughout because none of them may change it.
  for (const bool replace : {false, true}) {
    for (const auto& c : cases) {
      const Operands operands{utf8(dir / c.package), utf8(account)};
      const auto result = replace ? run_replace(operands) : run_apply(operands);
      ASSERT_FALSE(result) << c.package;
      EXPECT_TRUE(starts_with(result.error(), c.prefix)) << c.package << ": " << result.error();
      EXPECT_EQ(read_bytes(account), before) << c.package;
      // Looks for a backup as well, since a run that had started on the target could leave one
      // while the account's bytes were still the same.
      EXPECT_FALSE(fs::exists(settings::backup_path_for(account))) << c.package;
    }
  }
}

TEST(EditCommands, ApplyAddsAndReplaceSwapsTheFormations) {
  TempDir dir;
  const auto folder = copy_examples(dir);
  write_bytes(dir / "p.json", package::embedded_package_text());
  const auto first = folder / kFirst;
  const auto second = folder / kSecond;

  ASSERT_TRUE(run_apply({utf8(dir / "p.json"), utf8(first)}));
  // "Combat" is taken already, so seven of the eight are added: ten in all.
  EXPECT_EQ(formations_of(first).size(), 10u);
  // The account itself has been rewritten by now, so its backup is compared with the untouched
  // example.
  EXPECT_EQ(read_bytes(settings::backup_path_for(first)), read_bytes(kExamples / kFirst));

  ASSERT_TRUE(run_replace({utf8(dir / "p.json"), utf8(second)}));
  EXPECT_EQ(formations_of(second), package::load_embedded_package()->formations);
}

// Targets are handled in order and nothing is rolled back: the earlier file keeps its new
// formations and its backup when a later one cannot be read.
TEST(EditCommands, ASecondTargetThatFailsLeavesTheFirstWritten) {
  TempDir dir;
  const auto folder = copy_examples(dir);
  write_bytes(dir / "p.json", package::embedded_package_text());
  const auto first = folder / kSecond;
  const auto missing = folder / "core_user_404.dat";

  // The missing file has to come last; placed first, it would end the run before the other target
  // was written.
  const auto result = run_replace({utf8(dir / "p.json"), utf8(first), utf8(missing)});
  ASSERT_FALSE(result);
  EXPECT_TRUE(starts_with(result.error(), "read " + utf8(missing) + ": ")) << result.error();
  EXPECT_EQ(formations_of(first).size(), 8u);
  EXPECT_TRUE(fs::exists(settings::backup_path_for(first)));
  // Opening a target for editing must not create it.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(Install, ReplacesTheFormationsOfEveryAccountFileOfTheFolder) {
  TempDir dir;
  const auto folder = copy_examples(dir);
  // A bystander in the same folder, which must come through with its content unchanged.
  write_bytes(folder / "notes.txt", "not an account file");
  ASSERT_TRUE(run_install(folder));
  const auto embedded = package::load_embedded_package()->formations;
  // kCopied is included because its name has letters where the others have a number, and it still
  // counts as an account file.
  for (const char* name : {kFirst, kSecond, kCopied}) {
    EXPECT_EQ(formations_of(folder / name), embedded) << name;
    EXPECT_EQ(read_bytes(settings::backup_path_for(folder / name)), read_bytes(kExamples / name))
        << name;
  }
  EXPECT_EQ(read_bytes(folder / "notes.txt"), "not an account file");
}

TEST(Install, FolderWithoutAccountFiles) {
  TempDir dir;
  // The name begins like an account file but carries the backup extension. If it were taken for an
  // account, its empty content would give a different error from the one expected below.
  write_bytes(dir / "core_user_1.dat.before-probe-formations", "");
  const auto empty = run_install(dir.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No QEL core_user account files were found. Searched " +
                               utf8(dir.path()) +
                               " and every folder below it, including hidden folders.");

  // A folder that does not exist gets its own error, distinct from that of a folder searched
  // without a find.
  const auto missing = run_install(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(starts_with(missing.error(), "settings directory: ")) << missing.error();
}

}  // namespace
}  // namespace qpf::app
