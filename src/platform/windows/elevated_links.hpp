#pragma once

// Which links an elevated Windows run follows in a path the user named: a
// reparse point is followed only where the folder holding it belongs to the
// run's own user, the Administrators group, SYSTEM or TrustedInstaller,
// none of whom another user can act as. A link that another user put in a
// folder of theirs could otherwise lead the run, with an administrator's
// rights, to a file that user may not change. Portable, so that it is
// tested on every system; only the Windows half of the platform layer uses
// it.

#include <cstddef>
#include <string_view>
#include <vector>

namespace qpf::platform::detail {

// Owners of a folder (security identifiers in their string form) whose
// links an elevated run follows, besides its own user.
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// True when an elevated run whose user is `run_user` follows a link in a
// folder whose owner is `folder_owner` (both "S-1-…" strings, compared as
// the system writes them, letter case aside). An empty owner (none could be
// had) is not followed.
[[nodiscard]] bool elevated_run_follows_link_in(std::string_view folder_owner,
                                                std::string_view run_user);

// Where each name of the absolute path `path` ends, in order: the length of
// the path up to and including that name, after its root (C:\, \\?\C:\,
// \\server\share\, \\?\UNC\server\share\), which is no name of its own.
// Empty names (a doubled or final separator) are left out. A path without
// such a root gives none.
[[nodiscard]] std::vector<std::size_t> name_ends(std::wstring_view path);

}  // namespace qpf::platform::detail
