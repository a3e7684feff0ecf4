// Arbitrary bytes through the marshal reader: no crash, no sanitizer report,
// bounded memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "marshal/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)qpf::marshal::decode_marshal(std::string(input));
  return 0;
}
