#pragma once

// The file-system identity a run as root lends to the owner of what it works
// on, so that nothing that owner planted can make it read, create or change
// what the owner could not. Internal to the POSIX half of the platform layer.
//
// Only Linux has a file-system identity apart from the one signals and
// processes see (setfsuid, setfsgid); elsewhere nothing is ever lent. The
// identity is the calling thread's own: an OwnerIdentity is taken, used and
// given back on one thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "platform/platform.hpp"

namespace qpf::platform {

class OwnerIdentity {
 public:
  OwnerIdentity() = default;
  OwnerIdentity(OwnerIdentity&& other) noexcept;
  OwnerIdentity& operator=(OwnerIdentity&& other) noexcept;
  OwnerIdentity(const OwnerIdentity&) = delete;
  OwnerIdentity& operator=(const OwnerIdentity&) = delete;
  ~OwnerIdentity() { give_back(); }

  // True when the calling thread works with root's own file-system identity,
  // the only one that lending narrows: the effective and the file-system
  // user are 0. False for a run of another user, and while an identity is
  // lent (a lent identity is never exchanged for another one, which could
  // only widen it).
  [[nodiscard]] static bool thread_is_root();

  // Takes the identity of the owner of `info` when this thread is root and
  // the file belongs to someone else (owner or group other than root's).
  [[nodiscard]] Expected<void, OsError> take(const struct stat& info);

  // Takes the identity `uid` with `gid` as the file-system group and as the
  // only supplementary group, when this thread is root; nothing otherwise,
  // and nothing when this object already lends one. EPERM when the system
  // does not let the identity be taken (a root without the capability).
  [[nodiscard]] Expected<void, OsError> take(uid_t uid, gid_t gid);

  // True while this object lends an identity.
  [[nodiscard]] bool lent() const { return lent_; }

  // Gives the identity back exactly as it was before take: file-system user
  // and group and the supplementary groups. Nothing when none is lent.
  void give_back();

 private:
  bool lent_ = false;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

}  // namespace qpf::platform
