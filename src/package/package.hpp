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

// The largest package file that is read: 512 MiB, as the preview page says.
// Far above any real package (the built-in one is 9 KiB), and small enough
// that a run given something else never takes the machine's memory.
inline constexpr std::uint64_t kPackageSizeLimit = std::uint64_t{512} << 20;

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

// Reads, parses and tests a package file: a regular file of at most
// kPackageSizeLimit bytes (platform::read_file). Errors: the operating
// system's text alone, "read {path}: not a regular file", "read {path}: the
// file is larger than 512 MiB, the most a package may hold", "read {path}:
// {link} is a link of the system's process view, which is never followed",
// "package: {}", "unsupported formation package".
[[nodiscard]] Result<Package> read_package_file(const platform::Path& path);

// The embedded default package. Errors: "embedded package: {}",
// "unsupported embedded formation package".
[[nodiscard]] Result<Package> load_embedded_package();

// The embedded package text, exactly as built in.
[[nodiscard]] std::string_view embedded_package_text();

// The exact written form: two-space pretty JSON, no final newline.
[[nodiscard]] std::string package_to_text(const Package& package);

// Writes the text form as the file: a new file renamed over what stood
// there (platform::write_file). Errors: the operating system's text alone,
// "write {path}: not a regular file" (a FIFO, socket or device there),
// "write {path}: {link} is a link of the system's process view, which is
// never followed".
[[nodiscard]] Result<void> write_package_file(const platform::Path& path, const Package& package);

}  // namespace qpf::package
