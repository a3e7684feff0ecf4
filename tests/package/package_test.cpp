/*
 * Checks the embedded package against fixed expectations, and the reading and writing of package
 * files against exact results. Each file test makes its own temporary folder, puts there what it
 * needs, and compares either the package that comes back or the whole error string, so the wording
 * of errors is fixed here too. Where the operating system supplies the error, the expected text is
 * obtained by making the same platform call directly.
 */
#include "package/package.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/sha256.hpp"
#include "support/temp_dir.hpp"

namespace qpf::package {
namespace {

using qpf::testing::read_bytes;
using qpf::testing::TempDir;
using qpf::testing::write_bytes;

// The version goes in unquoted, so a caller can pass forms such as 1.0 or -1. The format is not
// escaped and must not contain quotes or backslashes. The spacing matters: with the 21-letter
// format name the version starts at column 48, which the error texts below quote.
std::string package_text(std::string_view format, std::string_view version) {
  return "{\"format\": \"" + std::string(format) + "\", \"version\": " + std::string(version) +
         ", \"formations\": []}";
}

TEST(EmbeddedPackage, IsTheDefaultPackageInItsExactForm) {
  const std::string_view text = embedded_package_text();
  EXPECT_EQ(text.size(), 9101u);
  EXPECT_EQ(qpf::testing::sha256_hex(text),
            "dedff77affc741a718242efbcaf6c1531a8d5f9458cbde7ddaa9af1be5cdb450");
  EXPECT_EQ(text.back(), '}');

  const auto package = load_embedded_package();
  ASSERT_TRUE(package) << package.error();
  // Loading and writing back must give the same bytes, so the embedded text has to be in the very
  // form package_to_text produces, with no newline after the last brace.
  EXPECT_EQ(package_to_text(*package), text);

  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {2, "Starburst 5000"}, {3, "Starburst 1200"}, {4, "Starburst 680"}, {5, "Starburst 550"},
      {6, "Starburst 360"},  {7, "Starburst 260"},  {9, "Combat"},        {10, "DRIFT"}};
  std::vector<std::pair<std::int64_t, std::string>> found;
  for (const Formation& formation : package->formations) {
    found.emplace_back(formation.id, formation.name);
    EXPECT_EQ(formation.probes.size(), 8u) << formation.name;
  }
  EXPECT_EQ(found, expected);
  // The indexes are positions, not ids: 6 is the seventh formation, "Combat", whose id is 9. The
  // numbers are whole and below 2^53, so a double holds them exactly and plain equality works.
  EXPECT_EQ(package->formations[6].probes[3],
            (Probe{3314812672.0, -42590188.0, -6784.0, 74798935350.0}));
}

TEST(ReadPackageFile, ReadsASupportedPackage) {
  TempDir dir;
  write_bytes(dir / "p.json", package_text("vorn-probe-formations", "1"));
  const auto package = read_package_file(dir / "p.json");
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(*package, (Package{"vorn-probe-formations", 1, {}}));
}

TEST(ReadPackageFile, ReportsEachKindOfFailureWithItsOwnText) {
  struct Case {
    const char* what;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"version 2", package_text("vorn-probe-formations", "2"), "unsupported formation package"},
      {"format in other letter case", package_text("Vorn-Probe-Formations", "1"),
       "unsupported formation package"},
      {"format with a trailing space", package_text("vorn-probe-formations ", "1"),
       "unsupported formation package"},
      {"version 1.0", package_text("vorn-probe-formations", "1.0"),
       "package: line 1, column 48: \"version\" must be an integer from 0 to 4294967295, found "
       "1.0"},
      {"version -1", package_text("vorn-probe-formations", "-1"),
       "package: line 1, column 48: \"version\" must be an integer from 0 to 4294967295, found "
       "-1"},
      {"byte-order mark", "\xEF\xBB\xBF" + package_text("vorn-probe-formations", "1"),
       "package: line 1, column 1: a byte-order mark is not allowed"},
      {"number beyond the double range",
       "{\"format\": \"vorn-probe-formations\", \"version\": 1,\n \"formations\": [[1, \"n\", "
       "[[0, 1e400, 0, 0]]]]}",
       "package: line 2, column 31: number overflow parsing '1e400'"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_bytes(dir / "p.json", c.content);
    const auto package = read_package_file(dir / "p.json");
    // An accepted package has no error to compare, so the row is reported and skipped while the
    // others still run.
    if (package) {
      ADD_FAILURE() << "accepted: " << c.what;
      continue;
    }
    EXPECT_EQ(package.error(), c.error) << c.what;
  }
}

TEST(ReadPackageFile, GivesTheSystemsTextAloneWhenTheFileCannotBeRead) {
  TempDir dir;
  const platform::Path missing = dir / "missing.json";
  const auto package = read_package_file(missing);
  ASSERT_FALSE(package);
  const auto direct = platform::read_file(missing);
  ASSERT_FALSE(direct);
  // Full equality rules out any prefix such as "package: ", and taking the text from a direct read
  // keeps system-specific wording out of the test.
  EXPECT_EQ(package.error(), direct.error().text());
  EXPECT_NE(package.error().find("(os error "), std::string::npos) << package.error();
}

TEST(WritePackageFile, WritesTheTextFormAndTruncatesWhatWasThere) {
  TempDir dir;
  const platform::Path path = dir / "out.json";
  // These 20000 bytes are far longer than the new text, so any left behind would show in the
  // comparison of raw bytes below.
  write_bytes(path, std::string(20000, 'x'));
  // The quote and the newline in the name have to be escaped in the file and restored on reading.
  const Package package{"vorn-probe-formations", 1, {Formation{3, "q\"\n", {Probe{5, 0, 0, 1}}}}};
  ASSERT_TRUE(write_package_file(path, package));
  EXPECT_EQ(read_bytes(path), package_to_text(package));
  const auto again = read_package_file(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, package);
}

TEST(WritePackageFile, GivesTheSystemsTextAloneWhenTheFileCannotBeWritten) {
  TempDir dir;
  // A folder stands where the file should go.
  const auto written = write_package_file(dir.path(), Package{});
  ASSERT_FALSE(written);
  // The same folder is used as the target, so both calls meet the same system error.
  const auto direct = platform::write_file(dir.path(), "x");
  ASSERT_FALSE(direct);
  EXPECT_EQ(written.error(), direct.error().text());
}

}  // namespace
}  // namespace qpf::package
