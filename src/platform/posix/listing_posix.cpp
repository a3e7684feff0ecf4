// Folder listings on POSIX: opendir/readdir, the kind from d_type; a
// subfolder opened from its parent's descriptor.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/posix/posix_support.hpp"

namespace qpf::platform {

namespace {

using posix::last_os_error;

// Only file systems that do not fill in d_type need this extra query.
std::optional<EntryKind> kind_from_lstat(int folder_fd, const char* name) {
  struct stat info {};
  // Looks the name up relative to the open folder, and without following a final link, which would
  // otherwise be reported as the kind of its target.
  if (fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(info.st_mode)) return EntryKind::kFolder;
  return S_ISREG(info.st_mode) ? EntryKind::kFile : EntryKind::kOther;
}

std::optional<EntryKind> kind_of(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryKind::kFolder;
    case DT_LNK:
      return EntryKind::kLink;
    case DT_REG:
      return EntryKind::kFile;
    case DT_UNKNOWN:
      // The descriptor from dirfd still belongs to the stream, so it must not be closed here.
      return kind_from_lstat(dirfd(dir), entry.d_name);
    default:
      return EntryKind::kOther;
  }
}

}  // namespace

// Sole owner of the stream: a copy would close it twice. open() checks for null first, so closedir
// always gets a real stream.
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

Expected<DirectoryListing, OsError> DirectoryListing::open_in(const DirectoryListing& parent,
                                                              const Path& name, const Path&) {
  // With O_NOFOLLOW and O_DIRECTORY only a folder is opened, whatever stands
  // under the name now: a link (ENOTDIR, or ELOOP) or anything else that is
  // not a folder is refused.
  const int fd = posix::retry_on_interrupt([&] {
    return ::openat(dirfd(parent.state_->dir), name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) return Unexpected(last_os_error());
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const OsError error = last_os_error();
    ::close(fd);
    return Unexpected(error);
  }
  return DirectoryListing(std::make_unique<State>(dir));
}

std::optional<FileId> DirectoryListing::folder_id() const {
  struct stat info {};
  if (fstat(dirfd(state_->dir), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Needs a listing that was not moved from, as state_ is null then. The name is copied into the
// Path because a later readdir may overwrite the entry.
std::optional<DirEntry> DirectoryListing::next() {
  // A read error ends the listing: readdir cannot step over the entry.
  while (const dirent* entry = readdir(state_->dir)) {
    if (detail::is_dot_or_dot_dot(entry->d_name)) continue;
    const auto kind = kind_of(state_->dir, *entry);
    if (!kind) continue;  // vanished or unreadable since the folder was read
    return DirEntry{Path(entry->d_name), *kind};
  }
  return std::nullopt;
}

DirectoryListing::DirectoryListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryListing::DirectoryListing(DirectoryListing&&) noexcept = default;
DirectoryListing& DirectoryListing::operator=(DirectoryListing&&) noexcept = default;
// Defaulted here, where State is complete, as unique_ptr needs that to delete it.
DirectoryListing::~DirectoryListing() = default;

std::vector<Path> drive_roots() { return {Path("/")}; }

// Compares the whole path exactly: "/proc" matches, "/proc/1" and "/proc/" do not. join() of "/"
// and "proc" gives "/proc", as it doubles no separator.
bool is_system_view(const Path& folder) {
  const std::string_view native = folder.native();
  return native == "/proc" || native == "/sys" || native == "/dev";
}

bool is_not_plain_file(const Path&) { return false; }

bool is_path_too_long(const OsError& error) { return error.code == ENAMETOOLONG; }

}  // namespace qpf::platform
