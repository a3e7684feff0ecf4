// The file-system double (see the header): the __wrap_* side for the calls
// the faults test program is linked with --wrap for, and the functions put
// in the platform layer's table of account-file calls. Each passes through
// to the system's call unless the installed plan picks it.

#include "fault_injection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/account_file_calls.hpp"

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_openat(int folder, const char* path, int flags, ...);
int __real_fstatat(int folder, const char* path, struct stat* info, int flags);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_close(int fd);
int __real_fstat(int fd, struct stat* info);
int __real_stat(const char* path, struct stat* info);
int __real_fchmod(int fd, mode_t mode);
int __real_fdatasync(int fd);
int __real_fsync(int fd);
int __real_renameat(int old_folder, const char* old_path, int new_folder, const char* new_path);
int __real_fchown(int fd, uid_t owner, gid_t group);
}

namespace qpf::faults {
namespace {

namespace posix = qpf::platform::posix;

// Short transfers move at most this many bytes per call, so that a loop
// around read or write has to go round many times.
constexpr std::size_t kShortTransferBytes = 7;

struct OpenFile {
  bool picked = false;  // opened by the open the plan picked
  int transfers = 0;    // reads or writes the plan has let through half-way
};

struct State {
  std::optional<FaultPlan> plan;
  int matching_opens = 0;
  int matching_syncs = 0;  // kFsync: syncs of the folders opened as the plan says
  int hits = 0;
  bool interrupted = false;
  std::unordered_map<int, OpenFile> files;
  std::string link_target;
};

// A function-local static: the wrappers may run before main (gtest's own
// start-up calls them too).
State& state() {
  static State instance;
  return instance;
}

Access access_of(int flags) {
  return (flags & O_ACCMODE) == O_RDONLY ? Access::kReadOnly : Access::kWriting;
}

bool path_matches(const FaultPlan& plan, const char* path) {
  return path != nullptr && std::string_view(path).ends_with(plan.path_suffix);
}

int failed(int error) {
  ++state().hits;
  errno = error;
  return -1;
}

// True once per plan: the single interruption of kInterruptOnce.
bool interrupt_now() {
  State& s = state();
  if (s.interrupted) return false;
  s.interrupted = true;
  ++s.hits;
  return true;
}

// The plan, when it targets `call` on the file behind `fd`.
const FaultPlan* plan_for(int fd, Call call) {
  State& s = state();
  if (!s.plan || s.plan->call != call) return nullptr;
  const auto file = s.files.find(fd);
  if (file == s.files.end() || !file->second.picked) return nullptr;
  return &*s.plan;
}

// Read, write and copy share their faults; `transfer` does the real call on
// `fd`, the file the plan picked.
template <typename Transfer>
ssize_t transfer_with_plan(const FaultPlan* plan, int fd, std::size_t count, Transfer transfer) {
  if (plan == nullptr) return transfer(count);
  switch (plan->effect) {
    case Effect::kFail:
      return failed(plan->error);
    case Effect::kShortTransfer:
      ++state().hits;
      return transfer(std::min(count, kShortTransferBytes));
    case Effect::kStall:
      ++state().hits;
      return 0;
    case Effect::kFailAfterHalf: {
      OpenFile& file = state().files[fd];
      if (file.transfers > 0 || count / 2 == 0) return failed(plan->error);
      ++file.transfers;
      ++state().hits;
      return transfer(count / 2);
    }
    case Effect::kInterruptOnce:
      if (interrupt_now()) {
        errno = EINTR;
        return -1;
      }
      return transfer(count);
    case Effect::kPlantLink:
      return transfer(count);
  }
  return transfer(count);
}

template <typename Transfer>
ssize_t transfer_with_faults(int fd, std::size_t count, Call call, Transfer transfer) {
  return transfer_with_plan(plan_for(fd, call), fd, count, transfer);
}

// Calls that only succeed or fail (fstat, ftruncate, fchmod, futimens, the syncs,
// fchown, the ACL calls, flock, the seeks for holes).
template <typename Real>
auto simple_call(int fd, Call call, Real real) -> decltype(real()) {
  const FaultPlan* plan = plan_for(fd, call);
  if (plan == nullptr) return real();
  if (plan->effect == Effect::kInterruptOnce) {
    if (interrupt_now()) {
      errno = EINTR;
      return -1;
    }
    return real();
  }
  return failed(plan->error);
}

// The calls only an account file's change makes are swapped in the
// platform layer's table of calls instead, with the same plans.
const posix::AccountFileCalls& system_calls() {
  static const posix::AccountFileCalls calls = posix::system_account_file_calls();
  return calls;
}

// The same faults as write's, a short transfer taking the first bytes of
// the parts.
ssize_t table_pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  return transfer_with_faults(fd, total, Call::kWrite, [&](std::size_t n) {
    std::vector<struct iovec> first;
    for (int i = 0; i < count && n > 0; ++i) {
      first.push_back(parts[i]);
      first.back().iov_len = std::min(n, parts[i].iov_len);
      n -= first.back().iov_len;
    }
    return system_calls().pwritev(fd, first.data(), static_cast<int>(first.size()), offset);
  });
}

ssize_t table_copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t count,
                              unsigned flags) {
  const auto real = [&](std::size_t n) {
    return system_calls().copy_file_range(in, in_offset, out, out_offset, n, flags);
  };
  // The kernel copies at most what the input still holds, whatever it is
  // asked for: "half" of a copy is half of that.
  struct stat info {};
  const off_t at = in_offset != nullptr ? *in_offset : ::lseek(in, 0, SEEK_CUR);
  if (__real_fstat(in, &info) == 0 && S_ISREG(info.st_mode) && at >= 0 && at <= info.st_size) {
    count = std::min(count, static_cast<std::size_t>(info.st_size - at));
  }
  const std::pair<int, Call> candidates[] = {{in, Call::kCopyFileRange},
                                             {out, Call::kCopyFileRange},
                                             {in, Call::kRead},
                                             {out, Call::kWrite}};
  for (const auto& [fd, call] : candidates) {
    if (const auto* plan = plan_for(fd, call)) return transfer_with_plan(plan, fd, count, real);
  }
  return real(count);
}

int table_ftruncate(int fd, off_t length) {
  return simple_call(fd, Call::kFtruncate, [&] { return system_calls().ftruncate(fd, length); });
}

int table_futimens(int fd, const struct timespec times[2]) {
  return simple_call(fd, Call::kFutimens, [&] { return system_calls().futimens(fd, times); });
}

int table_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return simple_call(fd, Call::kSetAcl,
                     [&] { return system_calls().fsetxattr(fd, name, value, size, flags); });
}

int table_fremovexattr(int fd, const char* name) {
  return simple_call(fd, Call::kSetAcl, [&] { return system_calls().fremovexattr(fd, name); });
}

// Only the seeks for holes; the others pass.
off_t table_lseek(int fd, off_t offset, int whence) {
  if (whence != SEEK_DATA && whence != SEEK_HOLE) return system_calls().lseek(fd, offset, whence);
  return simple_call(fd, Call::kSeekHoles,
                     [&] { return system_calls().lseek(fd, offset, whence); });
}

int table_flock(int fd, int operation) {
  return simple_call(fd, Call::kFlock, [&] { return system_calls().flock(fd, operation); });
}

void swap_table() {
  posix::AccountFileCalls& calls = posix::account_file_calls();
  calls.pwritev = &table_pwritev;
  calls.copy_file_range = &table_copy_file_range;
  calls.ftruncate = &table_ftruncate;
  calls.futimens = &table_futimens;
  calls.fsetxattr = &table_fsetxattr;
  calls.fremovexattr = &table_fremovexattr;
  calls.lseek = &table_lseek;
  calls.flock = &table_flock;
}

}  // namespace

void inject(FaultPlan plan, std::string link_target) {
  swap_table();
  State& s = state();
  s.plan = std::move(plan);
  s.link_target = std::move(link_target);
  s.matching_opens = 0;
  s.matching_syncs = 0;
  s.hits = 0;
  s.interrupted = false;
  for (auto& [fd, file] : s.files) file = OpenFile{};
}

void clear_faults() {
  inject(FaultPlan{});
  state().plan.reset();
}

int fault_hits() { return state().hits; }

}  // namespace qpf::faults

using qpf::faults::Call;
using qpf::faults::Effect;

namespace {

// An open of `path` in `folder`: the plan picks it or not, and may fail it
// or plant a link at the path first.
template <typename Real>
int open_with_plan(int folder, const char* path, int flags, Real real) {
  auto& s = qpf::faults::state();
  bool picked = false;
  if (s.plan && qpf::faults::path_matches(*s.plan, path) &&
      (s.plan->access == qpf::faults::Access::kAny ||
       s.plan->access == qpf::faults::access_of(flags))) {
    ++s.matching_opens;
    // A folder is opened for other ends than its sync (its access list read):
    // a sync plan counts the syncs instead.
    picked = s.plan->occurrence == 0 || s.plan->call == Call::kFsync ||
             s.plan->occurrence == s.matching_opens;
  }
  if (picked && s.plan->call == Call::kOpen && s.plan->effect == Effect::kPlantLink) {
    ++s.hits;
    (void)::unlinkat(folder, path, 0);
    if (::symlinkat(s.link_target.c_str(), folder, path) != 0) return -1;
  } else if (picked && s.plan->call == Call::kOpen) {
    if (s.plan->effect == Effect::kInterruptOnce) {
      if (qpf::faults::interrupt_now()) {
        --s.matching_opens;  // the retry is the same open
        errno = EINTR;
        return -1;
      }
    } else {
      return qpf::faults::failed(s.plan->error);
    }
  }
  const int fd = real();
  if (fd >= 0) s.files[fd] = qpf::faults::OpenFile{picked, 0};
  return fd;
}

mode_t mode_of(int flags, va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return static_cast<mode_t>(va_arg(args, unsigned int));
  }
  return 0;
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_with_plan(AT_FDCWD, path, flags, [&] { return __real_open(path, flags, mode); });
}

int __wrap_openat(int folder, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_with_plan(folder, path, flags,
                        [&] { return __real_openat(folder, path, flags, mode); });
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  return qpf::faults::transfer_with_faults(
      fd, count, Call::kRead, [&](std::size_t n) { return __real_read(fd, buffer, n); });
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  return qpf::faults::transfer_with_faults(
      fd, count, Call::kWrite, [&](std::size_t n) { return __real_write(fd, buffer, n); });
}

int __wrap_close(int fd) {
  const qpf::faults::FaultPlan* plan = qpf::faults::plan_for(fd, Call::kClose);
  std::optional<int> error;
  if (plan != nullptr) {
    if (plan->effect != Effect::kInterruptOnce) {
      error = plan->error;
    } else if (qpf::faults::interrupt_now()) {
      error = EINTR;
    }
  }
  qpf::faults::state().files.erase(fd);
  // Like Linux, a failing close still releases the descriptor.
  const int result = __real_close(fd);
  if (!error) return result;
  if (*error != EINTR) ++qpf::faults::state().hits;
  errno = *error;
  return -1;
}

int __wrap_fstat(int fd, struct stat* info) {
  return qpf::faults::simple_call(fd, Call::kFstat, [&] { return __real_fstat(fd, info); });
}

int __wrap_stat(const char* path, struct stat* info) {
  const auto& s = qpf::faults::state();
  if (s.plan && s.plan->call == Call::kStat && qpf::faults::path_matches(*s.plan, path)) {
    return qpf::faults::failed(s.plan->error);
  }
  return __real_stat(path, info);
}

int __wrap_fstatat(int folder, const char* path, struct stat* info, int flags) {
  const auto& s = qpf::faults::state();
  if (s.plan && s.plan->call == Call::kStat && qpf::faults::path_matches(*s.plan, path)) {
    return qpf::faults::failed(s.plan->error);
  }
  return __real_fstatat(folder, path, info, flags);
}

int __wrap_fchmod(int fd, mode_t mode) {
  return qpf::faults::simple_call(fd, Call::kFchmod, [&] { return __real_fchmod(fd, mode); });
}

int __wrap_fdatasync(int fd) {
  return qpf::faults::simple_call(fd, Call::kFdatasync, [&] { return __real_fdatasync(fd); });
}

int __wrap_fsync(int fd) {
  auto& s = qpf::faults::state();
  if (s.plan && s.plan->call == Call::kFsync && s.plan->occurrence != 0) {
    const auto file = s.files.find(fd);
    if (file == s.files.end() || !file->second.picked || ++s.matching_syncs != s.plan->occurrence) {
      return __real_fsync(fd);
    }
  }
  return qpf::faults::simple_call(fd, Call::kFsync, [&] { return __real_fsync(fd); });
}

int __wrap_renameat(int old_folder, const char* old_path, int new_folder, const char* new_path) {
  const auto& s = qpf::faults::state();
  if (s.plan && s.plan->call == Call::kRename && qpf::faults::path_matches(*s.plan, new_path)) {
    if (s.plan->effect != Effect::kPlantLink) return qpf::faults::failed(s.plan->error);
    ++qpf::faults::state().hits;
    (void)::unlinkat(new_folder, new_path, 0);
    if (::symlinkat(s.link_target.c_str(), new_folder, new_path) != 0) return -1;
  }
  return __real_renameat(old_folder, old_path, new_folder, new_path);
}

int __wrap_fchown(int fd, uid_t owner, gid_t group) {
  return qpf::faults::simple_call(fd, Call::kFchown,
                                  [&] { return __real_fchown(fd, owner, group); });
}

}  // extern "C"
