#pragma once

// How a Windows path is handed to the system's file and listing calls.
// Portable, so that it is tested on every system; only the Windows half of
// the platform layer uses it.
//
// Windows refuses most paths of MAX_PATH (260) characters or more, and
// folders from 248 (MAX_PATH - 12) on, unless they are given in the extended
// form \\?\C:\... or \\?\UNC\server\share\...; that form is passed to the
// file system as it is, without the usual normalisation. So a long path is
// made absolute, its "." and ".." resolved and its separators made
// backslashes before the prefix is put in front. Shorter paths are handed
// over unchanged, keeping the system's own reading of them (trailing dots and
// spaces, device names such as NUL) exactly as before.

#include <cstddef>
#include <string>
#include <string_view>

namespace qpf::platform::detail {

// From this length on (in UTF-16 units, of the given path or of its absolute
// form) a path is handed over in the extended form: the tightest of the
// system's limits, that of a folder, so that every file in it and the
// listing pattern "folder\*" are covered as well.
inline constexpr std::size_t kLongWindowsPath = 248;

// True when the meaning of `path` depends on the current folder: a relative
// path ("a\b"), one rooted on the current drive ("\a") or one relative to a
// drive's current folder ("C:a").
[[nodiscard]] bool depends_on_current_folder(std::wstring_view path);

// The form of `path` to hand to the system: `path` itself when it is shorter
// than kLongWindowsPath in both its given and its absolute form, otherwise
// its extended form. Relative paths are made absolute against
// `current_folder` (an absolute path, as GetCurrentDirectoryW gives it). A
// path relative to the current folder of another drive ("D:a" while the
// current folder is on C:) is handed over unchanged: which folder that is
// the process knows, but this function does not. Already extended and device
// paths (\\?\..., \\.\..., \??\...) are kept as they are.
[[nodiscard]] std::wstring system_form_of_path(std::wstring_view path,
                                               std::wstring_view current_folder);

// An extended drive path (\\?\C:\..., the form of the drive scan's paths)
// without its prefix, when the system reads that plain form as the same path:
// no name in it is empty, ends in a dot or a space (which the system drops
// from a plain path), holds a slash (a separator there) or is a device name
// such as NUL or COM1 (with or without an extension). Anything else, an
// extended path with such a name included, is returned as it is. A plain
// form this long is extended again, to the same path, by
// system_form_of_path.
[[nodiscard]] std::wstring plain_form_of_path(const std::wstring& path);

// `path` with the dots and spaces at the end of its file name dropped, as the
// system drops them when it reads a plain path ("core_user_1.dat." and
// "core_user_1.dat " reach core_user_1.dat). An extended or device path
// (\\?\..., \\.\..., \??\...), which the system takes as it is, and a file
// name of dots and spaces alone ("." and ".." among them) are returned as
// they are.
[[nodiscard]] std::wstring file_name_as_reached(const std::wstring& path);

// True when the file name at the end of `path` holds a colon: on Windows
// the path then names a stream of a file ("core_user_1.dat:x"), or a device
// with options, never a file of its own. The drive part and the prefixes of
// the extended and device forms are not the file name; a colon in a folder's
// name on the way (a Linux name that Wine shows as it is) is left alone.
[[nodiscard]] bool names_a_stream(std::wstring_view path);

}  // namespace qpf::platform::detail
