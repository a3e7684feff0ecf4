/*
 * Moves packages between disk and memory, leaving the JSON to the package parser and text writer.
 */
#include "package/package.hpp"

namespace qpf::package {

Result<Package> read_package_file(const platform::Path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(bytes.error().text());
  return read_package_text(*bytes);
}

Result<void> write_package_file(const platform::Path& path, const Package& package) {
  // The whole text is built in memory before the file is touched.
  auto written = platform::write_file(path, package_to_text(package));
  if (!written) return fail(written.error().text());
  return {};
}

}  // namespace qpf::package
