// The extended form of long Windows paths.

#include "platform/windows/windows_path.hpp"

#include <optional>
#include <vector>

namespace qpf::platform::detail {
namespace {

constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t upper_ascii(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

enum class Kind {
  kEmpty,
  kDevice,         // \\?\..., \\.\..., \??\...
  kUnc,            // \\server\share\...
  kDriveAbsolute,  // C:\...
  kDriveRelative,  // C:...
  kRooted,         // \...
  kRelative,       // ...
};

Kind kind_of(std::wstring_view p) {
  if (p.empty()) return Kind::kEmpty;
  if (p.starts_with(L"\\??\\")) return Kind::kDevice;
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    const bool device =
        p.size() >= 3 && (p[2] == L'?' || p[2] == L'.') && (p.size() == 3 || is_separator(p[3]));
    return device ? Kind::kDevice : Kind::kUnc;
  }
  if (is_separator(p[0])) return Kind::kRooted;
  if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == L':') {
    return p.size() >= 3 && is_separator(p[2]) ? Kind::kDriveAbsolute : Kind::kDriveRelative;
  }
  return Kind::kRelative;
}

// The current folder without an extended prefix of its own.
std::wstring plain_folder(std::wstring_view folder) {
  if (folder.starts_with(kExtendedUncPrefix)) {
    return L"\\\\" + std::wstring(folder.substr(kExtendedUncPrefix.size()));
  }
  if (folder.starts_with(kExtendedPrefix))
    return std::wstring(folder.substr(kExtendedPrefix.size()));
  return std::wstring(folder);
}

// The length of the root of an absolute path: "C:" of "C:\a", "\\server\share"
// of "\\server\share\a"; nothing when there is none (a UNC path without a
// share).
std::optional<std::size_t> root_length(std::wstring_view absolute) {
  switch (kind_of(absolute)) {
    case Kind::kDriveAbsolute:
      return 2;
    case Kind::kUnc: {
      std::size_t i = 2;
      while (i < absolute.size() && !is_separator(absolute[i])) ++i;  // server
      if (i == 2 || i == absolute.size()) return std::nullopt;
      const std::size_t share = ++i;
      while (i < absolute.size() && !is_separator(absolute[i])) ++i;
      if (i == share) return std::nullopt;
      return i;
    }
    default:
      return std::nullopt;
  }
}

// `path` as an absolute path (still with its "." and ".."), or nothing when
// that is not known here.
std::optional<std::wstring> absolute_form(std::wstring_view path, std::wstring_view current) {
  const Kind kind = kind_of(path);
  if (kind == Kind::kDriveAbsolute || kind == Kind::kUnc) return std::wstring(path);
  const std::wstring folder = plain_folder(current);
  const std::optional<std::size_t> folder_root = root_length(folder);
  if (!folder_root) return std::nullopt;
  switch (kind) {
    case Kind::kRelative:
      return folder + L"\\" + std::wstring(path);
    case Kind::kRooted:
      return folder.substr(0, *folder_root) + std::wstring(path);
    case Kind::kDriveRelative:
      if (kind_of(folder) != Kind::kDriveAbsolute ||
          upper_ascii(folder[0]) != upper_ascii(path[0])) {
        return std::nullopt;
      }
      return folder + L"\\" + std::wstring(path.substr(2));
    default:
      return std::nullopt;
  }
}

// The root with backslashes, then each name, "." dropped and ".." taking away
// the name before it (never the root).
std::optional<std::wstring> normalised(std::wstring_view absolute) {
  const std::optional<std::size_t> root = root_length(absolute);
  if (!root) return std::nullopt;
  std::vector<std::wstring_view> names;
  std::size_t i = *root;
  while (i < absolute.size()) {
    while (i < absolute.size() && is_separator(absolute[i])) ++i;
    const std::size_t begin = i;
    while (i < absolute.size() && !is_separator(absolute[i])) ++i;
    const std::wstring_view name = absolute.substr(begin, i - begin);
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::wstring out(absolute.substr(0, *root));
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  if (names.empty()) out += L'\\';
  for (const std::wstring_view name : names) {
    out += L'\\';
    out += name;
  }
  return out;
}

// True for the names of the devices that every folder holds to the system,
// which a plain path ending in one of them opens instead of a file: CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9 (and with the
// superscript digits 1, 2, 3), in any letter case, whatever follows a dot.
bool is_device_name(std::wstring_view name) {
  name = name.substr(0, name.find(L'.'));
  while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
  std::wstring upper;
  for (const wchar_t c : name) upper += upper_ascii(c);
  if (upper == L"CON" || upper == L"PRN" || upper == L"AUX" || upper == L"NUL" ||
      upper == L"CONIN$" || upper == L"CONOUT$") {
    return true;
  }
  if (upper.size() != 4 || !(upper.starts_with(L"COM") || upper.starts_with(L"LPT"))) return false;
  const wchar_t digit = upper[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' ||
         digit == L'\u00b3';
}

// True when the system reads `name` in a plain path as it is.
bool reads_plainly(std::wstring_view name) {
  if (name.empty() || name.back() == L'.' || name.back() == L' ') return false;
  if (name.find(L'/') != std::wstring_view::npos) return false;
  return !is_device_name(name);
}

}  // namespace

bool depends_on_current_folder(std::wstring_view path) {
  const Kind kind = kind_of(path);
  return kind == Kind::kRelative || kind == Kind::kRooted || kind == Kind::kDriveRelative;
}

std::wstring system_form_of_path(std::wstring_view path, std::wstring_view current_folder) {
  // Resolving "." and ".." only shortens an absolute path, and its root may
  // gain a backslash: a short one stays short, so the drive scan's many
  // listings need not build the resolved form to find that out.
  const Kind kind = kind_of(path);
  if ((kind == Kind::kDriveAbsolute || kind == Kind::kUnc) && path.size() + 1 < kLongWindowsPath) {
    return std::wstring(path);
  }
  const std::optional<std::wstring> absolute = absolute_form(path, current_folder);
  if (!absolute) return std::wstring(path);
  const std::optional<std::wstring> plain = normalised(*absolute);
  if (!plain) return std::wstring(path);
  if (path.size() < kLongWindowsPath && plain->size() < kLongWindowsPath) {
    return std::wstring(path);
  }
  if (kind_of(*plain) == Kind::kUnc) {
    return std::wstring(kExtendedUncPrefix) + plain->substr(2);
  }
  return std::wstring(kExtendedPrefix) + *plain;
}

std::wstring plain_form_of_path(const std::wstring& path) {
  const std::wstring_view view = path;
  if (!view.starts_with(kExtendedPrefix)) return path;
  const std::wstring_view plain = view.substr(kExtendedPrefix.size());
  if (kind_of(plain) != Kind::kDriveAbsolute || plain[2] != L'\\') return path;
  std::wstring_view names = plain.substr(3);
  while (!names.empty()) {
    const std::size_t end = names.find(L'\\');
    const std::wstring_view name = names.substr(0, end);
    if (!reads_plainly(name)) return path;
    if (end == std::wstring_view::npos) break;
    names.remove_prefix(end + 1);
    // A separator at the end is the plain form's too; two in a row are not.
    if (names.empty()) break;
  }
  return std::wstring(plain);
}

bool names_a_stream(std::wstring_view path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  std::wstring_view name = separator == std::wstring_view::npos ? path : path.substr(separator + 1);
  // "C:name" is a name relative to the current folder of drive C:.
  if (separator == std::wstring_view::npos && name.size() >= 2 && name[1] == L':' &&
      ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z'))) {
    name.remove_prefix(2);
  }
  return name.find(L':') != std::wstring_view::npos;
}

std::wstring file_name_as_reached(const std::wstring& path) {
  const std::wstring_view text(path);
  if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\") || text.starts_with(L"\\??\\")) {
    return path;
  }
  const std::size_t separator = text.find_last_of(L"\\/");
  const std::size_t name_start = separator == std::wstring_view::npos ? 0 : separator + 1;
  std::size_t end = text.size();
  while (end > name_start && (text[end - 1] == L'.' || text[end - 1] == L' ')) --end;
  if (end == name_start) return path;
  return path.substr(0, end);
}

}  // namespace qpf::platform::detail
