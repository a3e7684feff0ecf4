/*
 * Puts the format and version test behind the parser, both for bytes a caller hands in and for the
 * text built into the program, with error wording that tells the two apart.
 */
#include "package/package.hpp"

#include <string>

namespace qpf::package {

// Generated at build time from default_package.json.
extern const std::string_view kDefaultPackageData;

bool is_supported(const Package& package) {
  return package.format == kPackageFormat && package.version == kPackageVersion;
}

Result<Package> read_package_text(std::string_view bytes) {
  auto package = parse_package(bytes);
  if (!package) return fail("package: " + package.error());
  // The parser takes any format string and any 32-bit version, so well-formed text of another kind
  // gets as far as this test.
  if (!is_supported(*package)) return fail("unsupported formation package");
  return package;
}

Result<Package> load_embedded_package() {
  auto package = parse_package(kDefaultPackageData);
  if (!package) return fail("embedded package: " + package.error());
  if (!is_supported(*package)) return fail("unsupported embedded formation package");
  return package;
}

std::string_view embedded_package_text() { return kDefaultPackageData; }

}  // namespace qpf::package
