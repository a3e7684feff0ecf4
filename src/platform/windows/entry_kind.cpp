// How a Windows listing's attributes and reparse tag classify an entry.
// Portable, compiled on every system for its tests.

#include "platform/platform.hpp"

namespace qpf::platform {

EntryKind classify_windows_entry(std::uint32_t attributes, std::uint32_t reparse_tag) {
  // The tag means something only on a reparse point; without the
  // name-surrogate bit (deduplicated or cloud files, say) the entry is the
  // plain file or folder it presents. Tag 0 is reserved: Wine and Proton
  // report Unix symbolic links with it, and following them can loop.
  const bool reparse = (attributes & kAttributeReparsePoint) != 0;
  if (reparse && (reparse_tag == 0 || (reparse_tag & kReparseTagNameSurrogate) != 0)) {
    return EntryKind::kLink;
  }
  return (attributes & kAttributeDirectory) != 0 ? EntryKind::kFolder : EntryKind::kFile;
}

}  // namespace qpf::platform
