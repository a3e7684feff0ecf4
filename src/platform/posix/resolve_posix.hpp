#pragma once

// The one way a path named by the user becomes something the POSIX half of
// the platform layer uses: resolved once, name by name, from a folder held
// open ("/" for an absolute path, the current folder otherwise), never again
// as a string. Everything done afterwards is done through the descriptor of
// the folder actually reached (openat, renameat, unlinkat), so a folder of
// the path swapped for a link after resolution changes nothing.
//
// The rules, for every folder reached on the way:
// - Each name is opened on its own (openat2 with RESOLVE_NO_SYMLINKS and
//   RESOLVE_NO_MAGICLINKS where the kernel has it, else openat with O_PATH
//   and O_NOFOLLOW) and examined on the handle: a folder is entered, a link
//   is read as text and its target resolved by the same rules from the
//   link's own folder (an absolute target from "/"), anything else ends the
//   path with ENOTDIR. At most kMaxLinks links per path: ELOOP after that.
//   The kernel itself never follows a link.
// - Links of the kernel's process view (/proc: /proc/self/fd/N and the
//   like, whose text is not a path) are never followed: the path is refused
//   (ResolveFailure::process_link).
// - A run as root works with the rights of a folder's owner in and below the
//   first folder on the way that is not root's alone: owned by another user
//   (from then on the file-system user is that owner and the file-system
//   group, and only group, the folder's group), or writable by its group or
//   others or through an ACL entry. In such a folder that root owns (/tmp),
//   a link is followed only with the rights of the link's owner. An
//   identity, once lent, stays for the rest of the path: it is never
//   exchanged for another user's, and ".." out of the folder keeps it.
// - A link in a world-writable sticky folder is followed only when it
//   belongs to the folder's owner or to the file-system user (the kernel's
//   protected_symlinks rule, applied to every run, also where the kernel
//   does not): EACCES otherwise.
// Other runs reach exactly what the kernel would let them reach.

#include <string>

#include "platform/platform.hpp"
#include "platform/posix/owner_identity.hpp"
#include "platform/posix/posix_support.hpp"

namespace qpf::platform::posix {

inline constexpr int kMaxLinks = 40;  // as the kernel's own limit

// What the final name of the path is, when it is a link.
enum class FinalLink {
  kFollow,  // resolved like the folders before it: the result is what it leads to
  kKeep,    // left as it is: the result is the link's own folder and name
};

// Where a path leads.
struct Resolved {
  // The folder reached (Linux: an O_PATH descriptor, good for *at calls).
  Fd folder{-1};
  // The final name in it, never a link unless FinalLink::kKeep left one; "."
  // when the path names a folder itself ("/", "a/..", "a/"). It may not
  // exist.
  std::string name;
  // The identity under which work in `folder` must be done, already taken
  // by the calling thread; given back when this goes, on the same thread.
  OwnerIdentity identity;
  // True when the final name of the path as given was a link that was
  // followed (FinalLink::kFollow): `folder` may then be another folder than
  // the one the path's own final name stands in.
  bool final_link_followed = false;
};

struct ResolveFailure {
  OsError os;                // the system's error, when process_link is empty
  std::string process_link;  // a link of the kernel's process view met on the way, as named
};

[[nodiscard]] Expected<Resolved, ResolveFailure> resolve(const Path& path, FinalLink final_link);

// True when the descriptor `folder` (a Resolved::folder) is of the folder
// whose identity is `id`: a folder a listing found a file in, reached again.
[[nodiscard]] bool is_folder(int folder, const FileId& id);

}  // namespace qpf::platform::posix
