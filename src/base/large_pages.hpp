#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qpf {

// Asks for large pages behind the whole 2 MiB blocks of a buffer that is
// about to be filled: a whole file read or written into 4 KiB pages spends
// much of its time taking them one fault at a time. Only blocks that lie
// inside the buffer are marked, so it takes no more memory than it would
// anyway, and a block is taken only once the buffer is filled up to it;
// where the system has no such pages, nothing changes.
inline void advise_large_pages([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kBlock = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kBlock - 1) & ~(kBlock - 1);
  const std::uintptr_t end = (start + size) & ~(kBlock - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

}  // namespace qpf
