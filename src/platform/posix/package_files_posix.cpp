// Whole files by path (the packages) on POSIX systems: every path resolved
// once (resolve_posix.hpp), read only from a regular file, written as a new
// file renamed over the old one.

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/io_loops.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix_support.hpp"
#include "platform/posix/resolve_posix.hpp"

namespace qpf::platform {
namespace {

using posix::Fd;
using posix::last_os_error;
using posix::os_error;
using posix::retry_on_interrupt;
using posix::write_all;

constexpr std::size_t kChunk = 64 * 1024;

WholeFileFailure system_failure(OsError os) {
  return {WholeFileProblem::kSystem, std::move(os), {}};
}
WholeFileFailure last_failure() { return system_failure(last_os_error()); }
WholeFileFailure problem(WholeFileProblem what) { return {what, {}, {}}; }

WholeFileFailure resolve_failure(posix::ResolveFailure failure) {
  if (failure.process_link.empty()) return system_failure(std::move(failure.os));
  return {WholeFileProblem::kProcessLink, std::move(failure.os), std::move(failure.process_link)};
}

// What a file at the path may be for reading or replacing it. A folder
// fails as it did when it was opened and read: with the system's EISDIR.
Expected<void, WholeFileFailure> check_kind(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return Unexpected(system_failure(os_error(EISDIR)));
  if (!S_ISREG(info.st_mode)) return Unexpected(problem(WholeFileProblem::kNotRegular));
  return {};
}

// Flushes a file's data, or a folder's entries, to the disk. File systems
// that have nothing to flush (or cannot) say EINVAL or EROFS.
Expected<void, OsError> sync(int fd, bool data_only) {
  const int done = data_only ? ::fdatasync(fd) : ::fsync(fd);
  if (done != 0 && errno != EINVAL && errno != EROFS) return Unexpected(last_os_error());
  return {};
}

// A name beside `name` for the new file, which no folder listing takes for
// an account file (it starts with a dot) and which stays within the longest
// name a file system takes.
std::string temporary_name(const std::string& name, unsigned attempt) {
  static std::atomic<unsigned> made{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%lx-%x-%x.tmp", static_cast<unsigned long>(::getpid()),
                static_cast<unsigned>(now) ^ (made.fetch_add(1) << 16), attempt);
  return "." + name.substr(0, 160) + suffix;
}

// Creates a new file beside `name`, never through a link and never an
// existing one; gives its name.
Expected<std::string, OsError> create_beside(int folder, const std::string& name, mode_t mode,
                                             Fd& out) {
  for (unsigned attempt = 0;; ++attempt) {
    std::string temporary = temporary_name(name, attempt);
    out = Fd(retry_on_interrupt([&] {
      return ::openat(folder, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    }));
    if (out.valid()) return temporary;
    if (errno != EEXIST || attempt >= 100) return Unexpected(last_os_error());
  }
}

// Fills the new file: the bytes, the old file's owner (where the run may
// give it) and permission bits, then its data on the disk.
Expected<void, OsError> fill(int fd, std::string_view bytes, const struct stat* old) {
  if (auto written = write_all(fd, bytes); !written) return written;
  if (old != nullptr) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return Unexpected(last_os_error());
    if (made.st_uid != old->st_uid || made.st_gid != old->st_gid) {
      (void)::fchown(fd, old->st_uid, old->st_gid);
    }
    if (::fchmod(fd, old->st_mode & 0777) != 0) return Unexpected(last_os_error());
  }
  return sync(fd, true);
}

// True when the link `path` names leads to a folder (followed by the
// resolver's rules, never by the kernel): a package is not written over a
// link the user keeps to a folder, as it was never written into the folder.
bool leads_to_folder(const Path& path) {
  const auto where = posix::resolve(path, posix::FinalLink::kFollow);
  struct stat info {};
  return where &&
         ::fstatat(where->folder.get(), where->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

}  // namespace

Expected<std::string, WholeFileFailure> read_file(const Path& path, std::uint64_t size_limit) {
  auto where = posix::resolve(path, posix::FinalLink::kFollow);
  if (!where) return Unexpected(resolve_failure(std::move(where).error()));
  const int folder = where->folder.get();
  const char* name = where->name.c_str();
  // Nothing that is not a regular file is opened at all: opening a device
  // can act on it.
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Unexpected(last_failure());
  if (auto kind = check_kind(info); !kind) return Unexpected(kind.error());
  // Not blocking: a FIFO put at the name since it was looked at cannot hold
  // the run. Never a link: one put there since is an error.
  Fd in(retry_on_interrupt([&] {
    return ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!in.valid()) return Unexpected(last_failure());
  if (::fstat(in.get(), &info) != 0) return Unexpected(last_failure());
  if (auto kind = check_kind(info); !kind) return Unexpected(kind.error());
  if (static_cast<std::uint64_t>(info.st_size) > size_limit) {
    return Unexpected(problem(WholeFileProblem::kTooLarge));
  }
  std::string bytes;
  if (info.st_size > 0) {
    // The byte past the end lets the read that finds the end go into the
    // same buffer.
    bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
    posix::advise_large_pages(bytes.data(), bytes.capacity());
  }
  // The file may grow while it is read: never past the limit.
  bool too_large = false;
  auto read = detail::read_all_with(
      bytes, kChunk, [&](char* data, std::size_t size) -> Expected<std::size_t, OsError> {
        const ssize_t n = retry_on_interrupt([&] { return ::read(in.get(), data, size); });
        if (n < 0) return Unexpected(last_os_error());
        if (bytes.size() - size + static_cast<std::size_t>(n) > size_limit) {
          too_large = true;
          return std::size_t{0};
        }
        return static_cast<std::size_t>(n);
      });
  if (too_large) return Unexpected(problem(WholeFileProblem::kTooLarge));
  if (!read) return Unexpected(system_failure(read.error()));
  return bytes;
}

Expected<void, WholeFileFailure> write_file(const Path& path, std::string_view bytes) {
  auto where = posix::resolve(path, posix::FinalLink::kKeep);
  if (!where) return Unexpected(resolve_failure(std::move(where).error()));
  const int folder = where->folder.get();
  const std::string& name = where->name;
  // What stands at the name: a regular file is replaced and gives the new
  // one its owner and permission bits; a link is replaced, never followed;
  // nothing else is replaced.
  struct stat old {};
  bool replaces_file = false;
  if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode) && leads_to_folder(path)) {
      return Unexpected(system_failure(os_error(EISDIR)));
    }
    if (!S_ISLNK(old.st_mode)) {
      if (auto kind = check_kind(old); !kind) return Unexpected(kind.error());
      // A file its owner made read-only is not replaced either (root may
      // write one, as it may write into it).
      if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
        return Unexpected(last_failure());
      }
      replaces_file = true;
    }
  } else if (errno != ENOENT) {
    return Unexpected(last_failure());
  }
  // A new file gets the permissions a plain creation gives; one that
  // replaces a file is kept to its owner until it has that file's.
  Fd out(-1);
  auto temporary = create_beside(folder, name, replaces_file ? S_IRUSR | S_IWUSR : 0666, out);
  if (!temporary) return Unexpected(system_failure(temporary.error()));
  auto made = [&]() -> Expected<void, OsError> {
    if (auto filled = fill(out.get(), bytes, replaces_file ? &old : nullptr); !filled) {
      return filled;
    }
    if (auto closed = out.close(); !closed) return closed;
    if (::renameat(folder, temporary->c_str(), folder, name.c_str()) != 0) {
      return Unexpected(last_os_error());
    }
    return {};
  }();
  if (!made) {
    (void)::unlinkat(folder, temporary->c_str(), 0);
    return Unexpected(system_failure(made.error()));
  }
  // The rename itself on the disk. A folder that may not be read is left to
  // the system's own flush.
  Fd entries(retry_on_interrupt(
      [&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); }));
  if (entries.valid()) {
    if (auto synced = sync(entries.get(), false); !synced) {
      return Unexpected(system_failure(synced.error()));
    }
  }
  return {};
}

}  // namespace qpf::platform
