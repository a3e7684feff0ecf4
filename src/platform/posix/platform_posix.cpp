// The platform layer on POSIX systems. Paths are byte strings used
// unchanged; text is UTF-8.

#include "platform/platform.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <pthread.h>
#include <signal.h>
#include <time.h>
#if defined(__linux__)
#include <grp.h>
#include <sys/fsuid.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "platform/account_file_rules.hpp"
#include "platform/io_loops.hpp"
#include "platform/posix/account_file_calls.hpp"
#include "platform/posix/owner_identity.hpp"
#include "platform/posix/posix_support.hpp"
#include "platform/posix/resolve_posix.hpp"

namespace qpf::platform {
namespace {

using posix::account_file_calls;
using posix::Fd;
using posix::last_os_error;
using posix::open_retrying;
using posix::os_error;
using posix::retry_on_interrupt;
using posix::write_all;

constexpr std::size_t kChunk = 64 * 1024;
// What one copy_file_range call is asked for; the kernel moves at most about
// 2 GiB per call whatever it is asked.
[[maybe_unused]] constexpr std::size_t kCopyRequest = std::size_t{1} << 30;

// Writes `pieces` one after the other from `start` bytes into `fd`, with as
// few calls as the system allows.
Expected<void, OsError> write_pieces(int fd, std::span<const std::string_view> pieces,
                                     std::size_t start) {
  return detail::write_pieces_with(
      pieces,
      [fd](std::span<const std::string_view> rest, std::size_t skip,
           std::size_t offset) -> Expected<std::size_t, OsError> {
#if defined(__EMSCRIPTEN__)
        // The preview page's in-memory file system does not write a
        // gathering write as the parts say: one part a call there.
        const std::string_view part = rest[0].substr(skip);
        const ssize_t one = retry_on_interrupt([&] {
          return account_file_calls().pwrite(fd, part.data(), part.size(),
                                             static_cast<off_t>(offset));
        });
        if (one < 0) return Unexpected(last_os_error());
        return static_cast<std::size_t>(one);
#endif
        constexpr std::size_t kPerCall = 64;
        struct iovec parts[kPerCall];
        const std::size_t n = std::min(rest.size(), kPerCall);
        for (std::size_t i = 0; i < n; ++i) {
          const std::string_view part = i == 0 ? rest[0].substr(skip) : rest[i];
          parts[i].iov_base = const_cast<char*>(part.data());
          parts[i].iov_len = part.size();
        }
        const ssize_t written = retry_on_interrupt([&] {
          return account_file_calls().pwritev(fd, parts, static_cast<int>(n),
                                              static_cast<off_t>(offset));
        });
        if (written < 0) return Unexpected(last_os_error());
        return static_cast<std::size_t>(written);
      },
      [] { return os_error(EIO); }, start);
}

// Reads from `fd` to the end of the input, appending to `out` (a
// std::string or a ByteBuffer).
template <typename Buffer>
Expected<void, OsError> read_all(int fd, Buffer& out) {
  return detail::read_all_with(
      out, kChunk, [fd](char* data, std::size_t size) -> Expected<std::size_t, OsError> {
        const ssize_t n =
            retry_on_interrupt([&] { return account_file_calls().read(fd, data, size); });
        if (n < 0) return Unexpected(last_os_error());
        return static_cast<std::size_t>(n);
      });
}

// Writes all of `bytes` at the position of `fd`, as posix::write_all does,
// through the table.
Expected<void, OsError> write_all_of(int fd, std::string_view bytes) {
  return detail::write_all_with(
      bytes, bytes.size(),
      [fd](const char* data, std::size_t size) -> Expected<std::size_t, OsError> {
        const ssize_t n =
            retry_on_interrupt([&] { return account_file_calls().write(fd, data, size); });
        if (n < 0) return Unexpected(last_os_error());
        return static_cast<std::size_t>(n);
      },
      [] { return os_error(EIO); });
}

// The errors with which copy_file_range says that it cannot copy between
// these two files or on this system (another file system, an old kernel, a
// sandbox that refuses the call, a kind of file it does not handle), rather
// than that the copy itself failed. The read and write loop then copies, and
// reports the real error if there is one.
[[maybe_unused]] bool is_unsupported_copy(const OsError& error) {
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

Path file_name_as_reached(const Path& path) { return path; }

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

posix::AccountFileCalls posix::system_account_file_calls() {
  AccountFileCalls calls{};
  calls.openat = [](int folder, const char* name, int flags, mode_t mode) {
    return ::openat(folder, name, flags, mode);
  };
  calls.close = &::close;
  calls.fstat = [](int fd, struct stat* info) { return ::fstat(fd, info); };
  calls.fstatat = [](int folder, const char* name, struct stat* info, int flags) {
    return ::fstatat(folder, name, info, flags);
  };
  calls.fcntl = [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); };
  calls.flock = &::flock;
  calls.lseek = [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); };
  calls.read = [](int fd, void* data, size_t size) { return ::read(fd, data, size); };
  calls.write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
  calls.pwritev = [](int fd, const struct iovec* parts, int count, off_t offset) {
    return ::pwritev(fd, parts, count, offset);
  };
  calls.pwrite = [](int fd, const void* data, size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
  };
  calls.copy_file_range = [](int in, off_t* in_offset, int out, off_t* out_offset, size_t size,
                             unsigned flags) -> ssize_t {
#if defined(__linux__)
    return ::copy_file_range(in, in_offset, out, out_offset, size, flags);
#else
    (void)in, (void)in_offset, (void)out, (void)out_offset, (void)size, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
  };
  calls.ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };
  calls.fchown = &::fchown;
  calls.fchmod = &::fchmod;
  calls.futimens = &::futimens;
  calls.fgetxattr = [](int fd, const char* name, void* value, size_t size) -> ssize_t {
#if defined(__linux__)
    return ::fgetxattr(fd, name, value, size);
#else
    (void)fd, (void)name, (void)value, (void)size;
    errno = ENOTSUP;
    return -1;
#endif
  };
  calls.fsetxattr = [](int fd, const char* name, const void* value, size_t size, int flags) {
#if defined(__linux__)
    return ::fsetxattr(fd, name, value, size, flags);
#else
    (void)fd, (void)name, (void)value, (void)size, (void)flags;
    errno = ENOTSUP;
    return -1;
#endif
  };
  calls.fremovexattr = [](int fd, const char* name) {
#if defined(__linux__)
    return ::fremovexattr(fd, name);
#else
    (void)fd, (void)name;
    errno = ENOTSUP;
    return -1;
#endif
  };
  calls.fdatasync = [](int fd) {
#if defined(__APPLE__)
    return ::fsync(fd);
#else
    return ::fdatasync(fd);
#endif
  };
  calls.fsync = &::fsync;
  calls.renameat = &::renameat;
  calls.unlinkat = &::unlinkat;
  return calls;
}

posix::AccountFileCalls& posix::account_file_calls() {
  static AccountFileCalls calls = system_account_file_calls();
  return calls;
}

namespace {

FileFailure system_failure(OsError os) { return {FileProblem::kSystem, std::move(os), {}}; }
FileFailure last_failure() { return system_failure(last_os_error()); }
FileFailure problem(FileProblem what) { return {what, {}, {}}; }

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
rules::LockOutcome take_lock(int fd) {
  if (retry_on_interrupt([&] { return account_file_calls().flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    return rules::LockOutcome::kTaken;
  }
  switch (errno) {
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
      return rules::LockOutcome::kHeld;
    case ENOLCK:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOSYS:
    case EINVAL:
      return rules::LockOutcome::kNoLocks;
    default:
      return rules::LockOutcome::kSystemError;
  }
}

FileId id_of(const struct stat& info) {
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

rules::FileLook look_of(const struct stat& info) {
  rules::FileLook look;
  look.id = id_of(info);
  look.size = static_cast<std::uint64_t>(info.st_size);
  look.modified_high = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  look.modified_low = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  look.names = static_cast<std::uint64_t>(info.st_nlink);
  look.read_only = (info.st_mode & S_IWUSR) == 0;
  return look;
}

}  // namespace

// Where an account file and its backup are: a folder held open and a name
// in it.
struct Place {
  int folder = AT_FDCWD;
  std::string name;
};

namespace {

// The file-system user this thread works with: a run as root lends its
// owner's to a folder that is not root's alone.
uid_t file_system_user() {
#if defined(__linux__)
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
#else
  return ::geteuid();
#endif
}

// A link of the kernel's process view met on the way (/proc/self/fd/N) is
// never followed: the resolver's ELOOP says so.
FileFailure resolve_failure(posix::ResolveFailure failure) {
  return system_failure(std::move(failure.os));
}

}  // namespace

struct AccountFile::State {
  // Declared first, so that it is given back after the files are closed.
  OwnerIdentity identity;
  // The folder the path led to, resolved once, and the file's name in it
  // (never a link).
  Fd folder{-1};
  std::string name;
  // True when the path's final name was a link that was followed: a backup
  // beside that name is then made in the link's own folder, resolved in its
  // turn.
  bool final_link_followed = false;
  Fd fd{-1};
  Path opened_path;  // as given to open
  // The file as it was opened: the change is made only while the path
  // still names it, unchanged.
  struct stat info {};
  // Why a file opened for editing could be opened for reading only.
  std::optional<OsError> write_refused;

  Place place() const { return {folder.get(), name}; }

  // True when `path` lies in the folder reached, as a backup beside a file
  // reached without a final link does.
  bool beside(const Path& path) const {
    return !final_link_followed &&
           path.parent_path().native() == opened_path.parent_path().native();
  }
};

namespace {

int open_at(const Place& place, int flags, mode_t mode = 0) {
  return retry_on_interrupt([&] {
    return account_file_calls().openat(place.folder, place.name.c_str(), flags | O_CLOEXEC, mode);
  });
}

int stat_at(const Place& place, struct stat& info) {
  return account_file_calls().fstatat(place.folder, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

AccountFile::AccountFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
AccountFile::AccountFile(AccountFile&&) noexcept = default;
AccountFile& AccountFile::operator=(AccountFile&&) noexcept = default;
AccountFile::~AccountFile() = default;

Expected<AccountFile, FileFailure> AccountFile::open_once(const Path& path, Purpose purpose,
                                                          Links links,
                                                          const std::optional<FileId>& listed_in,
                                                          bool again) {
  // A rename puts the new file in place in one step: the name is never
  // missing meanwhile.
  (void)again;
  auto state = std::make_unique<State>();
  // The path is resolved once, name by name (posix/resolve_posix.hpp); the
  // file, its backup and its new content are then all found in the folder
  // reached, whatever happens to the path meanwhile. A path found by a search
  // or a listing keeps its final name: a link there is never followed.
  auto resolved = posix::resolve(
      path, links == Links::kFollow ? posix::FinalLink::kFollow : posix::FinalLink::kKeep);
  if (!resolved) return Unexpected(resolve_failure(std::move(resolved).error()));
  // A found file is worked on only in the folder whose listing found it: the
  // folder reached must be that very one, whatever took its name since.
  if (listed_in && !posix::is_folder(resolved->folder.get(), *listed_in)) {
    return Unexpected(problem(FileProblem::kFolderReplaced));
  }
  state->identity = std::move(resolved->identity);
  state->folder = std::move(resolved->folder);
  state->name = std::move(resolved->name);
  state->final_link_followed = resolved->final_link_followed;
  state->opened_path = path;
  const Place place = state->place();
  // What the name is before it is opened: nothing that is not a file is
  // opened at all (opening a device can act on it).
  struct stat before {};
  if (stat_at(place, before) != 0) return Unexpected(last_failure());
  // A link where the resolution found none was put there since: the path is
  // resolved again when it was the user's to follow.
  if (S_ISLNK(before.st_mode)) {
    return Unexpected(
        problem(links == Links::kRefuse ? FileProblem::kLink : FileProblem::kReplaced));
  }
  if (!may_be_opened(before)) return Unexpected(problem(FileProblem::kNotRegular));
  // A run as root that reached the file through folders of root's alone
  // takes the file owner's identity for what follows; one that passed a
  // folder of another user's keeps that user's.
  const bool lent_by_folder = state->identity.lent();
  if (auto taken = state->identity.take(before); !taken) {
    return Unexpected(system_failure(taken.error()));
  }

  // The name is never a link by now: one put there since it was looked at
  // is refused, never followed.
  const int flags = O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  Fd fd(open_at(place, (purpose == Purpose::kEdit ? O_RDWR : O_RDONLY) | flags));
  // Another user's file in a folder whose owner lends the run their rights:
  // what that owner may not change is refused as the system refuses it, before
  // anything is read or backed up in their folder.
  const bool others_file = lent_by_folder && before.st_uid != file_system_user();
  if (!fd.valid() && purpose == Purpose::kEdit && (errno == EACCES || errno == EROFS) &&
      !(others_file && errno == EACCES)) {
    // A file that may not be written is still read and backed up; its write
    // is refused.
    state->write_refused = last_os_error();
    fd = Fd(open_at(place, O_RDONLY | flags));
  }
  if (!fd.valid()) {
    if (errno == ELOOP) {
      return Unexpected(
          problem(links == Links::kRefuse ? FileProblem::kLink : FileProblem::kReplaced));
    }
    return Unexpected(last_failure());
  }
  if (account_file_calls().fstat(fd.get(), &state->info) != 0) return Unexpected(last_failure());
  if (!may_be_opened(state->info)) return Unexpected(problem(FileProblem::kNotRegular));
  if (!same_inode(before, state->info)) return Unexpected(problem(FileProblem::kReplaced));
  // Reading waits for data again; where the flag cannot be cleared, a
  // regular file is read alike.
  const int status = account_file_calls().fcntl(fd.get(), F_GETFL, 0);
  if (status >= 0) (void)account_file_calls().fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  if (purpose == Purpose::kEdit && S_ISREG(state->info.st_mode)) {
    const rules::LockOutcome lock = take_lock(fd.get());
    if (auto accepted = rules::accept_lock(lock, last_os_error()); !accepted) {
      return Unexpected(accepted.error());
    }
  }
  if (purpose == Purpose::kEdit) {
    // The lock is on the file opened: if another run put a new file in its
    // place before the lock was taken, the path now names that one, and this
    // run must work on it instead (open makes the open again).
    struct stat now {};
    if (stat_at(place, now) != 0 || !same_inode(now, state->info)) {
      return Unexpected(problem(FileProblem::kReplaced));
    }
  }
  state->fd = std::move(fd);
  return AccountFile(std::move(state));
}

Expected<std::string, OsError> AccountFile::read_all() {
  const int fd = state_->fd.get();
  if (account_file_calls().lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) {
    return Unexpected(last_os_error());
  }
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

Expected<ByteBuffer, OsError> AccountFile::read_bytes() {
  const int fd = state_->fd.get();
  if (account_file_calls().lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) {
    return Unexpected(last_os_error());
  }
  // A hint only, as above.
  ByteBuffer bytes = ByteBuffer::with_room(
      state_->info.st_size > 0 ? static_cast<std::size_t>(state_->info.st_size) + 1 : kChunk);
  if (auto read = platform::read_all(fd, bytes); !read) return Unexpected(read.error());
  return bytes;
}

FileId AccountFile::id() const { return id_of(state_->info); }

namespace {

// The signals that end a run from its terminal or its session (Ctrl+C,
// Ctrl+\, a closed terminal, a plain kill) wait while a file is being made
// and put in place, so that such an ending never leaves a new file behind
// under its temporary name; they take effect as soon as the step is over.
// Only SIGKILL and a power cut end a run in the middle of one.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
    held_ = ::pthread_sigmask(SIG_BLOCK, &held, &before_) == 0;
  }
  ~SignalsHeld() {
    if (held_) (void)::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_{};
  bool held_ = false;
};

// A name for a file being made in the account file's folder, unused so far
// (the creation refuses one that exists): a dot, the tool's name, a random
// part and `kind`. No folder listing or drive scan takes it for an account
// file, which begins with "core_user_" and ends in ".dat", nor for a backup.
std::string temporary_name(std::string_view kind) {
  static std::uint64_t counter = 0;
  struct timespec now {};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t mixed = (static_cast<std::uint64_t>(::getpid()) << 40) ^
                        (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                        static_cast<std::uint64_t>(now.tv_nsec) ^ (++counter << 52);
  // splitmix64's finaliser: every bit of the input moves every bit of the name.
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
  mixed ^= mixed >> 31;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".probe-formations-";
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(mixed >> shift) & 0xF];
  name += '.';
  name += kind;
  return name;
}

// A file made under a temporary name in `folder`, removed when this goes
// unless it was put in place.
class NewFile {
 public:
  NewFile(int folder, std::string_view kind) : folder_(folder), kind_(kind) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { remove(); }

  // Creates it, never through a link, never reusing a file.
  Expected<void, OsError> create() {
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(kind_);
      const int fd = retry_on_interrupt([&] {
        return account_file_calls().openat(
            folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
            S_IRUSR | S_IWUSR);
      });
      if (fd >= 0) {
        fd_ = fd;
        name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST || attempt == 100) return Unexpected(last_os_error());
    }
  }

  int fd() const { return fd_; }

  // Writes its data out to the disk and closes it; a failing close is an
  // error of the writes it ends.
  Expected<void, OsError> finish() {
    if (retry_on_interrupt([&] { return account_file_calls().fdatasync(fd_); }) != 0) {
      return Unexpected(last_os_error());
    }
    const int fd = std::exchange(fd_, -1);
    if (account_file_calls().close(fd) != 0 && errno != EINTR) return Unexpected(last_os_error());
    return {};
  }

  // Renames it to `name` in its folder, replacing what stands there.
  Expected<void, OsError> put_in_place(const std::string& name) {
    if (account_file_calls().renameat(folder_, name_.c_str(), folder_, name.c_str()) != 0) {
      return Unexpected(last_os_error());
    }
    name_.clear();
    return {};
  }

  // Closes and removes it, unless it was put in place; once.
  void remove() {
    if (fd_ >= 0) (void)account_file_calls().close(std::exchange(fd_, -1));
    if (!name_.empty()) {
      (void)account_file_calls().unlinkat(folder_, name_.c_str(), 0);
      name_.clear();
    }
  }

 private:
  int folder_;
  std::string_view kind_;
  int fd_ = -1;
  std::string name_;
};

// Writes a folder's entries out to the disk, so that a rename in it
// survives a power cut. A folder this run may not open for reading, or a
// file system that cannot sync folders, is left to the system.
Expected<void, OsError> sync_folder(int folder) {
  Fd opened(retry_on_interrupt([&] {
    return account_file_calls().openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }));
  if (!opened.valid()) {
    if (errno == EACCES || errno == EPERM) return {};
    return Unexpected(last_os_error());
  }
  if (retry_on_interrupt([&] { return account_file_calls().fsync(opened.get()); }) != 0 &&
      errno != EINVAL && errno != EROFS && errno != EBADF) {
    return Unexpected(last_os_error());
  }
  return {};
}

// Copies `length` bytes from the position of `in` to that of `out`: inside
// the kernel where it can, through `chunk` otherwise. Stops early where the
// input ends sooner.
Expected<void, OsError> copy_range(int in, int out, off_t length, std::string& chunk) {
  const posix::AccountFileCalls& calls = account_file_calls();
  bool in_kernel = true;
  while (length > 0) {
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<off_t>(length, static_cast<off_t>(in_kernel ? kCopyRequest : chunk.size())));
    ssize_t n = 0;
    if (in_kernel) {
      n = retry_on_interrupt(
          [&] { return calls.copy_file_range(in, nullptr, out, nullptr, wanted, 0); });
      if (n < 0 && !is_unsupported_copy(last_os_error())) return Unexpected(last_os_error());
      if (n <= 0) {
        in_kernel = false;
        continue;
      }
    } else {
      n = retry_on_interrupt([&] { return calls.read(in, chunk.data(), wanted); });
      if (n < 0) return Unexpected(last_os_error());
      if (n == 0) return {};
      auto written =
          write_all_of(out, std::string_view(chunk).substr(0, static_cast<std::size_t>(n)));
      if (!written) return written;
    }
    length -= n;
  }
  return {};
}

// Copies the whole of `in`, `size` bytes long, to the empty `out`, its holes
// as holes: only the ranges that hold data are copied, and the length is
// set at the end. Where the system cannot tell data from holes, everything
// is copied.
Expected<void, OsError> copy_keeping_holes(int in, int out, off_t size, std::string& chunk) {
  const posix::AccountFileCalls& calls = account_file_calls();
  off_t at = 0;
  while (at < size) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    off_t data = calls.lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole from here
    off_t hole = data < 0 ? -1 : calls.lseek(in, data, SEEK_HOLE);
#else
    off_t data = -1;
    off_t hole = -1;
#endif
    if (data < 0 || hole < 0) {
      // No word on holes: everything from here is data.
      data = at;
      hole = size;
    }
    hole = std::min(hole, size);
    if (calls.lseek(in, data, SEEK_SET) < 0 || calls.lseek(out, data, SEEK_SET) < 0) {
      return Unexpected(last_os_error());
    }
    if (auto copied = copy_range(in, out, hole - data, chunk); !copied) return copied;
    at = hole;
  }
  // A trailing hole; then what the file holds past the size it gave, as a
  // file of the kernel's views holds with a size of 0.
  if (calls.ftruncate(out, size) != 0 || calls.lseek(in, size, SEEK_SET) < 0 ||
      calls.lseek(out, size, SEEK_SET) < 0) {
    return Unexpected(last_os_error());
  }
  return copy_range(in, out, std::numeric_limits<off_t>::max(), chunk);
}

#if defined(__linux__)
constexpr const char* kAccessAcl = "system.posix_acl_access";
#endif

// Gives `to` the access ACL of `from`, or none: a default ACL of the folder
// that the new file inherited never grants more than the original grants.
// A file system without ACLs has nothing to give or take.
Expected<void, OsError> copy_acl(int from, int to) {
#if defined(__linux__)
  const posix::AccountFileCalls& calls = account_file_calls();
  std::string acl(256, '\0');
  ssize_t size = calls.fgetxattr(from, kAccessAcl, acl.data(), acl.size());
  if (size < 0 && errno == ERANGE) {
    size = calls.fgetxattr(from, kAccessAcl, nullptr, 0);
    if (size >= 0) {
      acl.resize(static_cast<std::size_t>(size));
      size = calls.fgetxattr(from, kAccessAcl, acl.data(), acl.size());
    }
  }
  if (size >= 0) {
    if (calls.fsetxattr(to, kAccessAcl, acl.data(), static_cast<std::size_t>(size), 0) != 0) {
      return Unexpected(last_os_error());
    }
    return {};
  }
  if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return Unexpected(last_os_error());
  }
  if (calls.fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    return Unexpected(last_os_error());
  }
#else
  (void)from;
  (void)to;
#endif
  return {};
}

// Gives the new file `to` the group of `original` where the run may, its
// access ACL, and `permissions`; where the group could not be given, no
// member of the group the file got instead gains a right the original's
// permission bits did not give everyone (a setgid folder's group, say).
// The owner too where the run may, when `with_owner`.
Expected<void, OsError> copy_access(const struct stat& original, int from, int to,
                                    mode_t permissions, bool with_owner) {
  const posix::AccountFileCalls& calls = account_file_calls();
  const uid_t owner = with_owner ? original.st_uid : static_cast<uid_t>(-1);
  if (calls.fchown(to, owner, original.st_gid) != 0 &&
      (!with_owner || calls.fchown(to, static_cast<uid_t>(-1), original.st_gid) != 0) &&
      errno != EPERM && errno != EINVAL) {
    return Unexpected(last_os_error());
  }
  struct stat made {};
  if (calls.fstat(to, &made) != 0) return Unexpected(last_os_error());
  if (made.st_gid != original.st_gid) {
    permissions = (permissions & ~S_IRWXG) | ((permissions & S_IRWXO) << 3);
  }
  if (auto acl = copy_acl(from, to); !acl) return acl;
  if (calls.fchmod(to, permissions) != 0) return Unexpected(last_os_error());
  return {};
}

// The steps of a backup at `place`, in the folder of the account file
// `state` holds or in the one its link leads to.
class BackupAt final : public rules::BackupSteps {
 public:
  BackupAt(const AccountFile::State& state, Place place)
      : state_(state), place_(std::move(place)), out_(place_.folder, "backup-being-made") {}

  Expected<rules::BackupLook, OsError> look_at_backup() override {
    rules::BackupLook look;
    struct stat existing {};
    if (stat_at(place_, existing) != 0) {
      if (errno == ENOENT) return look;
      return Unexpected(last_os_error());
    }
    look.kind = S_ISLNK(existing.st_mode)   ? rules::BackupKind::kLink
                : S_ISREG(existing.st_mode) ? rules::BackupKind::kFile
                                            : rules::BackupKind::kNotRegular;
    look.names = static_cast<std::uint64_t>(existing.st_nlink);
    look.read_only = (existing.st_mode & S_IWUSR) == 0;
    return look;
  }

  Expected<void, OsError> create_temporary() override {
    signals_.emplace();
    return out_.create();
  }

  Expected<FileId, OsError> fill_temporary() override {
    const int in = state_.fd.get();
    struct stat source {};
    if (account_file_calls().fstat(in, &source) != 0) return Unexpected(last_os_error());
    if (auto contents = copy_keeping_holes(in, out_.fd(), source.st_size, chunk_); !contents) {
      return Unexpected(contents.error());
    }
    // Only the permission bits: a backup never carries setuid, setgid or
    // sticky bits, whatever the account file has.
    const mode_t permissions = (state_.info.st_mode & 0777) | S_IWUSR;
    if (auto access = copy_access(state_.info, in, out_.fd(), permissions, false); !access) {
      return Unexpected(access.error());
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, state_.info.st_mtim};
    if (account_file_calls().futimens(out_.fd(), times) != 0) return Unexpected(last_os_error());
    struct stat result {};
    if (account_file_calls().fstat(out_.fd(), &result) != 0) return Unexpected(last_os_error());
    return id_of(result);
  }

  Expected<void, OsError> finish_temporary() override { return out_.finish(); }
  Expected<void, OsError> put_in_place() override { return out_.put_in_place(place_.name); }
  void remove_temporary() override { out_.remove(); }
  Expected<void, OsError> sync_folder() override { return platform::sync_folder(place_.folder); }

 private:
  const AccountFile::State& state_;
  Place place_;
  // Taken before the backup is begun: running out of memory must not end
  // the run half way.
  std::string chunk_ = std::string(kChunk, '\0');
  // Declared before the new file, so that the signals wait until it is
  // removed.
  std::optional<SignalsHeld> signals_;
  NewFile out_;
};

// The steps of putting new content in the place of the file `state` holds.
class ReplacementOf final : public rules::ReplaceSteps {
 public:
  explicit ReplacementOf(AccountFile::State& state)
      : state_(state),
        place_(state.place()),
        opened_(look_of(state.info)),
        out_(place_.folder, "new-content") {}

  const rules::FileLook& as_opened() const override { return opened_; }

  Expected<rules::FileLook, OsError> look_at_open_file() override {
    struct stat now {};
    if (account_file_calls().fstat(state_.fd.get(), &now) != 0) {
      return Unexpected(last_os_error());
    }
    return look_of(now);
  }

  std::optional<OsError> write_refused() const override { return state_.write_refused; }

  // The new file takes the name in the folder reached: a link the user
  // named stays a link, to the new file.
  Expected<std::optional<rules::FileLook>, OsError> look_at_name() override {
    struct stat named {};
    if (stat_at(place_, named) != 0) {
      if (errno == ENOENT) return std::optional<rules::FileLook>();
      return Unexpected(last_os_error());
    }
    if (place_.name == "." || place_.name == "..") return Unexpected(os_error(EISDIR));
    return std::optional<rules::FileLook>(look_of(named));
  }

  Expected<void, OsError> create_temporary() override {
    signals_.emplace();
    return out_.create();
  }

  Expected<void, OsError> fill_temporary(const AccountFile::ContentParts& content) override {
    std::size_t offset = 0;
    detail::GatheredWrites gathered(
        [&](std::span<const std::string_view> parts) -> Expected<void, OsError> {
          auto all = write_pieces(out_.fd(), parts, offset);
          if (all) {
            for (const std::string_view part : parts) offset += part.size();
          }
          return all;
        });
    content([&gathered](std::string_view part) { gathered.part(part); });
    if (auto all = gathered.finish(); !all) return all;
    return copy_access(state_.info, state_.fd.get(), out_.fd(), state_.info.st_mode & 07777, true);
  }

  Expected<void, OsError> finish_temporary() override { return out_.finish(); }
  Expected<void, OsError> put_in_place() override { return out_.put_in_place(place_.name); }
  void remove_temporary() override { out_.remove(); }
  Expected<void, OsError> sync_folder() override { return platform::sync_folder(place_.folder); }

  // The handle now holds the old file, which no name leads to: it ends here,
  // and the lock goes with it.
  void end() override {
    struct stat replaced {};
    if (stat_at(place_, replaced) == 0) state_.info = replaced;
    (void)state_.fd.close();
  }

 private:
  AccountFile::State& state_;
  Place place_;
  rules::FileLook opened_;
  std::optional<SignalsHeld> signals_;
  NewFile out_;
};

}  // namespace

Expected<FileId, FileFailure> AccountFile::copy_to_backup(const Path& backup) {
  // Copying a folder would fail only at its first read.
  if (S_ISDIR(state_->info.st_mode)) return Unexpected(system_failure(os_error(EISDIR)));
  // A backup beside the file is made in the folder reached; one elsewhere
  // (beside a link the user named) in the folder its path leads to, resolved
  // by the same rules, with the identity the file was opened with.
  std::optional<posix::Resolved> elsewhere;
  Place place = state_->place();
  if (state_->beside(backup)) {
    place.name = backup.filename().native();
  } else {
    auto resolved = posix::resolve(backup, posix::FinalLink::kKeep);
    if (!resolved) return Unexpected(resolve_failure(std::move(resolved).error()));
    elsewhere = std::move(*resolved);
    place = Place{elsewhere->folder.get(), elsewhere->name};
  }
  // A backup path without a name of its own, which no account path has, is
  // refused as the system refuses making a file there.
  if (place.name == "." || place.name == ".." || place.name.empty()) {
    return Unexpected(system_failure(os_error(EISDIR)));
  }
  BackupAt steps(*state_, std::move(place));
  return rules::make_backup(steps);
}

Expected<void, FileFailure> AccountFile::rewrite(const ContentParts& content) {
  ReplacementOf steps(*state_);
  return rules::replace_content(steps, content);
}

}  // namespace qpf::platform
