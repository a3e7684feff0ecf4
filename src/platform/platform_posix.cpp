// The platform layer on POSIX systems. Paths are byte strings used
// unchanged; text is UTF-8.

#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/text.hpp"

namespace qpf::platform {
namespace {

// argc as process_arguments saw it, for started_without_arguments.
int g_argument_count = -1;

OsError os_error(int code) { return OsError{code, std::strerror(code)}; }
OsError last_os_error() { return os_error(errno); }

// A file descriptor that is closed when it goes; close() reports the error.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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

Fd open_retrying(const Path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// Writes all of `bytes`, repeating partial and interrupted writes.
Expected<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(last_os_error());
    }
    // A write that moves nothing would be repeated forever.
    if (n == 0) return Unexpected(os_error(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::size_t kChunk = 64 * 1024;

// Reads from `fd` to the end of the input, appending to `out`.
Expected<void, OsError> read_all(int fd, std::string& out) {
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + kChunk);
    const ssize_t n = ::read(fd, out.data() + used, kChunk);
    if (n < 0) {
      out.resize(used);
      if (errno == EINTR) continue;
      return Unexpected(last_os_error());
    }
    out.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return {};
  }
}

// Copies what is left of `in` to `out` in chunks.
Expected<void, OsError> copy_contents(int in, int out) {
  std::string chunk(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(last_os_error());
    if (n == 0) return {};
    auto written = write_all(out, std::string_view(chunk).substr(0, static_cast<std::size_t>(n)));
    if (!written) return written;
  }
}

void write_stream(int fd, std::string_view utf8) {
  // Nothing useful can be done when the console itself fails.
  (void)write_all(fd, utf8);
}

// The target of a copy, opened without emptying it yet.
Expected<Fd, OsError> open_copy_target(const Path& to, mode_t mode) {
  struct stat existing {};
  if (::stat(to.c_str(), &existing) == 0 && (existing.st_mode & 0222) == 0) {
    // A read-only target is refused even for root, as Windows refuses it.
    return Unexpected(os_error(EACCES));
  }
  Fd out = open_retrying(to, O_WRONLY | O_CREAT, mode);
  if (!out.valid()) return Unexpected(last_os_error());
  return out;
}

// Permission bits and modification time of the source onto the copy.
Expected<void, OsError> copy_metadata(int fd, const struct stat& source) {
  if (::fchmod(fd, source.st_mode & 07777) != 0) return Unexpected(last_os_error());
  const struct timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
  if (::futimens(fd, times) != 0) return Unexpected(last_os_error());
  return {};
}

}  // namespace

// ---- Process and console -------------------------------------------------

std::optional<std::vector<std::string>> process_arguments(int argc, char** argv) {
  g_argument_count = argc;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (!text::is_valid_utf8(arg)) return std::nullopt;
    args.push_back(std::move(arg));
  }
  return args;
}

bool started_without_arguments() { return g_argument_count >= 0 && g_argument_count <= 1; }

void write_stdout(std::string_view utf8) { write_stream(STDOUT_FILENO, utf8); }
void write_stderr(std::string_view utf8) { write_stream(STDERR_FILENO, utf8); }

void read_line_from_stdin() {
  // One byte at a time, so that nothing after the line is taken from the input.
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

// ---- Paths ---------------------------------------------------------------

Path path_from_utf8(std::string_view utf8) { return Path(std::string(utf8)); }

std::string display(const Path& path) { return text::utf8_lossy(path.native()); }

std::optional<std::string> to_utf8(const Path& path) {
  if (!text::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

// ---- Files ---------------------------------------------------------------

Expected<std::string, OsError> read_file(const Path& path) {
  Fd in = open_retrying(path, O_RDONLY);
  if (!in.valid()) return Unexpected(last_os_error());
  std::string bytes;
  struct stat info {};
  if (::fstat(in.get(), &info) == 0 && info.st_size > 0) {
    // A hint only: the file may change size while it is read.
    bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
  }
  if (auto read = read_all(in.get(), bytes); !read) return Unexpected(read.error());
  return bytes;
}

Expected<void, OsError> write_file(const Path& path, std::string_view bytes) {
  Fd out = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out.valid()) return Unexpected(last_os_error());
  if (auto written = write_all(out.get(), bytes); !written) return written;
  return out.close();
}

Expected<void, OsError> copy_file(const Path& from, const Path& to) {
  Fd in = open_retrying(from, O_RDONLY);
  if (!in.valid()) return Unexpected(last_os_error());
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return Unexpected(last_os_error());
  // Reading a folder fails only at the first read, after the target was emptied.
  if (S_ISDIR(source.st_mode)) return Unexpected(os_error(EISDIR));
  auto out = open_copy_target(to, source.st_mode & 0777);
  if (!out) return Unexpected(out.error());
  struct stat target {};
  if (::fstat(out->get(), &target) != 0) return Unexpected(last_os_error());
  if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    // Emptying the target would destroy the source (a link to the same file).
    return Unexpected(os_error(EINVAL));
  }
  if (::ftruncate(out->get(), 0) != 0) return Unexpected(last_os_error());
  if (auto copied = copy_contents(in.get(), out->get()); !copied) return copied;
  if (auto meta = copy_metadata(out->get(), source); !meta) return meta;
  return out->close();
}

std::optional<FileId> file_id(const Path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace qpf::platform
