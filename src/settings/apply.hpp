#pragma once

// Writing the formations of a package into account settings files.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "package/package.hpp"
#include "platform/platform.hpp"
#include "settings/account_file.hpp"

namespace qpf::settings {

inline constexpr std::size_t kMaxCustomFormations = 10;

// Where report lines go, each one whole with its newline at the end (the
// line's own: everything before it is its text); the tool writes them to
// standard output.
using ReportSink = std::function<void(std::string_view line)>;

// The account part of a file name for the report: its account_id, or
// "unknown".
[[nodiscard]] std::string account_label(const platform::Path& account);

// The edit of one loaded settings tree (between its backup and its save):
// the new formations dictionary with the carried-over entries and the
// package's formations, the limit of 10, the formations record with `stamp`
// and the selection kept valid. Gives the count the report shows. Errors:
// the limit, "settings root is not an object", "settings ui is not an
// object"; the tree may be changed only when it succeeds.
[[nodiscard]] Result<std::size_t> edit_formations(SettingsTree& tree,
                                                  const std::vector<package::Formation>& formations,
                                                  bool replace_existing, std::int64_t stamp);

// Applies the formations to each target in order: load, back up, edit, save,
// report "Account {}: {} formation(s); backup saved as {}\n", each target
// opened once for all of it (platform::AccountFile); `links` says whether the
// targets were named (a link to a file is that file) or found by a search or
// a folder listing (a link is never followed). A target that is one of this
// run's backups is refused. The first failure ends the run; earlier targets
// stay written. Every target's trees are freed before the next target is
// loaded.
[[nodiscard]] Result<void> apply_package(const std::vector<package::Formation>& formations,
                                         const std::vector<platform::Path>& targets,
                                         bool replace_existing, const ReportSink& report,
                                         platform::Links links = platform::Links::kFollow);

}  // namespace qpf::settings
