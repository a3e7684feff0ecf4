// Folder listings on POSIX: opendir/readdir, the kind from d_type.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

#include "platform/platform.hpp"
#include "platform/posix/posix_support.hpp"

namespace qpf::platform {

namespace {

using posix::last_os_error;

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Only file systems that do not fill in d_type need this extra query.
std::optional<EntryKind> kind_from_lstat(int folder_fd, const char* name) {
  struct stat info {};
  if (fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) return EntryKind::kLink;
  return S_ISDIR(info.st_mode) ? EntryKind::kFolder : EntryKind::kFile;
}

std::optional<EntryKind> kind_of(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryKind::kFolder;
    case DT_LNK:
      return EntryKind::kLink;
    case DT_UNKNOWN:
      return kind_from_lstat(dirfd(dir), entry.d_name);
    default:
      return EntryKind::kFile;
  }
}

}  // namespace

struct DirectoryListing::State {
  explicit State(DIR* opened) : dir(opened) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { closedir(dir); }

  DIR* dir;
};

Expected<DirectoryListing, OsError> DirectoryListing::open(const Path& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return Unexpected(last_os_error());
  return DirectoryListing(std::make_unique<State>(dir));
}

std::optional<DirEntry> DirectoryListing::next() {
  // A read error ends the listing: readdir cannot step over the entry.
  while (const dirent* entry = readdir(state_->dir)) {
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    const auto kind = kind_of(state_->dir, *entry);
    if (!kind) continue;  // vanished or unreadable since the folder was read
    return DirEntry{Path(entry->d_name), *kind};
  }
  return std::nullopt;
}

DirectoryListing::DirectoryListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryListing::DirectoryListing(DirectoryListing&&) noexcept = default;
DirectoryListing& DirectoryListing::operator=(DirectoryListing&&) noexcept = default;
DirectoryListing::~DirectoryListing() = default;

std::vector<Path> scan_roots() { return {Path("/")}; }

bool is_system_view(const Path& folder) {
  const std::string_view native = folder.native();
  return native == "/proc" || native == "/sys" || native == "/dev";
}

}  // namespace qpf::platform
