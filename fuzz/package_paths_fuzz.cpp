// Arbitrary bytes through both halves of the package reader: whatever the
// quick scanner takes must be the full reader's package bit for bit, and
// parse_package must answer exactly as the full reader (records or message).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "package/reader_paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string disagreement = qpf::package::reader_paths_disagree(text);
  if (!disagreement.empty()) {
    std::fprintf(stderr, "%s\n", disagreement.c_str());
    std::abort();
  }
  return 0;
}
