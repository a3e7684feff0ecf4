#pragma once

// The stream checksum: Adler-32 (RFC 1950).

#include <cstdint>
#include <string_view>

namespace qpf::marshal {

// Adler-32 (RFC 1950) of `bytes`, vectorised where the processor allows.
[[nodiscard]] std::uint32_t adler32(std::string_view bytes);
// The sum of bytes whose first part summed to `sum`, `bytes` the rest:
// adler32(a + b) == adler32_continue(adler32(a), b).
[[nodiscard]] std::uint32_t adler32_continue(std::uint32_t sum, std::string_view bytes);
// The same sum without vector instructions, as other processors compute it.
[[nodiscard]] std::uint32_t adler32_portable(std::string_view bytes);

}  // namespace qpf::marshal
