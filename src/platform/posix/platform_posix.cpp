// The platform layer on POSIX systems. Paths are byte strings used
// unchanged; text is UTF-8.

#include "platform/platform.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/text.hpp"
#include "platform/io_loops.hpp"
#include "platform/posix/posix_support.hpp"

namespace qpf::platform {
namespace {

using posix::Fd;
using posix::last_os_error;
using posix::open_retrying;
using posix::os_error;
using posix::retry_on_interrupt;

constexpr std::size_t kChunk = 64 * 1024;
// What one copy_file_range call is asked for; the kernel moves at most about
// 2 GiB per call whatever it is asked.
[[maybe_unused]] constexpr std::size_t kCopyRequest = std::size_t{1} << 30;

// Writes all of `bytes`, repeating partial and interrupted writes.
Expected<void, OsError> write_all(int fd, std::string_view bytes) {
  return detail::write_all_with(
      bytes, bytes.size(),
      [fd](const char* data, std::size_t size) -> Expected<std::size_t, OsError> {
        const ssize_t n = retry_on_interrupt([&] { return ::write(fd, data, size); });
        if (n < 0) return Unexpected(last_os_error());
        return static_cast<std::size_t>(n);
      },
      [] { return os_error(EIO); });
}

// Reads from `fd` to the end of the input, appending to `out`.
Expected<void, OsError> read_all(int fd, std::string& out) {
  return detail::read_all_with(
      out, kChunk, [fd](char* data, std::size_t size) -> Expected<std::size_t, OsError> {
        const ssize_t n = retry_on_interrupt([&] { return ::read(fd, data, size); });
        if (n < 0) return Unexpected(last_os_error());
        return static_cast<std::size_t>(n);
      });
}

// Copies what is left of `in` to `out` through `chunk`.
Expected<void, OsError> copy_by_reading(int in, int out, std::string& chunk) {
  for (;;) {
    const ssize_t n = retry_on_interrupt([&] { return ::read(in, chunk.data(), chunk.size()); });
    if (n < 0) return Unexpected(last_os_error());
    if (n == 0) return {};
    auto written = write_all(out, std::string_view(chunk).substr(0, static_cast<std::size_t>(n)));
    if (!written) return written;
  }
}

// The errors with which copy_file_range says that it cannot copy between
// these two files or on this system (another file system, an old kernel, a
// sandbox that refuses the call, a kind of file it does not handle), rather
// than that the copy itself failed. The read and write loop then copies, and
// reports the real error if there is one.
bool is_unsupported_copy(const OsError& error) {
  switch (error.code) {
    case EXDEV:
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EINVAL:
    case EBADF:
    case EPERM:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

// Copies what is left of `in` to `out` inside the kernel where it can (no
// pass through this process's memory; on file systems that share extents, no
// copy of the data at all), and through `chunk` otherwise.
Expected<void, OsError> copy_contents(int in, int out, std::string& chunk) {
  return detail::copy_all_with(
      [in, out]() -> Expected<std::size_t, OsError> {
#if defined(__linux__)
        const ssize_t n = retry_on_interrupt(
            [&] { return ::copy_file_range(in, nullptr, out, nullptr, kCopyRequest, 0); });
        if (n < 0) return Unexpected(last_os_error());
        return static_cast<std::size_t>(n);
#else
        // Systems without the call (the preview page's build among them)
        // copy through the read and write loop.
        (void)in;
        (void)out;
        return Unexpected(os_error(ENOSYS));
#endif
      },
      is_unsupported_copy, [&] { return copy_by_reading(in, out, chunk); });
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

void prepare_process() {}

std::optional<std::vector<std::string>> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (!text::is_valid_utf8(arg)) return std::nullopt;
    args.push_back(std::move(arg));
  }
  return args;
}

bool started_without_arguments() { return false; }

void write_stdout(std::string_view utf8) { write_stream(STDOUT_FILENO, utf8); }
void write_stderr(std::string_view utf8) { write_stream(STDERR_FILENO, utf8); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void discard_console_input() {}

// A terminal's title is not the tool's to change.
ConsoleTitle::ConsoleTitle() = default;
ConsoleTitle::~ConsoleTitle() = default;
void ConsoleTitle::show(std::string_view) {}

void read_line_from_console() {
  if (::isatty(STDIN_FILENO) != 1) return;
  // One byte at a time, so that nothing after the line is taken from the input.
  for (;;) {
    char c = 0;
    const ssize_t n = retry_on_interrupt([&] { return ::read(STDIN_FILENO, &c, 1); });
    if (n <= 0 || c == '\n') return;
  }
}

// ---- Paths ---------------------------------------------------------------

Path path_from_utf8(std::string_view utf8) { return Path(std::string(utf8)); }

std::string display(const Path& path) { return text::utf8_lossy(path.native()); }

Path plain_form(const Path& path) { return path; }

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
    // A hint only: the file may change size while it is read. The byte past
    // the end lets the read that finds the end go into the same buffer.
    bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
    posix::advise_large_pages(bytes.data(), bytes.capacity());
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
  // Taken before the target is opened: running out of memory must not leave
  // it emptied.
  std::string chunk(kChunk, '\0');
  auto out = open_copy_target(to, source.st_mode & 0777);
  if (!out) return Unexpected(out.error());
  struct stat target {};
  if (::fstat(out->get(), &target) != 0) return Unexpected(last_os_error());
  if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    // Emptying the target would destroy the source (a link to the same file).
    return Unexpected(os_error(EINVAL));
  }
  if (::ftruncate(out->get(), 0) != 0) return Unexpected(last_os_error());
  if (auto copied = copy_contents(in.get(), out->get(), chunk); !copied) return copied;
  if (auto meta = copy_metadata(out->get(), source); !meta) return meta;
  return out->close();
}

bool is_read_only(const Path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0;
}

Expected<void, OsError> make_owner_writable(const Path& path) {
  Fd file = open_retrying(path, O_RDONLY);
  if (!file.valid()) return Unexpected(last_os_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Unexpected(last_os_error());
  if ((info.st_mode & S_IWUSR) != 0) return {};
  if (::fchmod(file.get(), (info.st_mode & 07777) | S_IWUSR) != 0) {
    return Unexpected(last_os_error());
  }
  return {};
}

std::optional<FileId> file_id(const Path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace qpf::platform
