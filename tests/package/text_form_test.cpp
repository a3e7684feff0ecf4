/*
 * Checks package_to_text, which writes a Package as indented JSON, against exact text, and uses
 * parse_package to check that the text reads back as the same record. Layout, number forms and
 * escapes are fixed byte for byte, so a change to the writer shows up as a changed string. Numbers
 * that JSON cannot express are the exception: they are written, but the reader refuses the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "package/package.hpp"

namespace qpf::package {
namespace {

// Whole coordinates get ".0" while id and version stay bare integers, and -0.0 keeps its sign.
// Both notations are covered: 0.00001 is written out, 1e-6 and 1e+16 take an exponent. An empty
// probe list stays on one line.
TEST(PackageToText, WritesTheExactLayout) {
  const Package package{
      "vorn-probe-formations",
      1,
      {Formation{
           -7, "One", {Probe{5, -0.0, 0.01953125, 37399467675}, Probe{1e16, 0.00001, 1e-6, 1.5}}},
       Formation{std::numeric_limits<std::int64_t>::min(), "", {}}}};
  EXPECT_EQ(package_to_text(package),
            "{\n"
            "  \"format\": \"vorn-probe-formations\",\n"
            "  \"version\": 1,\n"
            "  \"formations\": [\n"
            "    {\n"
            "      \"id\": -7,\n"
            "      \"name\": \"One\",\n"
            "      \"probes\": [\n"
            "        {\n"
            "          \"x\": 5.0,\n"
            "          \"y\": -0.0,\n"
            "          \"z\": 0.01953125,\n"
            "          \"range\": 37399467675.0\n"
            "        },\n"
            "        {\n"
            "          \"x\": 1e+16,\n"
            "          \"y\": 0.00001,\n"
            "          \"z\": 1e-6,\n"
            "          \"range\": 1.5\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"id\": -9223372036854775808,\n"
            "      \"name\": \"\",\n"
            "      \"probes\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(PackageToText, WritesAnEmptyPackageWithEmptyArray) {
  EXPECT_EQ(package_to_text(Package{"f", 4294967295u, {}}),
            "{\n  \"format\": \"f\",\n  \"version\": 4294967295,\n  \"formations\": []\n}");
}

TEST(PackageToText, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string name;
    const char* written;
  };
  // The string with the NUL needs its length given, or it would end there. Slash, DEL and
  // characters beyond ASCII are written as they are.
  const Case cases[] = {
      {"say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
      {"back\\slash/and\ttab", R"("back\\slash/and\ttab")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f\xC3\xA9\xE2\x82\xAC", "\"\x7f\xC3\xA9\xE2\x82\xAC\""},
  };
  for (const Case& c : cases) {
    const std::string text = package_to_text(Package{"f", 1, {Formation{1, c.name, {}}}});
    // The key in front and the comma and line break behind make sure that the whole written value
    // matches, not just a part of it.
    EXPECT_NE(text.find(std::string("\"name\": ") + c.written + ",\n"), std::string::npos) << text;
    const auto again = parse_package(text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->formations[0].name, c.name);
  }
}

TEST(PackageToText, NonFiniteNumbersBecomeNullAndDoNotReadBack) {
  const Package package{"f", 1, {Formation{1, "n", {Probe{std::nan(""), INFINITY, -INFINITY, 0}}}}};
  const std::string text = package_to_text(package);
  EXPECT_NE(text.find("\"x\": null,\n          \"y\": null,\n          \"z\": null,"),
            std::string::npos)
      << text;
  // null is valid JSON but not a number, and the reader takes only numbers as coordinates.
  EXPECT_FALSE(parse_package(text));
}

TEST(PackageToText, ReadingAndWritingAgainKeepsTheBytes) {
  // Written forms read back to the same records and the same text; integer
  // coordinates ("-0" too), other number forms and extra members are
  // normalised on the way.
  const auto read = parse_package(
      R"({"x": 1, "formations": [{"probes": [[5, 2.50, -0, 1E3]], "id": 9, "name": "a\u00e9\/"}],
          "version": 1, "format": "vorn-probe-formations"})");
  ASSERT_TRUE(read) << read.error();
  const std::string text = package_to_text(*read);
  EXPECT_EQ(text,
            "{\n  \"format\": \"vorn-probe-formations\",\n  \"version\": 1,\n  \"formations\": [\n"
            "    {\n      \"id\": 9,\n      \"name\": \"a\xC3\xA9/\",\n      \"probes\": [\n"
            "        {\n          \"x\": 5.0,\n          \"y\": 2.5,\n          \"z\": -0.0,\n"
            "          \"range\": 1000.0\n        }\n      ]\n    }\n  ]\n}");
  const auto again = parse_package(text);
  ASSERT_TRUE(again) << again.error();
  // This comparison would pass even if a zero lost its sign; the comparison of the texts below
  // catches that.
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(package_to_text(*again), text);
}

}  // namespace
}  // namespace qpf::package
