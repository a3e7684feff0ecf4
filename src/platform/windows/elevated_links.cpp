#include "platform/windows/elevated_links.hpp"

#include <algorithm>
#include <cctype>

namespace qpf::platform::detail {

namespace {

bool same_sid(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The end of `count` names from `at`, with the separator after the last.
std::size_t after_names(std::wstring_view path, std::size_t at, int count) {
  for (int i = 0; i < count && at < path.size(); ++i) {
    while (at < path.size() && !is_separator(path[at])) ++at;
    if (at < path.size()) ++at;
  }
  return at;
}

// The length of the root of `path`; 0 when it has none of the forms named.
std::size_t root_length(std::wstring_view path) {
  const auto starts = [&](std::wstring_view prefix) { return path.starts_with(prefix); };
  const auto drive_at = [&](std::size_t at) {
    return path.size() > at + 2 && path[at + 1] == L':' && is_separator(path[at + 2]) ? at + 3 : 0;
  };
  if (starts(L"\\\\?\\UNC\\")) return after_names(path, 8, 2);
  if (starts(L"\\\\?\\") || starts(L"\\??\\")) return drive_at(4);
  if (starts(L"\\\\.\\")) return 0;  // a device
  if (path.size() > 2 && is_separator(path[0]) && is_separator(path[1])) {
    return after_names(path, 2, 2);
  }
  return drive_at(0);
}

}  // namespace

bool elevated_run_follows_link_in(std::string_view folder_owner, std::string_view run_user) {
  if (folder_owner.empty()) return false;
  for (const std::string_view trusted :
       {kAdministratorsSid, kLocalSystemSid, kTrustedInstallerSid}) {
    if (same_sid(folder_owner, trusted)) return true;
  }
  return !run_user.empty() && same_sid(folder_owner, run_user);
}

std::vector<std::size_t> name_ends(std::wstring_view path) {
  std::vector<std::size_t> ends;
  const std::size_t root = root_length(path);
  if (root == 0) return ends;
  for (std::size_t at = root; at < path.size();) {
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > at) ends.push_back(end);
    at = end + 1;
  }
  return ends;
}

}  // namespace qpf::platform::detail
