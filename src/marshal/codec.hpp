#pragma once

// What the reader, the writer and the typed-JSON mapping share: the nesting
// limit and the stream checksum.

#include <cstdint>
#include <string_view>

namespace qpf::marshal {

// Nesting of marshal values is limited to this many levels, the top-level
// value at level 1, in reading, writing and rebuilding from typed JSON.
inline constexpr int kMaxDepth = 1000;

// Adler-32 (RFC 1950) of `bytes`, vectorised where the processor allows.
[[nodiscard]] std::uint32_t adler32(std::string_view bytes);
// The same sum without vector instructions, as other processors compute it.
[[nodiscard]] std::uint32_t adler32_portable(std::string_view bytes);

}  // namespace qpf::marshal
