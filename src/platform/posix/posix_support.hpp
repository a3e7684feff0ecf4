#pragma once

// What the POSIX files of the platform layer share: the error text, the
// retry of interrupted calls and the descriptor wrapper. Internal to the
// POSIX half of the platform layer.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/large_pages.hpp"
#include "platform/io_loops.hpp"
#include "platform/platform.hpp"

namespace qpf::platform::posix {

inline OsError os_error(int code) { return OsError{code, std::strerror(code)}; }
inline OsError last_os_error() { return os_error(errno); }

// Calls `call()` again for as long as it fails with EINTR; gives its result.
template <typename Call>
auto retry_on_interrupt(Call call) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// A file descriptor that is closed when it goes; close() reports the error.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now; a failing close is an error of the write it ends.
  Expected<void, OsError> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return Unexpected(last_os_error());
    return {};
  }

 private:
  int fd_;
};

inline Fd open_retrying(const Path& path, int flags, mode_t mode = 0) {
  return Fd(retry_on_interrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

using qpf::advise_large_pages;

// Writes all of `bytes`, repeating partial and interrupted writes; a write
// that moves nothing is an error (EIO).
inline Expected<void, OsError> write_all(int fd, std::string_view bytes) {
  return detail::write_all_with(
      bytes, bytes.size(),
      [fd](const char* data, std::size_t size) -> Expected<std::size_t, OsError> {
        const ssize_t n = retry_on_interrupt([&] { return ::write(fd, data, size); });
        if (n < 0) return Unexpected(last_os_error());
        return static_cast<std::size_t>(n);
      },
      [] { return os_error(EIO); });
}

}  // namespace qpf::platform::posix
