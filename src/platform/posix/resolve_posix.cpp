// Paths resolved once, name by name, from a held folder (see resolve_posix.hpp).

#include "platform/posix/resolve_posix.hpp"

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

namespace qpf::platform::posix {
namespace {

// One folder reached, held open.
struct Folder {
  Fd fd{-1};
  struct stat info {};
  std::string shown;  // its path as walked, for messages
  // A run as root: the folder is not root's alone, though root owns it.
  bool shared = false;
};

// One name looked at in a folder, without following it.
struct Entry {
  Fd fd{-1};  // Linux: an O_PATH descriptor of the entry itself, a link's included
  struct stat info {};
};

#if defined(__linux__)
// The kernel's openat2 interface, declared here so that the tool builds with
// headers older than the call.
struct OpenHow {
  std::uint64_t flags;
  std::uint64_t mode;
  std::uint64_t resolve;
};
constexpr std::uint64_t kResolveNoMagicLinks = 0x02;
constexpr std::uint64_t kResolveNoSymlinks = 0x04;
constexpr long kProcSuperMagic = 0x9fa0;

// False once the kernel has said it has no openat2 (older than 5.6, or a
// sandbox that refuses the call): openat is then used for every name.
std::atomic<bool> openat2_missing{false};

int open_name(int folder, const char* name) {
  constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#if defined(SYS_openat2)
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    OpenHow how{static_cast<std::uint64_t>(kFlags), 0, kResolveNoSymlinks | kResolveNoMagicLinks};
    const long fd =
        retry_on_interrupt([&] { return ::syscall(SYS_openat2, folder, name, &how, sizeof how); });
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    openat2_missing.store(true, std::memory_order_relaxed);
  }
#endif
  return retry_on_interrupt([&] { return ::openat(folder, name, kFlags); });
}

Expected<Entry, OsError> look(int folder, const std::string& name) {
  Entry entry{Fd(open_name(folder, name.c_str())), {}};
  if (!entry.fd.valid()) return Unexpected(last_os_error());
  if (::fstatat(entry.fd.get(), "", &entry.info, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(last_os_error());
  }
  return entry;
}

Expected<std::string, OsError> link_text(int, const std::string&, const Entry& link) {
  std::string text(static_cast<std::size_t>(link.info.st_size > 0 ? link.info.st_size : 255) + 1,
                   '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link.fd.get(), "", text.data(), text.size());
    if (n < 0) return Unexpected(last_os_error());
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// True when `folder` lies in the kernel's process view.
bool in_process_view(const Folder& folder) {
  struct statfs info {};
  if (::fstatfs(folder.fd.get(), &info) != 0) {
    // Linux before 3.12 has no fstatfs of an O_PATH descriptor. A folder that
    // cannot be told is taken as an ordinary one: its links are read as text
    // and resolved by these same rules, never by the kernel.
    Fd readable(retry_on_interrupt(
        [&] { return ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!readable.valid() || ::fstatfs(readable.get(), &info) != 0) return false;
  }
  return static_cast<long>(info.f_type) == kProcSuperMagic;
}

// True when the folder's access ACL has an entry other than its owner's that
// grants writing (after the ACL's mask, where it has one).
bool acl_grants_write(int folder) {
  Fd readable(retry_on_interrupt(
      [&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); }));
  if (!readable.valid()) return false;
  unsigned char acl[4096];
  const ssize_t size = ::fgetxattr(readable.get(), "system.posix_acl_access", acl, sizeof acl);
  // An ACL too large for this buffer grants something to many: not root's alone.
  if (size < 0) return errno == ERANGE;
  constexpr std::uint16_t kUser = 0x02, kGroupObject = 0x04, kGroup = 0x08, kMask = 0x10;
  constexpr std::uint16_t kWrite = 0x02;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(acl[at] | (acl[at + 1] << 8));
  };
  bool writer = false;
  bool mask_writes = true;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    const std::uint16_t tag = u16(at);
    const bool writes = (u16(at + 2) & kWrite) != 0;
    if (tag == kMask) mask_writes = writes;
    if ((tag == kUser || tag == kGroup || tag == kGroupObject) && writes) writer = true;
  }
  return writer && mask_writes;
}

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
// Systems without O_PATH (the preview page's build): a name is examined
// first and only a folder is opened, for reading.
Expected<Entry, OsError> look(int folder, const std::string& name) {
  Entry entry;
  if (::fstatat(folder, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(last_os_error());
  }
  if (!S_ISDIR(entry.info.st_mode)) return entry;
  entry.fd = Fd(retry_on_interrupt([&] {
    return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!entry.fd.valid()) return Unexpected(last_os_error());
  if (::fstat(entry.fd.get(), &entry.info) != 0) return Unexpected(last_os_error());
  return entry;
}

Expected<std::string, OsError> link_text(int folder, const std::string& name, const Entry&) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  if (n < 0) return Unexpected(last_os_error());
  if (static_cast<std::size_t>(n) >= text.size()) return Unexpected(os_error(ENAMETOOLONG));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

bool in_process_view(const Folder&) { return false; }
bool acl_grants_write(int) { return false; }

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// fstat of a folder held open (Linux: O_PATH, which fstat takes only from
// Linux 3.6 on).
int stat_handle(int fd, struct stat& info) {
#if defined(__linux__)
  return ::fstatat(fd, "", &info, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
#else
  return ::fstat(fd, &info);
#endif
}

uid_t fs_uid() {
#if defined(__linux__)
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
#else
  return ::geteuid();
#endif
}

// The names of a path or a link's text, in order, without empty ones. A
// final separator asks for a folder: a "." then stands last.
void push_names(std::deque<std::string>& names, const std::string& text) {
  std::deque<std::string> own;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    if (end > at) own.emplace_back(text, at, end - at);
    at = end + 1;
  }
  if (!text.empty() && text.back() == '/' && !own.empty()) own.emplace_back(".");
  names.insert(names.begin(), own.begin(), own.end());
}

class Walk {
 public:
  explicit Walk(FinalLink final_link) : final_link_(final_link) {}

  Expected<Resolved, ResolveFailure> run(const std::string& text) {
    if (text.empty()) return system(os_error(ENOENT));
    if (auto start = enter_start(text[0] == '/'); !start) return Unexpected(start.error());
    push_names(names_, text);
    while (!names_.empty()) {
      std::string name = std::move(names_.front());
      names_.pop_front();
      // Names from links stand in front of those of the path as given.
      const bool given_final = from_links_ == 0 && names_.empty();
      if (from_links_ > 0) --from_links_;
      const bool last = names_.empty();
      if (name == ".") {
        if (last) return done(".");
        continue;
      }
      if (last && name != ".." && final_link_ == FinalLink::kKeep) return done(std::move(name));
      auto entry = look(folder_.fd.get(), name);
      if (!entry) {
        // A final name that is missing is still a place: a file may be made there.
        if (last && entry.error().code == ENOENT) return done(std::move(name));
        return system(entry.error());
      }
      if (S_ISLNK(entry->info.st_mode)) {
        if (given_final) final_link_followed_ = true;
        if (auto followed = follow(name, *entry); !followed) return Unexpected(followed.error());
        continue;
      }
      if (S_ISDIR(entry->info.st_mode)) {
        if (last && name != "..") return done(std::move(name));
        if (auto entered = enter(std::move(*entry), name); !entered) return system(entered.error());
        if (last) return done(".");
        continue;
      }
      if (last) return done(std::move(name));
      return system(os_error(ENOTDIR));
    }
    return done(".");
  }

 private:
  static Unexpected<ResolveFailure> system(OsError os) {
    return Unexpected(ResolveFailure{std::move(os), {}});
  }

  Expected<Resolved, ResolveFailure> done(std::string name) {
    return Resolved{std::move(folder_.fd), std::move(name), std::move(identity_),
                    final_link_followed_};
  }

  Expected<void, ResolveFailure> enter_start(bool absolute) {
    Entry start{Fd(retry_on_interrupt([&] { return ::open(absolute ? "/" : ".", kFolderFlags); })),
                {}};
    if (!start.fd.valid() || stat_handle(start.fd.get(), start.info) != 0) {
      return system(last_os_error());
    }
    if (auto entered = enter(std::move(start), absolute ? "/" : ""); !entered) {
      return system(entered.error());
    }
    return {};
  }

  // Makes `entry`, a folder, the current one, under the identity its owner
  // gives a run as root.
  Expected<void, OsError> enter(Entry entry, const std::string& name) {
    std::string shown = name == "/" ? std::string("/") : folder_.shown;
    if (name != "/" && !name.empty()) {
      if (!shown.empty() && shown.back() != '/') shown += '/';
      shown += name;
    }
    folder_ = Folder{std::move(entry.fd), entry.info, std::move(shown), false};
    if (!OwnerIdentity::thread_is_root()) return {};
    if (folder_.info.st_uid != 0) return identity_.take(folder_.info.st_uid, folder_.info.st_gid);
    folder_.shared =
        (folder_.info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || acl_grants_write(folder_.fd.get());
    return {};
  }

  // Reads the link `name` of the current folder and puts its target's names
  // in front of those still to come.
  Expected<void, ResolveFailure> follow(const std::string& name, const Entry& link) {
    if (++links_ > kMaxLinks) return system(os_error(ELOOP));
    if (in_process_view(folder_)) {
      std::string shown = folder_.shown;
      if (!shown.empty() && shown.back() != '/') shown += '/';
      return Unexpected(ResolveFailure{os_error(ELOOP), shown + name});
    }
    // A link root owns is root's own: followed with its rights.
    if (folder_.shared && link.info.st_uid != 0 && OwnerIdentity::thread_is_root()) {
      if (auto taken = identity_.take(link.info.st_uid, link.info.st_gid); !taken) {
        return system(taken.error());
      }
    }
    const mode_t mode = folder_.info.st_mode;
    if ((mode & S_ISVTX) != 0 && (mode & S_IWOTH) != 0 && link.info.st_uid != fs_uid() &&
        link.info.st_uid != folder_.info.st_uid) {
      return system(os_error(EACCES));
    }
    auto text = link_text(folder_.fd.get(), name, link);
    if (!text) return system(text.error());
    if (text->empty()) return system(os_error(ENOENT));
    if ((*text)[0] == '/') {
      if (auto start = enter_start(true); !start) return start;
    }
    const std::size_t before = names_.size();
    push_names(names_, *text);
    from_links_ += names_.size() - before;
    return {};
  }

  FinalLink final_link_;
  Folder folder_;
  OwnerIdentity identity_;
  std::deque<std::string> names_;
  int links_ = 0;
  // How many of the names still to come, at the front, came from links.
  std::size_t from_links_ = 0;
  bool final_link_followed_ = false;
};

}  // namespace

Expected<Resolved, ResolveFailure> resolve(const Path& path, FinalLink final_link) {
  return Walk(final_link).run(path.native());
}

bool is_folder(int folder, const FileId& id) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)} ==
         id;
}

}  // namespace qpf::platform::posix
