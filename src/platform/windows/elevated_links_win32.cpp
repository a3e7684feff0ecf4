// The owner rule for links that an elevated run meets in a path the user
// named: the token's elevation and user, and the owner of each folder that
// holds a link on the way.

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/elevated_links.hpp"
#include "platform/windows/win32_support.hpp"

namespace qpf::platform::win32 {

namespace {

// A security identifier in its string form; empty when it cannot be had.
std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
  std::string utf8 = detail::utf16_to_utf8_lossy(as_utf16(text));
  LocalFree(text);
  return utf8;
}

struct RunToken {
  bool elevated = false;
  std::string user;  // the token's user, as a string
};

RunToken run_token() {
  RunToken token;
  HANDLE opened = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return token;
  const Handle held(opened);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (GetTokenInformation(opened, TokenElevation, &elevation, sizeof elevation, &size)) {
    token.elevated = elevation.TokenIsElevated != 0;
  }
  (void)GetTokenInformation(opened, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size != 0 && GetTokenInformation(opened, TokenUser, user.data(), size, &size)) {
    token.user = sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  }
  return token;
}

const RunToken& this_run() {
  static const RunToken token = run_token();
  return token;
}

// The owner of the folder `folder`, as a string; empty when it cannot be had.
std::string owner_of(const std::wstring& folder) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(system_path(Path(folder)).c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                           nullptr, &descriptor);
  std::string text = code == ERROR_SUCCESS ? sid_text(owner) : std::string();
  LocalFree(descriptor);
  return text;
}

std::wstring full_path(const Path& path) {
  const std::wstring given = system_path(path);
  const DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (size == 0) return given;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return given;
  full.resize(length);
  return full;
}

// What the entry at `path` is, as a listing of its folder gives it (a link
// not followed); nothing when it is missing.
std::optional<EntryKind> entry_kind(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  const HANDLE found =
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (found == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(found);
  return classify_windows_entry(data.dwFileAttributes, data.dwReserved0);
}

}  // namespace

std::optional<Path> link_an_elevated_run_refuses(const Path& path, bool final_name) {
  const RunToken& run = this_run();
  if (!run.elevated) return std::nullopt;
  const std::wstring full = full_path(path);
  const std::vector<std::size_t> ends = detail::name_ends(full);
  if (ends.empty()) return std::nullopt;
  const std::size_t last = final_name ? ends.size() : ends.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    const std::wstring entry = full.substr(0, ends[i]);
    const std::optional<EntryKind> kind = entry_kind(entry);
    if (!kind) return std::nullopt;  // nothing more on the way to follow
    if (*kind != EntryKind::kLink) continue;
    std::wstring folder = entry.substr(0, entry.find_last_of(L"\\/") + 1);
    if (i > 0) folder.pop_back();  // a folder below the root, without its separator
    if (!detail::elevated_run_follows_link_in(owner_of(folder), run.user)) return Path(entry);
  }
  return std::nullopt;
}

}  // namespace qpf::platform::win32
