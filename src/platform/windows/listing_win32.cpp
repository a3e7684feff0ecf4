// Folder listings on Windows: FindFirstFileExW / FindNextFileW, the kind from
// the attributes and reparse tag that the listing itself delivers.

#include <windows.h>

#include "platform/platform.hpp"
#include "platform/windows/win32_support.hpp"

namespace qpf::platform {

static_assert(kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(kAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);

namespace {

using win32::os_error;
using win32::system_path;

bool is_dot_or_dot_dot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

bool is_folder(const Path& folder) {
  const DWORD attributes = GetFileAttributesW(system_path(folder).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
};

Expected<DirectoryListing, OsError> DirectoryListing::open(const Path& folder) {
  auto state = std::make_unique<State>();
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
  return DirectoryListing(std::move(state));
}

std::optional<DirEntry> DirectoryListing::next() {
  State& s = *state_;
  if (s.handle == INVALID_HANDLE_VALUE) return std::nullopt;
  for (;;) {
    if (!s.holds_unread && !FindNextFileW(s.handle, &s.data)) return std::nullopt;
    s.holds_unread = false;
    if (is_dot_or_dot_dot(s.data.cFileName)) continue;
    // dwReserved0 holds the reparse tag when the entry is a reparse point.
    return DirEntry{Path(s.data.cFileName),
                    classify_windows_entry(s.data.dwFileAttributes, s.data.dwReserved0)};
  }
}

DirectoryListing::DirectoryListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryListing::DirectoryListing(DirectoryListing&&) noexcept = default;
DirectoryListing& DirectoryListing::operator=(DirectoryListing&&) noexcept = default;
DirectoryListing::~DirectoryListing() = default;

std::vector<Path> scan_roots() {
  std::vector<Path> roots;
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    roots.emplace_back(std::wstring{letter, L':', L'\\'});
  }
  return roots;
}

bool is_system_view(const Path&) { return false; }

}  // namespace qpf::platform
