#pragma once

// Finding account settings files: in one settings folder, or on every drive.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace qpf::discovery {

// core_user_*.dat with no "__" anywhere; the name must be valid Unicode.
[[nodiscard]] bool is_account_file_name(const platform::Path& name);

// core_user_<ASCII digits, possibly none>.dat.
[[nodiscard]] bool is_numbered_account_file_name(const platform::Path& name);

// Orders paths component by component, names by their UTF-8 bytes.
[[nodiscard]] bool path_less(const platform::Path& a, const platform::Path& b);

// The account files of one folder in path order, each with the folder's
// identity as its listing gives it, or "settings directory: {}".
[[nodiscard]] Result<std::vector<platform::FoundFile>> list_settings_folder(
    const platform::Path& folder);

// A folder a scan could not enter although it is there, and why: its path
// is longer than the system opens (Wine).
struct PassedOver {
  platform::Path folder;
  std::string reason;  // the system's error text
};

// Every numbered account file under the given folders: depth first, each
// subfolder opened from the folder that listed it (POSIX: by its descriptor,
// so that any depth is reached and a folder swapped for a link after it was
// listed leads nowhere), never following links, never entering
// "$Recycle.Bin" or "System Volume Information", taking only regular files
// (no FIFO, socket or device), each file once where it is found first (by
// its identity), then sorted, without duplicate paths. Failures are passed
// over in silence, but for folders too deep for the system, which go to
// `passed_over` when it is given, in path order. The folders are listed on
// up to 8 threads (fewer on a machine that runs fewer at once); the list is
// the one a walk on one thread gives. Each file comes with the identity of
// the folder whose listing found it (platform::FoundFile), so that it is
// opened only in that folder.
[[nodiscard]] std::vector<platform::FoundFile> scan_folders(
    const std::vector<platform::Path>& roots, std::vector<PassedOver>* passed_over = nullptr);

// What `install <folder>` works on: the account files of `folder` itself
// as list_settings_folder takes them (its error when the folder cannot be
// listed), and every numbered account file below it as scan_folders finds
// them, each file once, in path order.
[[nodiscard]] Result<std::vector<platform::FoundFile>> scan_settings_folder(
    const platform::Path& folder, std::vector<PassedOver>* passed_over = nullptr);

// scan_folders over the platform's drive roots: \\?\A:\ to \\?\Z:\ on
// Windows (platform::drive_roots). POSIX has no drive letters, so there the
// scan starts at "/". Both leave out the kernel's views /proc, /sys and /dev
// (platform::is_system_view; under Wine through whichever drive leads to
// them): they hold no player files, and /proc alone presents a tree per
// running process. While it runs in a Windows console, the console title
// shows its progress.
[[nodiscard]] std::vector<platform::FoundFile> scan_drives(
    std::vector<PassedOver>* passed_over = nullptr);

}  // namespace qpf::discovery
