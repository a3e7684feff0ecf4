#pragma once

// A test double for the file operations of the POSIX platform layer. The
// calls that only an account file's change makes (the gathering write, the
// kernel's copy, the length, the times, the ACL, the seeks for holes, the
// lock) are swapped in the layer's table of account-file calls
// (platform/posix/account_file_calls.hpp) when a plan is installed; the
// faults test program is linked with -Wl,--wrap for the calls that packages
// and the resolver make too, so the program's own calls of those functions
// land in fault_injection.cpp. Both pass through to the real call unless the
// current fault plan picks them. Nothing of this exists in the shipped tool.
//
// A plan names one kind of call, the file it concerns (by the end of the
// path it was opened with), optionally the access mode of that open and which
// matching open it is, and what happens: the call fails with an errno, moves
// fewer bytes than asked, moves half and then fails, or is interrupted once.

#include <cerrno>
#include <cstring>
#include <string>

namespace qpf::faults {

// kCopyFileRange is the kernel's copy between two files; a plan for kRead on
// its input or for kWrite on its output applies to it too, since it does
// both.
enum class Call {
  kOpen,
  kRead,
  kWrite,
  kCopyFileRange,
  kClose,
  kFstat,
  kStat,
  kFtruncate,
  kFchmod,
  kFutimens,
  kFdatasync,
  kFsync,   // of a folder, opened as "." from the folder's descriptor
  kRename,  // matched by the path of the name it gives
  kFchown,
  kSetAcl,     // fsetxattr and fremovexattr
  kSeekHoles,  // lseek with SEEK_DATA or SEEK_HOLE (other seeks pass)
  kFlock,
};

enum class Access { kAny, kReadOnly, kWriting };

enum class Effect {
  kFail,           // the call fails with `error` (close still releases the descriptor)
  kShortTransfer,  // every read, write or copy moves at most a few bytes
  kFailAfterHalf,  // the first read, write or copy moves half the bytes, the next fails with
                   // `error`
  kInterruptOnce,  // the first matching call fails with EINTR, later ones pass
  kStall,          // every read, write or copy moves nothing and reports no error
  kPlantLink,      // just before the open (or the rename to the path), what stands at the path
                   // is replaced by a symbolic link to `link_target`, as another user racing
                   // the run would
};

struct FaultPlan {
  Call call = Call::kOpen;
  std::string path_suffix;  // matches paths ending in this text
  Access access = Access::kAny;
  int occurrence = 0;  // the n-th matching open (from 1), for kFsync the n-th sync of a folder
                       // so opened; 0 matches every one
  Effect effect = Effect::kFail;
  int error = EIO;
};

// "<strerror> (os error <n>)", as the platform layer shows a system error.
inline std::string os_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Installs `plan` for the next calls; clears the counters. `link_target` is
// what a kPlantLink plan's link points to.
void inject(FaultPlan plan, std::string link_target = {});

// Back to plain pass-through.
void clear_faults();

// How many calls the plan has changed so far: a test asserts this to know
// that its fault really happened.
[[nodiscard]] int fault_hits();

// Installs a plan for one scope and clears it when the scope ends.
class ScopedFault {
 public:
  explicit ScopedFault(FaultPlan plan, std::string link_target = {}) {
    inject(std::move(plan), std::move(link_target));
  }
  ~ScopedFault() { clear_faults(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace qpf::faults
