/*
 * Turns the operands of each command into paths, has the settings, package and discovery code do
 * the work, and prints the outcome as console lines. A failure anywhere goes back to the caller as
 * one error text, and lines printed before it stay printed. Applying and replacing share one
 * routine that takes its targets from the operands. The plain install and the dropped package
 * share another, which finds its targets by searching a folder or every drive and always replaces.
 * Listing, exporting and counting load an account only to read its formations.
 */
#include "app/commands.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "app/console.hpp"
#include "discovery/discovery.hpp"
#include "package/package.hpp"
#include "settings/account_file.hpp"
#include "settings/apply.hpp"
#include "settings/formations.hpp"
#include "settings/restore.hpp"

namespace qpf::app {
namespace {

constexpr std::string_view kNoAccountFiles =
    "No QEL core_user account files were found. Searched every available drive, including "
    "hidden folders.";

// The frame checks the operand counts; a handler called with fewer operands
// than it needs refuses instead of reading past the list.
Result<void> require_operands(const Operands& operands, std::size_t minimum) {
  // Checks the lower bound only; the upper one is left to the frame's command table. Handlers call
  // this before they index an operand or subtract from the count.
  if (operands.size() < minimum) return fail("missing operand");
  return {};
}

std::string count_text(std::size_t count) { return std::to_string(count); }

using console::Stream;

// A report line comes with its newline.
void print_report_line(std::string_view line) {
  // write_line adds a newline of its own, so one left here would give a blank line in a pipe and a
  // written-out \n on a terminal. One newline is taken off at most.
  if (line.ends_with('\n')) line.remove_suffix(1);
  console::write_line(Stream::kOut, {line});
}

// The first operand is the package and the rest are account files: three operands mean one package
// and two targets. The package is read before any target is touched, so an unreadable one stops
// the run with the accounts as they were.
Result<void> run_edit(const Operands& operands, bool replace_existing) {
  if (auto ok = require_operands(operands, 2); !ok) return ok;
  auto package = package::read_package_file(platform::path_from_utf8(operands[0]));
  if (!package) return fail(std::move(package).error());
  std::vector<platform::Path> targets;
  // Cannot wrap below zero, since the check above guarantees at least two operands.
  targets.reserve(operands.size() - 1);
  for (std::size_t i = 1; i < operands.size(); ++i) {
    targets.push_back(platform::path_from_utf8(operands[i]));
  }
  // The run ends after the last target: its trees are left to the exit.
  return settings::apply_package(package->formations, targets, replace_existing, print_report_line);
}

// Says once for each folder that the search passed over why it did.
void pass_over(const std::vector<discovery::PassedOver>& passed_over) {
  for (const auto& folder : passed_over) {
    console::write_line(Stream::kOut,
                        {"Passed over " + platform::display(folder.folder) + ": " + folder.reason});
  }
}

// The account files of `folder` and of every folder below it as the listing
// names them, or those of every drive without the extended prefix that the
// scan puts in front of its paths where the plain path reaches the same file:
// messages then name them as a player would type them.
Result<std::vector<platform::FoundFile>> install_targets(
    const std::optional<platform::Path>& folder) {
  std::vector<discovery::PassedOver> passed_over;
  std::vector<platform::FoundFile> found;
  if (folder) {
    // Only the search of a named folder can fail here. It then returns before the passed-over
    // folders are printed, so the error is the one thing reported.
    auto below = discovery::scan_settings_folder(*folder, &passed_over);
    if (!below) return below;
    found = std::move(*below);
  } else {
    // The drive search has no error to return: finding nothing gives an empty list, which the
    // caller turns into an error.
    found = discovery::scan_drives(&passed_over);
    for (platform::FoundFile& file : found) file.path = platform::plain_form(file.path);
    for (auto& passed : passed_over) passed.folder = platform::plain_form(passed.folder);
  }
  // Printed before the caller looks at the list, so the folders passed over are named even when no
  // account file was found.
  pass_over(passed_over);
  return found;
}

std::string no_account_files(const std::optional<platform::Path>& folder) {
  if (!folder) return std::string(kNoAccountFiles);
  return "No QEL core_user account files were found. Searched " + platform::display(*folder) +
         " and every folder below it, including hidden folders.";
}

// What a drive-scan run says it will do before it is confirmed.
#ifdef _WIN32
constexpr std::string_view kWhere = "found on every drive";
// These pieces are set into the middle of the sentences run_dropped_package prints, hence no
// capital and no full stop.
constexpr std::string_view kLikeRun = "as the double-click run does with the built-in ones";
constexpr std::string_view kHowToStop = "close this window";
#else
constexpr std::string_view kWhere = "found on this machine (searched from /)";
constexpr std::string_view kLikeRun = "as install does with the built-in ones";
// Ctrl+D ends the terminal's input, so the wait for Enter comes back without a line and the run
// stops before the install.
constexpr std::string_view kHowToStop = "press Ctrl+D";
#endif

// The install flow with `formations` in place of the embedded package's.
Result<void> install_formations(const std::vector<package::Formation>& formations,
                                const std::optional<platform::Path>& folder) {
  auto targets = install_targets(folder);
  if (!targets) return fail(std::move(targets).error());
  // Finding no account file is a failure, not an install of zero files, so the completion line
  // below is never printed with a count of 0.
  if (targets->empty()) return fail(no_account_files(folder));
  const std::string count = count_text(targets->size());
  console::write_line(Stream::kOut,
                      {"Replacing existing custom formations in " + count + " account file(s)."});
  // The flag asks for existing custom formations to be replaced, as the replace command does. A
  // failure returns here, ahead of the line that says the install is complete.
  if (auto applied = settings::apply_package(formations, *targets, true, print_report_line);
      !applied) {
    return applied;
  }
  console::write_line(Stream::kOut, {"Formation-only install complete: " + count +
                                     " account file(s). Restart QEL and open Probe Scanner."});
  return {};
}

void print_formations(const std::vector<package::Formation>& formations) {
  for (const auto& formation : formations) {
    // The fields are views, and the count text is a temporary that lives until the call ends, so
    // write_line must not be made to keep them.
    console::write_line(Stream::kOut,
                        {formation.name, count_text(formation.probes.size()) + " probe(s)"});
  }
}

}  // namespace

Result<void> run_list(const Operands& operands) {
  if (auto ok = require_operands(operands, 1); !ok) return ok;
  auto loaded = settings::load_account(platform::path_from_utf8(operands[0]),
                                       settings::TreeScope::kUiSectionReadOnly);
  if (!loaded) return fail(std::move(loaded).error());
  const auto formations = settings::read_custom_formations(loaded->tree);
  console::write_line(Stream::kOut, {count_text(formations.size()) + " formation(s)"});
  print_formations(formations);
  return {};
}

Result<void> run_export(const Operands& operands) {
  if (auto ok = require_operands(operands, 2); !ok) return ok;
  const auto account = platform::path_from_utf8(operands[0]);
  const auto target = platform::path_from_utf8(operands[1]);
  auto loaded = settings::load_account(account, settings::TreeScope::kUiSectionReadOnly);
  if (!loaded) return fail(std::move(loaded).error());
  // Writing the package over the account file it was read from would leave
  // the account without its settings and without a backup.
  if (platform::same_file(account, target)) {
    return fail("export " + platform::display(target) +
                ": the package file would replace the account file it is read from");
  }
  package::Package exported{std::string(package::kPackageFormat), package::kPackageVersion,
                            settings::read_custom_formations(loaded->tree)};
  // The count is printed only once the package has been written.
  if (auto written = package::write_package_file(target, exported); !written) return written;
  console::write_line(Stream::kOut,
                      {"Exported " + count_text(exported.formations.size()) + " formation(s)"});
  return {};
}

// Each account is loaded and printed in turn, so the first that fails to load ends the run with
// the earlier lines already shown. A folder with no account files prints nothing and succeeds.
Result<void> run_accounts(const Operands& operands) {
  if (auto ok = require_operands(operands, 1); !ok) return ok;
  auto found = discovery::list_settings_folder(platform::path_from_utf8(operands[0]));
  if (!found) return fail(std::move(found).error());
  for (const auto& file : *found) {
    auto loaded = settings::load_account(file, settings::TreeScope::kUiSectionReadOnly);
    if (!loaded) return fail(std::move(loaded).error());
    const auto count = settings::read_custom_formations(loaded->tree).size();
    // A file whose name yields no account id still gets its line, with an empty first field before
    // the tab.
    console::write_line(Stream::kOut, {settings::account_id(file.path).value_or(""),
                                       count_text(count) + " formation(s)"});
  }
  return {};
}

Result<void> run_apply(const Operands& operands) { return run_edit(operands, false); }

Result<void> run_replace(const Operands& operands) { return run_edit(operands, true); }

// Every operand is an account file here; unlike apply and replace, no package comes first.
Result<void> run_restore(const Operands& operands) {
  if (auto ok = require_operands(operands, 1); !ok) return ok;
  std::vector<platform::Path> targets;
  targets.reserve(operands.size());
  for (const std::string& operand : operands) targets.push_back(platform::path_from_utf8(operand));
  return settings::restore_backups(targets, print_report_line);
}

// The embedded package is loaded before the search, so a package that fails to load costs no scan
// of the drives.
Result<void> run_install(const std::optional<platform::Path>& folder) {
  auto package = package::load_embedded_package();
  if (!package) return fail(std::move(package).error());
  return install_formations(package->formations, folder);
}

// The package is read once and kept in memory: what is installed after Enter is what was listed,
// even if the file changes during the wait. The drives are searched only after Enter, so the
// question cannot say how many account files there are.
Result<void> run_dropped_package(const platform::Path& path) {
  auto package = package::read_package_file(path);
  if (!package) return fail(std::move(package).error());
  const std::string count = count_text(package->formations.size());
  console::write_line(Stream::kOut,
                      {"Package " + platform::display(path) + ": " + count + " formation(s)"});
  print_formations(package->formations);
  console::write_line(Stream::kOut, {});
  console::write_line(Stream::kOut,
                      {"This puts these " + count + " formations into every account file " +
                       std::string(kWhere) + ", replacing their custom formations, " +
                       std::string(kLikeRun) + "; each file is backed up beside itself first."});
  console::write_line(Stream::kOut, {"Press Enter to go on, or " + std::string(kHowToStop) +
                                     " to stop without changing anything."});
  // Only a key pressed after the question answers it.
  platform::discard_console_input();
  // Only whether a line arrived matters; its text is not looked at.
  if (!platform::read_line_from_console()) {
    return fail("stopped before anything was changed: the input ended before Enter was pressed");
  }
  return install_formations(package->formations, std::nullopt);
}

}  // namespace qpf::app
