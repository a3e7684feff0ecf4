// Which command lines the frame accepts, what it hands to the handler, and
// how a handler that runs out of memory ends.

#include "app/frame.hpp"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

namespace qpf::app {
using namespace std::string_literals;
namespace {

using Args = std::vector<std::string>;

// A table of argument lists drives the parser: each row pairs its arguments with the command they
// must give, or with nothing. The later tests check that operands come through untouched and that
// run_handler turns what a handler returns or throws into a Result. The tests share no state, so
// their order is free.
struct Case {
  Args args;
  std::optional<Command> command;  // nothing: the usage text is due
};

// The rows pin the operand counts: list and accounts take exactly one, export two, install none or
// one, restore at least one, apply and replace at least two.
TEST(ParseCommandLine, WordsAndOperandCounts) {
  // The s suffix keeps the NUL in "list\0"s, making a five-character word that a comparison
  // stopping at the NUL would take for list.
  const std::vector<Case> cases = {
      {{"list"}, std::nullopt},
      {{"list", "a.dat"}, Command::kList},
      {{"list", "a.dat", "b.dat"}, std::nullopt},
      {{"export"}, std::nullopt},
      {{"export", "a.dat"}, std::nullopt},
      {{"export", "a.dat", "p.json"}, Command::kExport},
      {{"export", "a.dat", "p.json", "x"}, std::nullopt},
      {{"accounts"}, std::nullopt},
      {{"accounts", "settings_Default"}, Command::kAccounts},
      {{"accounts", "s1", "s2"}, std::nullopt},
      {{"apply"}, std::nullopt},
      {{"apply", "p.json"}, std::nullopt},
      {{"apply", "p.json", "a.dat"}, Command::kApply},
      {{"apply", "p.json", "a.dat", "b.dat", "c.dat"}, Command::kApply},
      {{"replace", "p.json"}, std::nullopt},
      {{"replace", "p.json", "a.dat"}, Command::kReplace},
      {{"replace", "p.json", "a.dat", "b.dat"}, Command::kReplace},
      {{"install"}, Command::kInstall},
      {{"install", "settings_Default"}, Command::kInstall},
      {{"install", "s1", "s2"}, std::nullopt},
      {{"restore"}, std::nullopt},
      {{"restore", "a.dat"}, Command::kRestore},
      {{"restore", "a.dat", "b.dat", "c.dat"}, Command::kRestore},
      // The word is matched byte for byte.
      {{"List", "a.dat"}, std::nullopt},
      {{"LIST", "a.dat"}, std::nullopt},
      {{"Install"}, std::nullopt},
      {{"list ", "a.dat"}, std::nullopt},
      {{" list", "a.dat"}, std::nullopt},
      {{"lis", "a.dat"}, std::nullopt},
      {{"list\0"s, "a.dat"}, std::nullopt},
      {{"help"}, std::nullopt},
      {{"--help"}, std::nullopt},
      {{""}, std::nullopt},
      {{"a.dat", "list"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<CommandLine> line = parse_command_line(c.args);
    std::string shown;
    // Brackets make blanks and empty arguments visible in a failure: "list " and "a.dat" show as
    // [list ][a.dat].
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    // Fatal, because the checks below dereference both optionals; past the continue, both hold a
    // value.
    ASSERT_EQ(line.has_value(), c.command.has_value()) << shown;
    if (!line) continue;
    EXPECT_EQ(line->command, *c.command) << shown;
    // Skipping the first element is valid here, since an accepted row has at least its command
    // word.
    EXPECT_EQ(line->operands, Args(c.args.begin() + 1, c.args.end())) << shown;
  }
}

TEST(ParseCommandLine, OperandsPassUnchanged) {
  const Args args = {"apply", "../p k.json", "C:\\s\\core_user_1.dat", "*.dat", "-x", ""};
  const std::optional<CommandLine> line = parse_command_line(args);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->operands, Args(args.begin() + 1, args.end()));
}

TEST(RunHandler, RunningOutOfMemoryIsAnErrorLikeAnyOther) {
  const auto succeeded = run_handler([] { return Result<void>{}; });
  EXPECT_TRUE(succeeded);
  const auto failed = run_handler([]() -> Result<void> { return fail("read x: broken"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read x: broken");
  const auto exhausted = run_handler([]() -> Result<void> {
    // About a million characters are held when the throw comes; unwinding the lambda frees them
    // before the exception can be caught outside it.
    std::vector<std::string> held(1000, std::string(1000, 'x'));
    throw std::bad_alloc();
  });
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "out of memory");
}

}  // namespace
}  // namespace qpf::app
