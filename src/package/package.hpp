#pragma once

// Formation packages: the records, the JSON package text (strict, typed
// reading; one exact written form) and the embedded default package.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace qpf::package {

inline constexpr std::string_view kPackageFormat = "vorn-probe-formations";
inline constexpr std::uint32_t kPackageVersion = 1;

struct Probe {
  double x = 0;
  double y = 0;
  double z = 0;
  double range = 0;
  friend bool operator==(const Probe&, const Probe&) = default;
};

struct Formation {
  std::int64_t id = 0;
  std::string name;
  std::vector<Probe> probes;
  friend bool operator==(const Formation&, const Formation&) = default;
};

struct Package {
  std::string format;
  std::uint32_t version = 0;
  std::vector<Formation> formations;
  friend bool operator==(const Package&, const Package&) = default;
};

// Parses a package text; the error is the reader's message, naming the line
// and column of the fault.
[[nodiscard]] Result<Package> parse_package(std::string_view text);

// True when format is "vorn-probe-formations" and version is 1.
[[nodiscard]] bool is_supported(const Package& package);

// Parses and tests the bytes of a package file, as read_package_file does
// after reading them. Errors: "package: {}", "unsupported formation package".
[[nodiscard]] Result<Package> read_package_text(std::string_view bytes);

// Reads, parses and tests a package file. Errors: the operating system's text
// alone, "package: {}", "unsupported formation package".
[[nodiscard]] Result<Package> read_package_file(const platform::Path& path);

// The embedded default package. Errors: "embedded package: {}",
// "unsupported embedded formation package".
[[nodiscard]] Result<Package> load_embedded_package();

// The embedded package text, exactly as built in.
[[nodiscard]] std::string_view embedded_package_text();

// The exact written form: two-space pretty JSON, no final newline.
[[nodiscard]] std::string package_to_text(const Package& package);

// Creates or truncates the file and writes the text form. Error: the
// operating system's text alone.
[[nodiscard]] Result<void> write_package_file(const platform::Path& path, const Package& package);

}  // namespace qpf::package
