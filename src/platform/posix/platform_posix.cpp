// The platform layer on POSIX systems. Paths are byte strings used
// unchanged; text is UTF-8.

#include "platform/platform.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <grp.h>
#include <sys/fsuid.h>
#endif

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "platform/io_loops.hpp"
#include "platform/posix/owner_identity.hpp"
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

// The room for `size` bytes, taken before anything is overwritten. Where the
// file system cannot say in advance, the write goes ahead as before.
Expected<void, OsError> reserve_room(int fd, std::size_t size, off_t old_size) {
  if (size == 0) return {};
  const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (error == 0) return {};
  // A refused reservation may still have made the file longer.
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_size != old_size) (void)::ftruncate(fd, old_size);
  if (error == EOPNOTSUPP || error == EINVAL || error == ENOSYS) return {};
  return Unexpected(os_error(error));
}

// Writes `bytes` over the file behind `fd`, `old_size` bytes long, in place,
// so that a full disk leaves the file as it was: the room is asked for
// first, and the part past the old end is written before anything of the
// old content is overwritten (where the room could not be reserved, that
// write finds the disk full); then the rest from the start, then the file is
// cut to the new length.
Expected<void, OsError> write_in_place(int fd, std::string_view bytes, off_t old_size) {
  if (auto room = reserve_room(fd, bytes.size(), old_size); !room) return room;
  const std::size_t kept = std::min(bytes.size(), static_cast<std::size_t>(old_size));
  if (bytes.size() > kept) {
    const auto tail = [&]() -> Expected<void, OsError> {
      if (::lseek(fd, old_size, SEEK_SET) < 0) return Unexpected(last_os_error());
      return write_all(fd, bytes.substr(kept));
    }();
    if (!tail) {
      (void)::ftruncate(fd, old_size);
      return tail;
    }
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return Unexpected(last_os_error());
  if (auto written = write_all(fd, bytes.substr(0, kept)); !written) return written;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return Unexpected(last_os_error());
  return {};
}
void write_stream(int fd, std::string_view utf8) {
  // Nothing useful can be done when the console itself fails.
  (void)write_all(fd, utf8);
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
bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

void discard_console_input() {}

// A terminal's title is not the tool's to change.
ConsoleTitle::ConsoleTitle() = default;
ConsoleTitle::~ConsoleTitle() = default;
void ConsoleTitle::show(std::string_view) {}

bool read_line_from_console() {
  if (::isatty(STDIN_FILENO) != 1) return false;
  // One byte at a time, so that nothing after the line is taken from the input.
  for (;;) {
    char c = 0;
    const ssize_t n = retry_on_interrupt([&] { return ::read(STDIN_FILENO, &c, 1); });
    if (n <= 0) return false;
    if (c == '\n') return true;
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

std::optional<FileId> file_id(const Path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool is_file(const Path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// ---- Account files -------------------------------------------------------

namespace {

FileFailure system_failure(OsError os) { return {FileProblem::kSystem, std::move(os)}; }
FileFailure last_failure() { return system_failure(last_os_error()); }
FileFailure problem(FileProblem what) { return {what, {}}; }

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What an account file may be: a regular file, or a folder, which is
// opened so that reading it fails as reading a folder does.
bool may_be_opened(const struct stat& info) {
  return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
}

// The run's lock on an account file: held by one open file at a time,
// refused at once to any other.
int take_lock(int fd) {
  return retry_on_interrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
}

}  // namespace

// Where an account file and its backup are: the folder they share, opened
// once, and a name in it. A path without a name of its own (one that ends in
// a separator, ".", "..") is used as it is.
struct Place {
  int folder = AT_FDCWD;
  std::string name;
};

namespace {

// True when the path ends in a name of its own: not in a separator, ".", "..".
bool has_own_name(const Path& path) {
  const std::string leaf = path.filename().native();
  return !leaf.empty() && leaf != "." && leaf != "..";
}

}  // namespace

struct AccountFile::State {
  // Declared first, so that it is given back after the files are closed.
  OwnerIdentity identity;
  Fd folder{-1};
  std::string folder_path;  // the folder part of the path, as given
  Fd fd{-1};
  struct stat info {};
  // Why a file opened for editing could be opened for reading only.
  std::optional<OsError> write_refused;

  // `path` in the account file's folder when it lies there, as it does for
  // its backup; otherwise the path itself.
  Place place_of(const Path& path) const {
    if (folder.valid() && has_own_name(path) && path.parent_path().native() == folder_path) {
      return {folder.get(), path.filename().native()};
    }
    return {AT_FDCWD, path.native()};
  }
};

namespace {

// The folder of `path`, opened for nothing but finding names in it (Linux:
// O_PATH, which needs no right to read the folder). The folder's own path
// is followed as given.
Fd open_folder_of(const Path& path) {
  const Path parent = path.parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.native();
#if defined(__linux__) && defined(O_PATH)
  constexpr int kFolderAccess = O_PATH;
#else
  constexpr int kFolderAccess = O_RDONLY;
#endif
  return Fd(retry_on_interrupt(
      [&] { return ::open(folder.c_str(), kFolderAccess | O_DIRECTORY | O_CLOEXEC); }));
}

int open_at(const Place& place, int flags, mode_t mode = 0) {
  return retry_on_interrupt(
      [&] { return ::openat(place.folder, place.name.c_str(), flags | O_CLOEXEC, mode); });
}

int stat_at(const Place& place, struct stat& info, bool follow) {
  return ::fstatat(place.folder, place.name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

}  // namespace

AccountFile::AccountFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
AccountFile::AccountFile(AccountFile&&) noexcept = default;
AccountFile& AccountFile::operator=(AccountFile&&) noexcept = default;
AccountFile::~AccountFile() = default;

Expected<AccountFile, FileFailure> AccountFile::open(const Path& path, Purpose purpose,
                                                     Links links) {
  auto state = std::make_unique<State>();
  if (has_own_name(path)) {
    // The file and its backup are then found in one folder, whatever
    // happens to the folder's path meanwhile.
    state->folder = open_folder_of(path);
    if (!state->folder.valid()) return Unexpected(last_failure());
    state->folder_path = path.parent_path().native();
  }
  const Place place = state->place_of(path);
  // What the path names before it is opened: nothing that is not a file is
  // opened at all (opening a device can act on it), and a run as root takes
  // the owner's identity for what follows.
  struct stat before {};
  if (stat_at(place, before, links == Links::kFollow) != 0) return Unexpected(last_failure());
  if (S_ISLNK(before.st_mode)) return Unexpected(problem(FileProblem::kLink));
  if (!may_be_opened(before)) return Unexpected(problem(FileProblem::kNotRegular));
  if (auto taken = state->identity.take(before); !taken) {
    return Unexpected(system_failure(taken.error()));
  }

  const int follow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  const int flags = O_NONBLOCK | O_NOCTTY | follow;
  Fd fd(open_at(place, (purpose == Purpose::kEdit ? O_RDWR : O_RDONLY) | flags));
  if (!fd.valid() && purpose == Purpose::kEdit && (errno == EACCES || errno == EROFS)) {
    // A file that may not be written is still read and backed up; its write
    // is refused.
    state->write_refused = last_os_error();
    fd = Fd(open_at(place, O_RDONLY | flags));
  }
  if (!fd.valid()) {
    if (errno == ELOOP && links == Links::kRefuse) return Unexpected(problem(FileProblem::kLink));
    return Unexpected(last_failure());
  }
  if (::fstat(fd.get(), &state->info) != 0) return Unexpected(last_failure());
  if (!may_be_opened(state->info)) return Unexpected(problem(FileProblem::kNotRegular));
  if (!same_inode(before, state->info)) return Unexpected(problem(FileProblem::kReplaced));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  if (purpose == Purpose::kEdit && S_ISREG(state->info.st_mode) && take_lock(fd.get()) != 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return Unexpected(problem(FileProblem::kBusy));
    // A file system without locks still lets one run work.
    if (errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return Unexpected(last_failure());
    }
  }
  state->fd = std::move(fd);
  return AccountFile(std::move(state));
}

Expected<std::string, OsError> AccountFile::read_all() {
  const int fd = state_->fd.get();
  if (::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) return Unexpected(last_os_error());
  std::string bytes;
  if (state_->info.st_size > 0) {
    // A hint only: the file may change size while it is read. The byte past
    // the end lets the read that finds the end go into the same buffer.
    bytes.reserve(static_cast<std::size_t>(state_->info.st_size) + 1);
    posix::advise_large_pages(bytes.data(), bytes.capacity());
  }
  if (auto read = platform::read_all(fd, bytes); !read) return Unexpected(read.error());
  return bytes;
}

FileId AccountFile::id() const {
  return FileId{static_cast<std::uint64_t>(state_->info.st_dev),
                static_cast<std::uint64_t>(state_->info.st_ino)};
}

Expected<FileId, FileFailure> AccountFile::copy_to_backup(const Path& backup) {
  // Copying a folder would fail only at its first read, after the earlier
  // backup was gone.
  if (S_ISDIR(state_->info.st_mode)) return Unexpected(system_failure(os_error(EISDIR)));
  const Place place = state_->place_of(backup);
  // An earlier backup: only a plain file with one name, not marked
  // read-only, is replaced, and replaced by a new file.
  struct stat existing {};
  if (stat_at(place, existing, false) == 0) {
    if (S_ISLNK(existing.st_mode)) return Unexpected(problem(FileProblem::kLink));
    if (!S_ISREG(existing.st_mode)) return Unexpected(problem(FileProblem::kNotRegular));
    if (existing.st_nlink > 1) return Unexpected(problem(FileProblem::kLink));
    if ((existing.st_mode & S_IWUSR) == 0) return Unexpected(problem(FileProblem::kReadOnly));
    if (::unlinkat(place.folder, place.name.c_str(), 0) != 0 && errno != ENOENT) {
      return Unexpected(last_failure());
    }
  } else if (errno != ENOENT) {
    return Unexpected(last_failure());
  }
  // Taken before the backup is created: running out of memory must not leave
  // a backup cut short.
  std::string chunk(kChunk, '\0');
  // A new file or none: whatever was put at the path since it was looked at
  // (a link among them) makes the creation fail instead of being written.
  Fd out(open_at(place, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR));
  if (!out.valid()) {
    const OsError error = last_os_error();
    if (error.code == EEXIST && stat_at(place, existing, false) == 0 &&
        (S_ISLNK(existing.st_mode) || existing.st_nlink > 1)) {
      return Unexpected(problem(FileProblem::kLink));
    }
    return Unexpected(system_failure(error));
  }
  const auto copied = [&]() -> Expected<FileId, OsError> {
    const int in = state_->fd.get();
    if (::lseek(in, 0, SEEK_SET) < 0) return Unexpected(last_os_error());
    if (auto contents = copy_contents(in, out.get(), chunk); !contents) {
      return Unexpected(contents.error());
    }
    // Only the permission bits: a backup never carries setuid, setgid or
    // sticky bits, whatever the account file has.
    const mode_t permissions = (state_->info.st_mode & 0777) | S_IWUSR;
    if (::fchmod(out.get(), permissions) != 0) return Unexpected(last_os_error());
    const struct timespec times[2] = {{0, UTIME_OMIT}, state_->info.st_mtim};
    if (::futimens(out.get(), times) != 0) return Unexpected(last_os_error());
    struct stat made {};
    if (::fstat(out.get(), &made) != 0) return Unexpected(last_os_error());
    if (auto closed = out.close(); !closed) return Unexpected(closed.error());
    return FileId{static_cast<std::uint64_t>(made.st_dev), static_cast<std::uint64_t>(made.st_ino)};
  }();
  if (!copied) {
    // A backup is whole or absent.
    (void)::unlinkat(place.folder, place.name.c_str(), 0);
    return Unexpected(system_failure(copied.error()));
  }
  return *copied;
}

Expected<void, FileFailure> AccountFile::rewrite(std::string_view bytes) {
  const int fd = state_->fd.get();
  struct stat now {};
  if (::fstat(fd, &now) != 0) return Unexpected(last_failure());
  // Read-only for its owner stops every run, root's too.
  if ((now.st_mode & S_IWUSR) == 0) return Unexpected(problem(FileProblem::kReadOnly));
  if (state_->write_refused) return Unexpected(system_failure(*state_->write_refused));
  if (auto written = write_in_place(fd, bytes, now.st_size); !written) {
    return Unexpected(system_failure(written.error()));
  }
  // A failing close is an error of the write it ends; the lock goes with it.
  if (auto closed = state_->fd.close(); !closed) return Unexpected(system_failure(closed.error()));
  return {};
}

}  // namespace qpf::platform
