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

// The install flow: the embedded package into every account file of
// `folder`, or of every drive when there is none.
[[nodiscard]] Result<void> run_install(const std::optional<platform::Path>& folder);

}  // namespace qpf::app
