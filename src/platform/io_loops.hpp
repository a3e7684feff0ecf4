#pragma once

// The loops that read a whole file and write a whole buffer through system
// calls that may move less than they were asked to. Written once for both
// halves of the platform layer (and tested on every system), so that both
// keep the same guards.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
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

// Writes all of `pieces`, one after the other, through
// `write_some(std::span<const std::string_view> rest, std::size_t skip,
// std::size_t offset) -> Expected<std::size_t, OsError>`, which writes from
// the parts in `rest`, the first without its first `skip` bytes, at `offset`
// bytes into the output, as many as it can, and reports how many it wrote.
// A partial write goes on where it stopped, within a part or not; the first
// part goes at `offset` (the parts written before). Empty
// parts are never given first; a call that succeeds having written nothing
// ends the loop with `stalled()`.
template <typename WriteSome, typename Stalled>
[[nodiscard]] Expected<void, OsError> write_pieces_with(std::span<const std::string_view> pieces,
                                                        WriteSome write_some, Stalled stalled,
                                                        std::size_t offset = 0) {
  std::size_t first = 0;
  std::size_t skip = 0;
  const auto pass_written = [&] {
    while (first < pieces.size() && skip >= pieces[first].size()) {
      skip -= pieces[first].size();
      ++first;
    }
  };
  pass_written();
  while (first < pieces.size()) {
    const Expected<std::size_t, OsError> written = write_some(pieces.subspan(first), skip, offset);
    if (!written) return Unexpected(written.error());
    if (*written == 0) return Unexpected(stalled());
    offset += *written;
    skip += *written;
    pass_written();
  }
  return {};
}

// Gathers the parts of a content handed over one at a time into few writes
// of `write_batch(std::span<const std::string_view> parts) -> Expected<void,
// OsError>`, which writes all of them after what it wrote before: a part of
// kDirect bytes or more goes out as it is, smaller ones are copied together
// into a buffer of its own first. The first failure is kept and ends the
// writes; finish() writes what is left and reports it.
template <typename WriteBatch>
class GatheredWrites {
 public:
  static constexpr std::size_t kDirect = std::size_t{16} << 10;
  static constexpr std::size_t kBuffer = std::size_t{256} << 10;
  static constexpr std::size_t kPerBatch = 64;

  explicit GatheredWrites(WriteBatch write_batch) : write_batch_(std::move(write_batch)) {}

  void part(std::string_view bytes) {
    if (!result_ || bytes.empty()) return;
    if (bytes.size() >= kDirect) {
      if (count_ == kPerBatch) flush();
      batch_[count_++] = bytes;
      return;
    }
    if (buffer_ == nullptr) buffer_ = std::make_unique_for_overwrite<char[]>(kBuffer);
    if (used_ + bytes.size() > kBuffer || count_ == kPerBatch) flush();
    if (!result_) return;
    char* at = buffer_.get() + used_;
    copy_short(at, bytes.data(), bytes.size());
    used_ += bytes.size();
    // Joins the part before it when that one ends here.
    if (count_ > 0 && batch_[count_ - 1].data() + batch_[count_ - 1].size() == at) {
      batch_[count_ - 1] =
          std::string_view(batch_[count_ - 1].data(), batch_[count_ - 1].size() + bytes.size());
    } else {
      batch_[count_++] = std::string_view(at, bytes.size());
    }
  }

  [[nodiscard]] Expected<void, OsError> finish() {
    flush();
    return result_;
  }

 private:
  void flush() {
    if (result_ && count_ > 0)
      result_ = write_batch(std::span<const std::string_view>(batch_, count_));
    count_ = 0;
    used_ = 0;
  }
  Expected<void, OsError> write_batch(std::span<const std::string_view> parts) {
    return write_batch_(parts);
  }

  // Most parts are a few dozen bytes: copied with loads of fixed size,
  // overlapping where they must, instead of a call.
  static void copy_short(char* to, const char* from, std::size_t n) {
    if (n > 32) {
      std::memcpy(to, from, n);
    } else if (n >= 16) {
      char head[16];
      char tail[16];
      std::memcpy(head, from, 16);
      std::memcpy(tail, from + n - 16, 16);
      std::memcpy(to, head, 16);
      std::memcpy(to + n - 16, tail, 16);
    } else if (n >= 8) {
      std::uint64_t head = 0;
      std::uint64_t tail = 0;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }

  WriteBatch write_batch_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::string_view batch_[kPerBatch];
  std::size_t count_ = 0;
  Expected<void, OsError> result_;
};

// Appends to `out` everything up to the end of the input, reading through
// `read_some(char* data, std::size_t size) -> Expected<std::size_t, OsError>`
// (0: the end). While `out` has room left, each call reads into that room,
// so that a buffer reserved for the file's size plus one byte takes the
// whole file without growing; after that, `chunk` bytes at a time. On
// failure `out` keeps what was read before it. `out` is a std::string or a
// ByteBuffer (which does not zero the room it takes).
template <typename Buffer, typename ReadSome>
[[nodiscard]] Expected<void, OsError> read_all_with(Buffer& out, std::size_t chunk,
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

// Copies the rest of an input to an output: first through the system's own
// copy, `copy_some() -> Expected<std::size_t, OsError>` (the bytes it
// copied), and once that copies nothing, or fails with an error for which
// `unsupported(const OsError&)` is true (these files or this system cannot
// be copied that way), through `copy_rest() -> Expected<void, OsError>`, a
// plain read and write loop that goes on from where the system's copy
// stopped. Nothing copied is either the end of the input or a file system
// that copies nothing at all; the plain loop tells them apart, as it finds
// the end at its first read. Any other error of the system's copy is the
// copy's error.
template <typename CopySome, typename Unsupported, typename CopyRest>
[[nodiscard]] Expected<void, OsError> copy_all_with(CopySome copy_some, Unsupported unsupported,
                                                    CopyRest copy_rest) {
  for (;;) {
    const Expected<std::size_t, OsError> copied = copy_some();
    if (!copied && !unsupported(copied.error())) return Unexpected(copied.error());
    if (!copied || *copied == 0) return copy_rest();
  }
}

}  // namespace qpf::platform::detail
