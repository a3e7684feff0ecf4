#pragma once

// The loop that writes a whole buffer through a system call that may write
// less than it was given. Written once for both halves of the platform layer
// (and tested on every system), so that both keep the same guards.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "platform/platform.hpp"

namespace qpf::platform::detail {

// Writes all of `bytes`, at most `chunk` bytes per call of
// `write_some(const char* data, std::size_t size) -> Expected<std::size_t, OsError>`
// (which reports how many bytes it wrote), repeating partial writes. A call
// that succeeds having written nothing would be repeated for ever: it ends
// the loop with `stalled()`.
template <typename WriteSome, typename Stalled>
[[nodiscard]] Expected<void, OsError> write_all_with(std::string_view bytes, std::size_t chunk,
                                                     WriteSome write_some, Stalled stalled) {
  while (!bytes.empty()) {
    const Expected<std::size_t, OsError> written =
        write_some(bytes.data(), std::min(bytes.size(), chunk));
    if (!written) return Unexpected(written.error());
    if (*written == 0) return Unexpected(stalled());
    bytes.remove_prefix(std::min(*written, bytes.size()));
  }
  return {};
}

}  // namespace qpf::platform::detail
