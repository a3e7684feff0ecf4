/*
 * Compares two ways of reading a package, a scanner that may decline a text and the full reader
 * behind it, and fails where they disagree. The first test runs a table of hand-written texts,
 * built mostly by splicing one odd piece into a valid package, and also pins which of them the
 * scanner takes itself. The second starts from one written package and the corpus files and makes
 * single-byte changes to the short ones, checking agreement alone. In both, an empty string from
 * reader_paths_disagree counts as agreement.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/package.hpp"
#include "package/reader.hpp"
#include "package/reader_paths.hpp"

namespace qpf::package {
namespace {

// The arguments are pasted in as raw JSON text, neither quoted nor checked, so a string value must
// bring its own quotes and a broken piece reaches the readers as it stands. The probe text lands
// between the brackets of the list: "" gives a formation without probes, and "[1,2,3,4]," leaves a
// trailing comma in the list.
std::string package_with(std::string_view format, std::string_view version, std::string_view id,
                         std::string_view name, std::string_view probe) {
  std::string text = R"({"format": )";
  text += format;
  text += R"(, "version": )";
  text += version;
  text += R"(, "formations": [{"id": )";
  text += id;
  text += R"(, "name": )";
  text += name;
  text += R"(, "probes": [)";
  text += probe;
  // Closes, in order, the probe list, the formation, the formation list and the package.
  text += "]}]}";
  return text;
}

// This helper and the ones below vary one piece and keep the rest valid, so a declined text can be
// put down to that piece.
std::string with_probe(std::string_view probe) {
  return package_with(R"("vorn-probe-formations")", "1", "2", R"("A")", probe);
}
std::string with_name(std::string_view name) {
  return package_with(R"("vorn-probe-formations")", "1", "2", name, "[1, 2, 3, 4]");
}
std::string with_id(std::string_view id) {
  return package_with(R"("vorn-probe-formations")", "1", id, R"("A")", "[1, 2, 3, 4]");
}
// The version is text rather than an integer so that spellings such as "-0", "1e0" or 4294967296,
// one above the 32-bit maximum, arrive unchanged.
std::string with_version(std::string_view version) {
  return package_with(R"("vorn-probe-formations")", version, "2", R"("A")", "[1, 2, 3, 4]");
}
// The value follows the four members a probe needs, under a key that is not one of them, so the
// probe is complete whatever the value holds.
std::string with_unknown(std::string_view value) {
  return with_probe(std::string(R"({"x": 1, "y": 2, "z": 3, "range": 4, "note": )") +
                    std::string(value) + "}");
}

TEST(PackageScanner, TakesTheCommonValidFormsAndLeavesEverythingElseToTheFullReader) {
  struct Case {
    const char* what;
    std::string text;
    bool taken;  // whether the scanner reads it itself
  };
  // Balanced brackets, 300 deep: well-formed JSON, so its row is about depth and not about syntax.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {"the object form", with_probe(R"({"x": 1.5, "y": -2.25, "z": 0.0, "range": 37399467675.0})"),
       true},
      {"an empty probe array", R"(["vorn-probe-formations", 1, [[7, "B", [[1, 2, 3, 4], []]]]])",
       false},
      {"the array forms, complete", R"(["vorn-probe-formations",1,[[7,"B",[[1,2,3,4]]]]])", true},
      {"members in another order",
       R"({"formations": [{"probes": [{"range": 4, "z": 3, "y": 2, "x": 1}], "name": "A",
           "id": 2}], "version": 1, "format": "vorn-probe-formations"})",
       true},
      {"no formations", R"({"format": "f", "version": 0, "formations": []})", true},
      {"no probes", package_with(R"("f")", "1", "2", R"("A")", ""), true},
      {"whitespace of every kind", " \t\r\n" + with_probe("[1,2,3,4]") + "\n\t \r", true},
      {"unknown members of every kind",
       with_unknown(R"({"a": [true, false, null, -0, 1e300, "s\"\\"], "b": {}, "c": []})"), true},
      {"an unknown member nested deep", with_unknown(deep), false},
      {"short escapes in a name", with_name(R"("\"\\\/\b\f\n\r\t")"), true},
      {"UTF-8 in a name", with_name("\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""), true},
      {"a \\u escape in a name", with_name(R"("\u00e9")"), false},
      {"a surrogate pair in a name", with_name(R"("\ud83d\ude00")"), false},
      {"an escaped key", with_probe(R"({"\u0078": 1, "y": 2, "z": 3, "range": 4})"), false},
      {"a key with a short escape",
       with_probe(R"({"x": 1, "y": 2, "z": 3, "range": 4, "r\nange": 5})"), true},
      {"negative zero coordinates", with_probe("[-0, -0.0, 0, -0e5]"), true},
      {"integer coordinates beyond 64 bits",
       with_probe("[18446744073709551615, 18446744073709551616, -9223372036854775808, "
                  "-9223372036854775809]"),
       true},
      {"long coordinates",
       with_probe("[0.30000000000000004, 1.7976931348623157e308, 4.9e-324, "
                  "123456789012345678901234567890]"),
       true},
      {"the id's extremes", with_id("-9223372036854775808"), true},
      {"the largest id", with_id("9223372036854775807"), true},
      {"id -0", with_id("-0"), true},
      {"the largest version", with_version("4294967295"), true},
      {"version -0", with_version("-0"), true},
      // Every fault below is the full reader's to report.
      {"empty", "", false},
      {"whitespace alone", " \n", false},
      {"a byte-order mark", "\xEF\xBB\xBF" + with_probe("[1,2,3,4]"), false},
      {"a NUL after the package", with_probe("[1,2,3,4]") + std::string(1, '\0'), false},
      {"a NUL in a name", with_name(std::string("\"A\0B\"", 5)), false},
      {"a control byte in a name", with_name("\"A\tB\""), false},
      {"invalid UTF-8 in a name", with_name("\"\xC0\xAF\""), false},
      {"a UTF-16 surrogate in UTF-8", with_name("\"\xED\xA0\x80\""), false},
      {"an unknown escape", with_name(R"("\x41")"), false},
      {"an unterminated string", with_name("\"A"), false},
      {"text after the package", with_probe("[1,2,3,4]") + " x", false},
      {"a second value", with_probe("[1,2,3,4]") + " {}", false},
      {"a trailing comma in a list", with_probe("[1,2,3,4],"), false},
      {"a trailing comma in a record", with_probe("[1,2,3,4,]"), false},
      {"a trailing comma in an unknown member", with_unknown("[1,]"), false},
      {"three values for a probe", with_probe("[1,2,3]"), false},
      {"five values for a probe", with_probe("[1,2,3,4,5]"), false},
      {"a missing member", with_probe(R"({"x": 1, "y": 2, "z": 3})"), false},
      {"a duplicate member", with_probe(R"({"x": 1, "y": 2, "z": 3, "range": 4, "x": 1})"), false},
      {"a leading zero", with_probe("[01,2,3,4]"), false},
      {"a bare point", with_probe("[1.,2,3,4]"), false},
      {"a point first", with_probe("[.5,2,3,4]"), false},
      {"an exponent without digits", with_probe("[1e,2,3,4]"), false},
      {"a plus sign", with_probe("[+1,2,3,4]"), false},
      {"a coordinate beyond the double range", with_probe("[1e400,2,3,4]"), false},
      {"an ignored number beyond the double range", with_unknown("1e400"), false},
      {"an ignored integer beyond the double range", with_unknown("1" + std::string(400, '0')),
       false},
      {"a string coordinate", with_probe(R"(["1",2,3,4])"), false},
      {"a null coordinate", with_probe("[null,2,3,4]"), false},
      {"a broken literal", with_unknown("tru"), false},
      {"a literal in capitals", with_unknown("True"), false},
      {"a comment", with_probe("[1,2,3,4] /* c */"), false},
      {"an id with a fraction", with_id("2.0"), false},
      {"an id beyond 64 bits", with_id("9223372036854775808"), false},
      {"a negative version", with_version("-1"), false},
      {"a version beyond 32 bits", with_version("4294967296"), false},
      {"a version with an exponent", with_version("1e0"), false},
      {"a number for the name", with_name("5"), false},
      {"an object for the probes",
       R"({"format": "f", "version": 1, "formations": [{"id": 1, "name": "A", "probes": {}}]})",
       false},
  };
  // The EXPECT checks let the remaining rows run after a failure, and the trace names the row that
  // failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reader_paths_disagree(c.text), "");
    // Agreement alone would still hold if the scanner declined everything, so this check fixes
    // which forms it must take.
    EXPECT_EQ(scan_package(c.text).has_value(), c.taken);
  }
}

// Binary mode keeps line endings as they are on disk on platforms that would translate them. A
// file that is empty or cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The written form of a package, short enough to mutate at every byte.
constexpr std::string_view kWrittenForm = R"({
  "format": "vorn-probe-formations",
  "version": 1,
  "formations": [
    {
      "id": -2,
      "name": "Star \"5\"\n",
      "probes": [
        {
          "x": 0.0,
          "y": -0.01953125,
          "z": 1e+16,
          "range": 37399467675.0
        }
      ]
    }
  ]
})";

// The small packages of the fuzz corpus and the written form, each byte
// replaced by or preceded by bytes that matter to the grammar, and each byte
// deleted: the halves agree on all of them. The long packages (the built-in
// one) are checked as they are; the fuzz target mutates them.
TEST(PackageScanner, AgreesWithTheFullReaderOnMutatedPackages) {
  constexpr char kReplacements[] = "\"\\-09.eE+,:[]{} \0\xC3u";
  // The explicit length keeps the NUL inside the list and the two bytes after it, and the minus
  // one drops only the literal's own terminator, leaving 19 bytes.
  const std::string replacements(kReplacements, sizeof kReplacements - 1);
  std::size_t checked = 0;
  const auto corpus = std::filesystem::path(QPF_SOURCE_DIR) / "fuzz" / "corpus" / "package";
  std::vector<std::filesystem::path> files;
  // The directory is listed at run time, so a file added to the corpus joins this test without a
  // change here. Subdirectories are not descended into.
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) files.push_back(entry);
  // Without this, an empty corpus would pass with only the written form checked.
  ASSERT_FALSE(files.empty());
  std::vector<std::pair<std::string, std::string>> texts{
      {"the written form", std::string(kWrittenForm)}};
  for (const auto& file : files) texts.emplace_back(file.filename().string(), file_text(file));
  for (const auto& [file, text] : texts) {
    // The unchanged text goes first, so a disagreement it already has is reported under the file's
    // name and not as the result of a mutation.
    ASSERT_EQ(reader_paths_disagree(text), "") << file;
    // Every byte costs 39 comparisons of a whole text, so the work grows with the square of the
    // length; a text of exactly 1000 bytes is still mutated.
    if (text.size() > 1000) continue;
    for (std::size_t at = 0; at < text.size(); ++at) {
      // Each mutation starts from a new copy of the text, so changes never add up and a failure
      // message describes the single edit that caused it.
      std::string deleted = text;
      deleted.erase(at, 1);
      ASSERT_EQ(reader_paths_disagree(deleted), "") << file << " without byte " << at;
      for (const char c : replacements) {
        std::string replaced = text;
        // Where the byte already equals c the text stays as it was; the case is still compared and
        // counted.
        replaced[at] = c;
        ASSERT_EQ(reader_paths_disagree(replaced), "") << file << " byte " << at << " as " << c;
        std::string inserted = text;
        inserted.insert(at, 1, c);
        ASSERT_EQ(reader_paths_disagree(inserted), "") << file << " before " << at << ": " << c;
        checked += 2;
      }
      // The deletion counts once and each of the 19 bytes twice, so one position adds 39 and a
      // 100-byte text adds 3900.
      ++checked;
    }
  }
  // The total covers mutations only, not the unchanged texts compared before them.
  std::printf("%zu mutated packages checked\n", checked);
}

}  // namespace
}  // namespace qpf::package
