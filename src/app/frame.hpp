#pragma once

// The frame around every command: dispatch, usage text, error frame,
// closing prompt and exit status.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qpf::app {

inline constexpr std::string_view kUsageText =
    "Usage:\n"
    "  qel-probe-formations list <core_user.dat>\n"
    "  qel-probe-formations export <core_user.dat> <package.json>\n"
    "  qel-probe-formations apply <package.json> <target-core_user.dat> [target-core_user.dat "
    "...]\n"
    "  qel-probe-formations replace <package.json> <target-core_user.dat> "
    "[target-core_user.dat ...]\n"
    "  qel-probe-formations accounts <settings_Default>\n"
    "  qel-probe-formations install [settings_Default]\n"
    "  qel-probe-formations restore <core_user.dat> [core_user.dat ...]\n"
    "  qel-probe-formations <package.json>\n";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

enum class Command { kList, kExport, kAccounts, kApply, kReplace, kInstall, kRestore };

struct CommandLine {
  Command command;
  std::vector<std::string> operands;
};

// The command and its operands, or nothing when the usage text is due (an
// unknown word, a word in other letter case, a wrong operand count). `args`
// holds at least the command word.
[[nodiscard]] std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args);

// The outcome of `handler`. When an allocation fails while it runs, the run
// ends there: the error frame "out of memory", the closing prompt and status
// 1, without returning and without unwinding (freeing a large tree takes
// memory). A std::bad_alloc that the handler throws itself gives the error
// "out of memory". No file is left half written either way: the handlers
// build what they write in memory before they open the file.
[[nodiscard]] Result<void> run_handler(const std::function<Result<void>()>& handler);

// Runs the whole frame on the process arguments (nothing: an argument that is
// not valid Unicode, which gets the usage text) and returns the exit status.
// No arguments at all: the double-click run of every drive where
// platform::kInstallsWithoutArguments, the usage text elsewhere. One argument
// that is no command word and names a file: a package dropped on the tool
// (run_dropped_package), always with the closing prompt; refused with one
// line on standard error and status 2 when standard input is no console or
// terminal to confirm on.
[[nodiscard]] int run(const std::optional<std::vector<std::string>>& args);

}  // namespace qpf::app
