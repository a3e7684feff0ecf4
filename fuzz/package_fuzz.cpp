// Arbitrary bytes through the package reader; every package it accepts must
// come back unchanged through the written text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "package/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto package = qpf::package::parse_package(text);
  if (!package) return 0;
  const std::string written = qpf::package::package_to_text(*package);
  auto again = qpf::package::parse_package(written);
  if (!again || !(*again == *package)) std::abort();
  if (qpf::package::package_to_text(*again) != written) std::abort();
  return 0;
}
