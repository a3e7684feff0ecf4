/*
 * Moves packages between disk and memory: reading hands a file's bytes to the text parser, writing
 * hands the finished text to the platform layer, and both word platform failures through one
 * shared helper.
 */
#include "package/package.hpp"

#include <string>

namespace qpf::package {
namespace {

// The system's text alone, as always; the layer's own refusals name the
// file and what was being done.
std::string failure_text(std::string_view what, const platform::Path& path,
                         const platform::WholeFileFailure& failure) {
  switch (failure.problem) {
    case platform::WholeFileProblem::kSystem:
      break;
    case platform::WholeFileProblem::kTooLarge:
      // Shifting right by 20 turns bytes into MiB, so 512 << 20 prints as 512 and the message
      // follows the constant.
      return platform::path_message(what, path,
                                    "the file is larger than " +
                                        std::to_string(kPackageSizeLimit >> 20) +
                                        " MiB, the most a package may hold");
    case platform::WholeFileProblem::kNotRegular:
    case platform::WholeFileProblem::kProcessLink:
    case platform::WholeFileProblem::kForeignLink:
      return platform::path_message(what, path, failure.text());
  }
  return failure.text();
}

}  // namespace

Result<Package> read_package_file(const platform::Path& path) {
  auto bytes = platform::read_file(path, kPackageSizeLimit);
  if (!bytes) return fail(failure_text("read", path, bytes.error()));
  // Parse and support errors go back unchanged, without the path that failure_text adds.
  return read_package_text(*bytes);
}

Result<void> write_package_file(const platform::Path& path, const Package& package) {
  // The whole text is built in memory before write_file is called.
  auto written = platform::write_file(path, package_to_text(package));
  if (!written) return fail(failure_text("write", path, written.error()));
  return {};
}

}  // namespace qpf::package
