#pragma once

#include <array>
#include <string_view>

namespace qpf::marshal {

// The fixed table of byte strings that STR_TABLE indexes, 1-based: entry i is
// kStringTable[i - 1].
inline constexpr std::size_t kStringTableSize = 195;
extern const std::array<std::string_view, kStringTableSize> kStringTable;

}  // namespace qpf::marshal
