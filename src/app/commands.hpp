#pragma once

// The command handlers. Each takes its operands and returns success or one
// error text; it prints its own normal lines to standard output.

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace qpf::app {

using Operands = std::vector<std::string>;

[[nodiscard]] Result<void> run_list(const Operands& operands);
[[nodiscard]] Result<void> run_export(const Operands& operands);
[[nodiscard]] Result<void> run_accounts(const Operands& operands);
[[nodiscard]] Result<void> run_apply(const Operands& operands);
[[nodiscard]] Result<void> run_replace(const Operands& operands);

// Puts each account file's backup back (settings::restore_backups).
[[nodiscard]] Result<void> run_restore(const Operands& operands);

// The install flow: the embedded package into every account file of
// `folder`, or of every drive when there is none.
[[nodiscard]] Result<void> run_install(const std::optional<platform::Path>& folder);

// A package dropped on the tool (its only argument): shows the package's
// formations and what the run will do, waits for Enter on the console, then
// installs them as run_install does the embedded ones, over every drive.
// Input that ends before Enter stops it with nothing changed: "stopped before
// anything was changed: the input ended before Enter was pressed". The
// caller makes sure standard input is a console or terminal.
[[nodiscard]] Result<void> run_dropped_package(const platform::Path& package);

}  // namespace qpf::app
