// Folder listings on Windows: FindFirstFileExW / FindNextFileW, the kind from
// the attributes and reparse tag that the listing itself delivers.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win32_support.hpp"

namespace qpf::platform {

static_assert(kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(kAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);

namespace {

using win32::Handle;
using win32::os_error;
using win32::system_path;

// Wine lists Linux names as they are, a backslash or slash included: joined
// to its folder such a name would name another file.
bool holds_separator(const wchar_t* name) {
  return std::wstring_view(name).find_first_of(L"\\/") != std::wstring_view::npos;
}

bool is_folder(const Path& folder) {
  const DWORD attributes = GetFileAttributesW(system_path(folder).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// `path` with the dots and spaces at the end of each name taken away, and
// without a separator at its end.
std::wstring without_trailing_dots_and_spaces(std::wstring_view path) {
  std::wstring out;
  for (std::size_t begin = 0; begin <= path.size();) {
    const std::size_t end = std::min(path.find(L'\\', begin), path.size());
    std::wstring_view name = path.substr(begin, end - begin);
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.remove_suffix(1);
    if (begin > 0) out += L'\\';
    out += name;
    begin = end + 1;
  }
  while (out.ends_with(L'\\')) out.pop_back();
  return out;
}

// The name under which the system holds `path` once opened, without a
// separator at its end; nothing when it cannot be had.
std::optional<std::wstring> held_name(const Path& path) {
  std::optional<std::wstring> held = win32::object_name(win32::open_for_query(path));
  if (held) {
    while (held->ends_with(L'\\')) held->pop_back();
  }
  return held;
}

// True when `held_entry`, the name the system holds an entry of a folder
// under, is that folder's (`held_folder`) joined with the entry's own name:
// the entry is not a link, which Wine holds under its target's name. Wine
// drops trailing dots and spaces from the names it gives, of a last
// component all of them, of a folder on the way one dot: both sides are
// compared without them.
bool held_under_own_name(std::wstring_view held_entry, std::wstring_view held_folder,
                         std::wstring_view name) {
  const std::size_t split = held_entry.find_last_of(L'\\');
  if (split == std::wstring_view::npos) return false;
  return without_trailing_dots_and_spaces(held_entry.substr(0, split)) ==
             without_trailing_dots_and_spaces(held_folder) &&
         without_trailing_dots_and_spaces(held_entry.substr(split + 1)) ==
             without_trailing_dots_and_spaces(name);
}

// The folder of `file`: its path without the last name (a drive's root with
// its separator); nothing for a path of one name.
std::optional<std::wstring> folder_of(const Path& file) {
  const std::wstring& native = file.native();
  const std::size_t last = native.find_last_of(L"\\/");
  if (last == std::wstring::npos) return std::nullopt;
  std::wstring folder = native.substr(0, last);
  if (folder.ends_with(L':')) folder += L'\\';
  return folder;
}

}  // namespace

struct DirectoryListing::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }

  HANDLE handle = INVALID_HANDLE_VALUE;  // INVALID for a root without entries
  WIN32_FIND_DATAW data{};
  bool holds_unread = false;  // `data` holds the first entry, not yet returned
  Path folder;                // as given to open()
  std::optional<FileId> id;   // of the folder found at `folder` just before it was listed
  // Under Wine: the length of the folder's Unix path, where Wine gave it.
  std::optional<std::size_t> unix_length;
  // The name the system holds `folder` under, asked for at the first folder
  // tagged 0 under Wine; the outer optional tells whether it was asked.
  std::optional<std::optional<std::wstring>> held_folder;

  // Under Wine: true when the entry `name` of `folder`, a folder tagged 0,
  // is a mount point rather than a symbolic link. A mount point at which
  // another drive's root lies is held under that drive's name and taken
  // for a link: its files are found through that drive.
  bool is_mount_point(const wchar_t* name) {
    if (!win32::running_under_wine()) return false;
    if (!held_folder) held_folder = held_name(folder);
    if (!*held_folder) return false;
    const std::optional<std::wstring> held_entry = held_name(join(folder, Path(name)));
    return held_entry && held_under_own_name(*held_entry, **held_folder, name);
  }
};

namespace {

// Under Wine, the length of the Unix path of `folder`; nothing elsewhere or
// when Wine cannot tell.
std::optional<std::size_t> unix_length_of(const Path& folder) {
  const win32::WineUnixFileName unix_name = win32::wine_unix_file_name();
  if (unix_name == nullptr) return std::nullopt;
  char* name = unix_name(system_path(folder).c_str());
  if (name == nullptr) return std::nullopt;
  const std::size_t length = std::string_view(name).size();
  HeapFree(GetProcessHeap(), 0, name);
  return length;
}

// What Wine's server can open: a Unix path shorter than PATH_MAX (4,096
// bytes with its end), and the longest name (255 bytes) a folder may hold.
constexpr std::size_t kWineUnixPathMost = 4095;
constexpr std::size_t kLongestUnixName = 255;

}  // namespace

namespace {

// The first step of a listing of `folder`.
Expected<std::unique_ptr<DirectoryListing::State>, OsError> find_first(const Path& folder) {
  auto state = std::make_unique<DirectoryListing::State>();
  state->folder = folder;
  // Taken before the listing: a folder that takes the name meanwhile, whose
  // entries the listing then gives, is not the one of this identity, so a
  // file found there is refused when it is opened rather than taken for
  // one of this folder's.
  state->id = file_id(folder);
  const Path pattern = folder / L"*";
  state->handle = FindFirstFileExW(system_path(pattern).c_str(), FindExInfoBasic, &state->data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (state->handle != INVALID_HANDLE_VALUE) {
    state->holds_unread = true;
  } else {
    const DWORD code = GetLastError();
    // A drive root has no "." and "..", so an empty one reports "file not
    // found" although the folder is there: that is an empty listing.
    if (code != ERROR_FILE_NOT_FOUND || !is_folder(folder)) return Unexpected(os_error(code));
  }
  return state;
}

}  // namespace

Expected<DirectoryListing, OsError> DirectoryListing::open(const Path& folder) {
  auto state = find_first(folder);
  if (!state) return Unexpected(std::move(state).error());
  (*state)->unix_length = unix_length_of(folder);
  return DirectoryListing(std::move(*state));
}

Expected<DirectoryListing, OsError> DirectoryListing::open_in(const DirectoryListing& parent,
                                                              const Path& name, const Path& path) {
  // Wine's server cannot open a Unix path as long as PATH_MAX and says so on
  // the console in words of its own: a folder whose entries could reach
  // that is refused here, before Wine is asked.
  std::optional<std::size_t> unix_length;
  if (const std::optional<std::size_t> above = parent.state_->unix_length) {
    unix_length = *above + 1 + display(name).size();
    if (*unix_length + 1 + kLongestUnixName > kWineUnixPathMost) {
      return Unexpected(os_error(ERROR_FILENAME_EXCED_RANGE));
    }
  }
  auto state = find_first(path);
  if (!state) return Unexpected(std::move(state).error());
  (*state)->unix_length = unix_length;
  return DirectoryListing(std::move(*state));
}

std::optional<FileId> DirectoryListing::folder_id() const { return state_->id; }

std::optional<DirEntry> DirectoryListing::next() {
  State& s = *state_;
  if (s.handle == INVALID_HANDLE_VALUE) return std::nullopt;
  for (;;) {
    if (!s.holds_unread && !FindNextFileW(s.handle, &s.data)) return std::nullopt;
    s.holds_unread = false;
    if (detail::is_dot_or_dot_dot(s.data.cFileName) || holds_separator(s.data.cFileName)) continue;
    // dwReserved0 holds the reparse tag when the entry is a reparse point.
    const DWORD attributes = s.data.dwFileAttributes;
    EntryKind kind = classify_windows_entry(attributes, s.data.dwReserved0);
    if (kind == EntryKind::kLink && s.data.dwReserved0 == 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && s.is_mount_point(s.data.cFileName)) {
      kind = EntryKind::kFolder;
    }
    return DirEntry{Path(s.data.cFileName), kind};
  }
}

DirectoryListing::DirectoryListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryListing::DirectoryListing(DirectoryListing&&) noexcept = default;
DirectoryListing& DirectoryListing::operator=(DirectoryListing&&) noexcept = default;
DirectoryListing::~DirectoryListing() = default;

std::vector<Path> drive_roots() {
  std::vector<Path> roots;
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    roots.emplace_back(std::wstring{L'\\', L'\\', L'?', L'\\', letter, L':', L'\\'});
  }
  return roots;
}

bool is_system_view(const Path& folder) {
  if (!win32::running_under_wine()) return false;
  // Asking costs an open and a call into Wine: only a drive root (a drive
  // may be mapped to the view itself) or a folder of one of the views' names
  // can be one.
  const std::wstring& native = folder.native();
  const std::wstring_view name = std::wstring_view(native).substr(native.find_last_of(L'\\') + 1);
  if (!name.empty() && name != L"proc" && name != L"sys" && name != L"dev") return false;
  // Wine spells a folder's real Unix path through the drive that maps it
  // (the deepest such drive), so a view and every way to it share one name.
  static const std::vector<std::wstring> views = [] {
    std::vector<std::wstring> held;
    for (const wchar_t* view : {L"\\\\?\\unix\\proc", L"\\\\?\\unix\\sys", L"\\\\?\\unix\\dev"}) {
      if (std::optional<std::wstring> name_of_view = held_name(Path(view))) {
        held.push_back(std::move(*name_of_view));
      }
    }
    return held;
  }();
  if (views.empty()) return false;
  const std::optional<std::wstring> held = held_name(folder);
  return held && std::find(views.begin(), views.end(), *held) != views.end();
}

bool is_path_too_long(const OsError& error) {
  return error.code == static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
}

bool is_not_plain_file(const Path& file) {
  if (!win32::running_under_wine()) return false;
  const Handle opened = win32::open_for_query(file);
  // A file that cannot be examined could not be read either. Wine lists a
  // FIFO, socket or device as a plain file too, and reading a FIFO would wait
  // for a writer; it tells them by their type.
  if (!opened.valid() || GetFileType(opened.get()) != FILE_TYPE_DISK) return true;
  return win32::held_under_another_name(opened, file);
}

namespace win32 {

Handle hold_listed_folder(const Path& file, const FileId& listed) {
  const std::optional<std::wstring> folder = folder_of(file);
  if (!folder) return Handle(INVALID_HANDLE_VALUE);
  // Listing access, so that the sharing is enforced: a rename or removal of
  // the folder, which needs delete access, fails while this is held.
  Handle held(CreateFileW(system_path(Path(*folder)).c_str(), FILE_LIST_DIRECTORY,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!held.valid()) return held;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(held.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      !(FileId{info.dwVolumeSerialNumber,
               (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow} == listed)) {
    return Handle(INVALID_HANDLE_VALUE);
  }
  return held;
}

bool held_under_another_name(const Handle& opened, const Path& file) {
  if (!running_under_wine()) return false;
  const std::optional<std::wstring> folder = folder_of(file);
  if (!folder) return false;
  const std::wstring& native = file.native();
  const std::wstring_view name = std::wstring_view(native).substr(native.find_last_of(L"\\/") + 1);

  const std::optional<std::wstring> held_file = object_name(opened);
  const std::optional<std::wstring> held_folder = held_name(Path(*folder));
  // A file that is not a link lies in its folder under its own name.
  return !held_file || !held_folder || !held_under_own_name(*held_file, *held_folder, name);
}

}  // namespace win32

}  // namespace qpf::platform
