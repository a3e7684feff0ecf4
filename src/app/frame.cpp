#include "app/frame.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <new>

#include "app/commands.hpp"
#include "app/console.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace qpf::app {
namespace {

struct CommandRule {
  std::string_view word;
  Command command;
  std::size_t min_operands;
  std::size_t max_operands;
};

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

// Whether the closing prompt follows a run that succeeded.
enum class Prompt { kWhenStartedWithoutArguments, kAlways };

int finish(const Result<void>& outcome,
           Prompt prompt = Prompt::kWhenStartedWithoutArguments);  // below, with the frame

// While a handler runs, running out of memory ends the run on the spot, in
// the error frame, with the closing prompt and status 1, instead of letting
// the failure unwind. Unwinding is not safe: the JSON library's destructor
// allocates while it frees a tree (a stack as long as the tree's widest
// array or object), it is noexcept, and a failure inside it ends the process
// without the error frame. No reserve can cover that, since a tree's release
// needs memory in proportion to its size. Ending the run where the memory ran
// out leaves the files exactly as unwinding would have: the handlers build
// what they write in memory before they open the file, and the process exit
// closes every open file. The trees are left to the exit.
//
// A block set aside here is given up for the report, which needs a little
// memory of its own; untouched, it costs address space, not resident memory.
class MemoryReserve {
 public:
  MemoryReserve() {
    for (std::size_t size = kLargest; size >= kSmallest && block_ == nullptr; size /= 4) {
      block_ = std::malloc(size);
    }
    held_ = this;
    previous_ = std::set_new_handler(&give_up);
  }
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;
  ~MemoryReserve() {
    std::set_new_handler(previous_);
    held_ = nullptr;
    std::free(block_);
  }

 private:
  static constexpr std::size_t kLargest = std::size_t{16} << 20;
  static constexpr std::size_t kSmallest = std::size_t{256} << 10;

  // Called by every allocation that fails while the reserve is held, the
  // ones that could have done with a null pointer too. Reports and ends the
  // process: no destructor runs, since any of them may need memory. Should
  // the report itself run out, the process ends with the status alone.
  [[noreturn]] static void give_up() {
    MemoryReserve* const reserve = held_;
    held_ = nullptr;
    if (reserve == nullptr) std::_Exit(kExitError);
    std::free(reserve->block_);
    reserve->block_ = nullptr;
    std::_Exit(finish(fail("out of memory")));
  }

  static inline MemoryReserve* held_ = nullptr;
  void* block_ = nullptr;
  std::new_handler previous_ = nullptr;
};

constexpr std::array<CommandRule, 7> kCommands = {{
    {"list", Command::kList, 1, 1},
    {"export", Command::kExport, 2, 2},
    {"accounts", Command::kAccounts, 1, 1},
    {"apply", Command::kApply, 2, kUnbounded},
    {"replace", Command::kReplace, 2, kUnbounded},
    {"install", Command::kInstall, 0, 1},
    {"restore", Command::kRestore, 1, kUnbounded},
}};

Result<void> dispatch(const CommandLine& line) {
  switch (line.command) {
    case Command::kList:
      return run_list(line.operands);
    case Command::kExport:
      return run_export(line.operands);
    case Command::kAccounts:
      return run_accounts(line.operands);
    case Command::kApply:
      return run_apply(line.operands);
    case Command::kReplace:
      return run_replace(line.operands);
    case Command::kInstall:
      if (line.operands.empty()) return run_install(std::nullopt);
      return run_install(platform::path_from_utf8(line.operands.front()));
    case Command::kRestore:
      return run_restore(line.operands);
  }
  return fail("unknown command");
}

int usage() {
  std::string_view text = kUsageText;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    console::write_line(console::Stream::kErr, {text.substr(0, end)});
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return kExitUsage;
}

// Reports the outcome, shows the closing prompt when it is due and gives the
// exit status.
int finish(const Result<void>& outcome, Prompt prompt) {
  if (!outcome) {
    console::write_line(console::Stream::kErr, {});
    console::write_line(console::Stream::kErr, {"ERROR: " + outcome.error()});
  }
  if (!outcome || prompt == Prompt::kAlways || platform::started_without_arguments()) {
    // A key pressed while the command ran must not close the window at once.
    platform::discard_console_input();
    console::write_line(console::Stream::kOut, {});
    console::write_line(console::Stream::kOut, {"Press Enter to close."});
    (void)platform::read_line_from_console();
  }
  return outcome ? kExitSuccess : kExitError;
}

// A package dropped on the tool changes every account file only once a
// person has read what it will do and pressed Enter: without a console to
// ask on, nothing is read or changed. Its window stays open at the end,
// as the double-click run's does.
int dropped_package(const std::string& argument) {
  const platform::Path package = platform::path_from_utf8(argument);
  if (!platform::stdin_is_terminal()) {
    console::write_line(
        console::Stream::kErr,
        {"Not installing the package " + platform::display(package) +
         ": a package given alone is installed into every account file only after Enter is "
         "pressed on a console or terminal, and standard input is neither. Nothing was changed."});
    return kExitUsage;
  }
  return finish(run_handler([&] { return run_dropped_package(package); }), Prompt::kAlways);
}

// A dropped package is the only argument, names a file and is no command
// word (a file named "install" beside the tool is not one).
bool is_dropped_package(const std::vector<std::string>& args) {
  if (args.size() != 1) return false;
  for (const CommandRule& rule : kCommands) {
    if (args.front() == rule.word) return false;
  }
  return platform::is_file(platform::path_from_utf8(args.front()));
}

// The first allocation to fail may be one that no exception may leave (the
// JSON library's destructor allocates as it frees): that ends in
// std::terminate, where the frame reports it as it would have.
[[noreturn]] void report_out_of_memory_on_terminate() {
  if (const std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      std::_Exit(finish(fail("out of memory")));
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::size_t operands = args.size() - 1;
  for (const CommandRule& rule : kCommands) {
    if (args.front() != rule.word) continue;
    if (operands < rule.min_operands || operands > rule.max_operands) return std::nullopt;
    return CommandLine{rule.command, std::vector<std::string>(args.begin() + 1, args.end())};
  }
  return std::nullopt;
}

Result<void> run_handler(const std::function<Result<void>()>& handler) {
  const std::terminate_handler previous = std::set_terminate(&report_out_of_memory_on_terminate);
  Result<void> outcome;
  try {
    const MemoryReserve reserve;
    outcome = handler();
  } catch (const std::bad_alloc&) {
    outcome = fail("out of memory");
  }
  std::set_terminate(previous);
  return outcome;
}

int run(const std::optional<std::vector<std::string>>& args) {
  if (!args) return usage();
  if (args->empty()) {
    if (!platform::kInstallsWithoutArguments) return usage();
    return finish(run_handler([] { return run_install(std::nullopt); }));
  }
  // The command line is read inside the frame too: memory can run out there
  // as anywhere.
  bool usage_due = false;
  const Result<void> outcome = run_handler([&]() -> Result<void> {
    const std::optional<CommandLine> line = parse_command_line(*args);
    if (!line) {
      usage_due = true;
      return {};
    }
    return dispatch(*line);
  });
  if (usage_due) return is_dropped_package(*args) ? dropped_package(args->front()) : usage();
  return finish(outcome);
}

}  // namespace qpf::app
