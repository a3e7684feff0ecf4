// The file-system identity lent by a run as root (see owner_identity.hpp).

#include "platform/posix/owner_identity.hpp"

#include <unistd.h>
#if defined(__linux__)
#include <sys/fsuid.h>
#include <sys/syscall.h>
#endif

#include <utility>

#include "platform/posix/posix_support.hpp"

namespace qpf::platform {

#if defined(__linux__)
namespace {

// Both calls give the identity before them; asking with an identity that can
// never be set reads it without changing it.
uid_t current_fs_uid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fs_gid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// The supplementary groups of the calling thread alone. The C library's
// setgroups changes those of every thread of the process, while the
// file-system user and group it goes with are the thread's own.
int set_thread_groups(std::size_t count, const gid_t* groups) {
  return static_cast<int>(::syscall(SYS_setgroups, count, groups));
}

}  // namespace
#endif

OwnerIdentity::OwnerIdentity(OwnerIdentity&& other) noexcept
    : lent_(std::exchange(other.lent_, false)),
      saved_uid_(other.saved_uid_),
      saved_gid_(other.saved_gid_),
      saved_groups_(std::move(other.saved_groups_)) {}

OwnerIdentity& OwnerIdentity::operator=(OwnerIdentity&& other) noexcept {
  if (this != &other) {
    give_back();
    lent_ = std::exchange(other.lent_, false);
    saved_uid_ = other.saved_uid_;
    saved_gid_ = other.saved_gid_;
    saved_groups_ = std::move(other.saved_groups_);
  }
  return *this;
}

bool OwnerIdentity::thread_is_root() {
#if defined(__linux__)
  return ::geteuid() == 0 && current_fs_uid() == 0;
#else
  return false;
#endif
}

Expected<void, OsError> OwnerIdentity::take(const struct stat& info) {
  if (info.st_uid == 0 && info.st_gid == 0) return {};
  return take(info.st_uid, info.st_gid);
}

Expected<void, OsError> OwnerIdentity::take(uid_t uid, gid_t gid) {
#if defined(__linux__)
  if (lent_ || !thread_is_root()) return {};
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return Unexpected(posix::last_os_error());
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (count > 0 && ::getgroups(count, groups.data()) < 0) {
    return Unexpected(posix::last_os_error());
  }
  saved_uid_ = current_fs_uid();
  saved_gid_ = current_fs_gid();
  saved_groups_ = std::move(groups);
  // While the owner's identity is lent, root's own groups grant nothing.
  if (set_thread_groups(1, &gid) != 0) return Unexpected(posix::last_os_error());
  lent_ = true;
  ::setfsgid(gid);
  ::setfsuid(uid);
  if (current_fs_uid() != uid || current_fs_gid() != gid) {
    give_back();
    return Unexpected(posix::os_error(EPERM));
  }
#else
  (void)uid;
  (void)gid;
#endif
  return {};
}

void OwnerIdentity::give_back() {
#if defined(__linux__)
  if (!lent_) return;
  lent_ = false;
  // The user first: with root's file-system user back, its group and groups
  // may be set to anything again.
  ::setfsuid(saved_uid_);
  ::setfsgid(saved_gid_);
  (void)set_thread_groups(saved_groups_.size(), saved_groups_.data());
#endif
}

}  // namespace qpf::platform
