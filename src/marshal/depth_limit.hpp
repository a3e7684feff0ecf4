#pragma once

// The nesting limit the reader, the writer and the typed-JSON mapping share.

namespace qpf::marshal {

// Nesting of marshal values is limited to this many levels, the top-level
// value at level 1, in reading, writing and rebuilding from typed JSON.
inline constexpr int kMaxDepth = 1000;

}  // namespace qpf::marshal
