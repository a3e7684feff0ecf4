#pragma once

// The loops that read a whole file and write a whole buffer through system
// calls that may move less than they were asked to. Written once for both
// halves of the platform layer (and tested on every system), so that both
// keep the same guards.

#include <algorithm>
#include <cstddef>
#include <string>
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

// Appends to `out` everything up to the end of the input, reading through
// `read_some(char* data, std::size_t size) -> Expected<std::size_t, OsError>`
// (0: the end). While `out` has room left, each call reads into that room,
// so that a buffer reserved for the file's size plus one byte takes the
// whole file without growing; after that, `chunk` bytes at a time. On
// failure `out` keeps what was read before it.
template <typename ReadSome>
[[nodiscard]] Expected<void, OsError> read_all_with(std::string& out, std::size_t chunk,
                                                    ReadSome read_some) {
  for (;;) {
    const std::size_t used = out.size();
    const std::size_t room = out.capacity() - used;
    out.resize(used + (room > 0 ? room : chunk));
    const Expected<std::size_t, OsError> read = read_some(out.data() + used, out.size() - used);
    if (!read) {
      out.resize(used);
      return Unexpected(read.error());
    }
    out.resize(used + std::min(*read, out.size() - used));
    if (*read == 0) return {};
  }
}

}  // namespace qpf::platform::detail
