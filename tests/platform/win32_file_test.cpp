// Windows file attributes across a rewrite of the file, and the process's
// error mode.

#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win32_support.hpp"
#include "support/temp_dir.hpp"

namespace qpf::platform {
namespace {

using qpf::testing::read_bytes;
using qpf::testing::TempDir;
using qpf::testing::write_bytes;

TEST(WriteFileWin32, HiddenFileStaysHiddenAndIsRewritten) {
  TempDir dir;
  const Path path = dir / "core_user_1.dat";
  write_bytes(path, "the previous, longer settings");
  const DWORD attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes));
  auto written = write_file(path, "new");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_bytes(path), "new");
  const DWORD after = GetFileAttributesW(path.c_str());
  ASSERT_NE(after, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(after & FILE_ATTRIBUTE_HIDDEN);
}

TEST(BackupWin32, HiddenBackupIsReplacedAndKeepsTheAttributes) {
  // The backup of a hidden account file is hidden too, as a system copy
  // makes it; the next backup of the same file must still replace it.
  TempDir dir;
  const Path account = dir / "core_user_1.dat";
  const Path backup = dir / "core_user_1.dat.before-probe-formations";
  write_bytes(account, "settings as they are now");
  write_bytes(backup, "an older backup");
  ASSERT_TRUE(SetFileAttributesW(account.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_HIDDEN));
  auto file = AccountFile::open(account, Purpose::kRead, Links::kFollow);
  ASSERT_TRUE(file);
  auto copied = file->copy_to_backup(backup);
  ASSERT_TRUE(copied) << copied.error().os.text();
  EXPECT_EQ(read_bytes(backup), "settings as they are now");
  EXPECT_EQ(GetFileAttributesW(backup.c_str()) & FILE_ATTRIBUTE_HIDDEN,
            DWORD{FILE_ATTRIBUTE_HIDDEN});
}

// A device is never read, and a stream of a file never edited: its backup
// would be the file's own.
TEST(AccountFileWin32, DevicesAndStreamsAreRefused) {
  TempDir dir;
  write_bytes(dir / "core_user_1.dat", "settings");
  const struct {
    Path path;
    FileProblem problem;
  } cases[] = {
      {L"NUL", FileProblem::kNotRegular},
      {L"CONIN$", FileProblem::kNotRegular},
      {dir.path() / L"core_user_1.dat:ads", FileProblem::kStream},
      {dir.path() / L"core_user_1.dat:ads:$DATA", FileProblem::kStream},
  };
  for (const auto& c : cases) {
    auto file = AccountFile::open(c.path, Purpose::kRead, Links::kFollow);
    ASSERT_FALSE(file) << c.path;
    if (c.problem == FileProblem::kNotRegular && file.error().problem == FileProblem::kSystem) {
      continue;  // a device this system does not have or lets nobody open
    }
    EXPECT_EQ(file.error().problem, c.problem) << c.path;
  }
}

// A step of a backup or of the new content that fails: the n-th call of
// one entry of the layer's table of calls fails with `error`.
int g_calls = 0;
int g_failing_call = 0;
DWORD g_error = 0;
bool fails_now() {
  if (++g_calls != g_failing_call) return false;
  SetLastError(g_error);
  return true;
}
HANDLE WINAPI failing_create(LPCWSTR name, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                             HANDLE model) {
  if (fails_now()) return INVALID_HANDLE_VALUE;
  return CreateFileW(name, access, share, security, disposition, flags, model);
}
BOOL WINAPI failing_write(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  return !fails_now() && WriteFile(file, data, size, written, overlapped);
}
BOOL WINAPI failing_set_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data,
                                    DWORD size) {
  return !fails_now() && SetFileInformationByHandle(file, kind, data, size);
}
BOOL WINAPI failing_flush(HANDLE file) { return !fails_now() && FlushFileBuffers(file); }
BOOL WINAPI failing_move(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return !fails_now() && MoveFileExW(from, to, flags);
}
BOOL WINAPI failing_replace(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                            LPVOID exclude, LPVOID reserved) {
  return !fails_now() && ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
}

// Every step of the backup and of the new content failing in turn: the
// backup fails with the earlier backup kept, the new content with the
// account file exactly as it was; no file is left under a temporary name.
TEST(AccountFileWin32, EveryFailingStepLeavesTheOldFilesAndNoTemporaryOne) {
  enum class Fails { kBackup, kRewrite };
  struct Case {
    const char* label;
    void (*swap)(win32::AccountFileCalls&);
    int call;  // the n-th call of that entry: the backup's come first
    DWORD error;
    Fails fails;
  };
  const std::vector<Case> cases = {
      {"creating the new backup", [](auto& c) { c.create_file = &failing_create; }, 1,
       ERROR_DISK_FULL, Fails::kBackup},
      {"writing the backup", [](auto& c) { c.write_file = &failing_write; }, 1, ERROR_DISK_FULL,
       Fails::kBackup},
      {"the backup's time and attributes",
       [](auto& c) { c.set_information = &failing_set_information; }, 1, ERROR_ACCESS_DENIED,
       Fails::kBackup},
      {"flushing the backup", [](auto& c) { c.flush = &failing_flush; }, 1, ERROR_WRITE_FAULT,
       Fails::kBackup},
      {"moving the backup into place", [](auto& c) { c.move_file = &failing_move; }, 1,
       ERROR_ACCESS_DENIED, Fails::kBackup},
      {"creating the new content", [](auto& c) { c.create_file = &failing_create; }, 2,
       ERROR_DISK_FULL, Fails::kRewrite},
      {"writing the new content", [](auto& c) { c.write_file = &failing_write; }, 2,
       ERROR_DISK_FULL, Fails::kRewrite},
      {"the new content's attributes",
       [](auto& c) { c.set_information = &failing_set_information; }, 2, ERROR_ACCESS_DENIED,
       Fails::kRewrite},
      {"flushing the new content", [](auto& c) { c.flush = &failing_flush; }, 2, ERROR_WRITE_FAULT,
       Fails::kRewrite},
      {"replacing the account file", [](auto& c) { c.replace_file = &failing_replace; }, 1,
       ERROR_UNABLE_TO_REMOVE_REPLACED, Fails::kRewrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Path account = dir / "core_user_1.dat";
    const Path backup = dir / "core_user_1.dat.before-probe-formations";
    write_bytes(account, "the settings as they are");
    write_bytes(backup, "an earlier backup");
    auto file = AccountFile::open(account, Purpose::kEdit, Links::kFollow);
    ASSERT_TRUE(file);
    win32::AccountFileCalls& calls = win32::account_file_calls();
    const win32::AccountFileCalls real = calls;
    g_calls = 0;
    g_failing_call = c.call;
    g_error = c.error;
    c.swap(calls);
    auto copied = file->copy_to_backup(backup);
    Expected<void, FileFailure> written;
    if (copied) written = file->rewrite("the new settings");
    calls = real;
    EXPECT_EQ(g_calls >= c.call, true) << "the failing call was never made";
    const FileFailure failure = c.fails == Fails::kBackup
                                    ? (copied ? FileFailure{} : copied.error())
                                    : (written ? FileFailure{} : written.error());
    EXPECT_EQ(c.fails == Fails::kBackup, !copied);
    EXPECT_EQ(failure.problem, FileProblem::kSystem);
    EXPECT_EQ(failure.os.code, static_cast<int>(c.error));
    EXPECT_EQ(read_bytes(account), "the settings as they are");
    EXPECT_EQ(read_bytes(backup), c.fails == Fails::kBackup
                                      ? std::string("an earlier backup")
                                      : std::string("the settings as they are"));
    file = Unexpected(FileFailure{});  // closes the account file
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().native());
    }
    EXPECT_EQ(names.size(), 2u);
  }
}

// Every call of the table failing in turn, over a whole change (open for
// editing, read, back up, replace): the account file is then old or new,
// the backup the earlier one or whole, no file is left under a temporary
// name, and the failure is the system's error, or, where the file's name
// could not be looked at just before the replacement, the word that another
// program changed it (nothing is replaced then).
struct Plan {
  std::string entry;  // empty: nothing fails
  int nth = 0;
  int calls = 0;
  bool hit = false;
  std::map<std::string, int, std::less<>> counts;
};
Plan g_plan;
constexpr DWORD kInjected = ERROR_WRITE_FAULT;
win32::AccountFileCalls g_real;

bool plan_fails(std::string_view entry) {
  ++g_plan.counts[std::string(entry)];
  if (entry != g_plan.entry || ++g_plan.calls != g_plan.nth) return false;
  g_plan.hit = true;
  SetLastError(kInjected);
  return true;
}

template <auto Member>
std::string_view g_entry_name;

template <typename Pointer>
struct Faulty;
template <typename R, typename... A>
struct Faulty<R(WINAPI*)(A...)> {
  template <auto Member>
  static R WINAPI call(A... args) {
    if (!plan_fails(g_entry_name<Member>)) return (g_real.*Member)(args...);
    if constexpr (std::is_same_v<R, HANDLE>) {
      return INVALID_HANDLE_VALUE;
    } else if constexpr (std::is_same_v<R, DWORD>) {
      return INVALID_FILE_ATTRIBUTES;
    } else {
      return R{};
    }
  }
};

template <auto Member>
void swap_entry(win32::AccountFileCalls& calls, std::string_view name) {
  g_entry_name<Member> = name;
  using Pointer = std::remove_reference_t<decltype(calls.*Member)>;
  calls.*Member = &Faulty<Pointer>::template call<Member>;
}

void swap_every_entry() {
  using Calls = win32::AccountFileCalls;
  win32::AccountFileCalls& calls = win32::account_file_calls();
  g_real = calls;
  swap_entry<&Calls::create_file>(calls, "create_file");
  swap_entry<&Calls::write_file>(calls, "write_file");
  swap_entry<&Calls::set_information>(calls, "set_information");
  swap_entry<&Calls::flush>(calls, "flush");
  swap_entry<&Calls::move_file>(calls, "move_file");
  swap_entry<&Calls::replace_file>(calls, "replace_file");
  swap_entry<&Calls::open_file>(calls, "open_file");
  swap_entry<&Calls::file_attributes>(calls, "file_attributes");
  swap_entry<&Calls::file_information>(calls, "file_information");
  swap_entry<&Calls::lock_file>(calls, "lock_file");
  swap_entry<&Calls::set_pointer>(calls, "set_pointer");
  swap_entry<&Calls::read_file>(calls, "read_file");
  swap_entry<&Calls::delete_file>(calls, "delete_file");
}

std::optional<FileFailure> change_once(const Path& account, const Path& backup) {
  auto file = AccountFile::open(account, Purpose::kEdit, Links::kFollow);
  if (!file) return file.error();
  auto bytes = file->read_all();
  if (!bytes) return FileFailure{FileProblem::kSystem, bytes.error(), {}};
  if (*bytes != "the settings as they are") return FileFailure{FileProblem::kSystem, {}, {}};
  if (auto copied = file->copy_to_backup(backup); !copied) return copied.error();
  if (auto written = file->rewrite("the new settings"); !written) return written.error();
  return std::nullopt;
}

TEST(AccountFileWin32, EveryFailingCallOfTheTableLeavesWholeFiles) {
  const auto run = [](Plan plan, std::optional<FileFailure>& failure) {
    TempDir dir;
    const Path account = dir / "core_user_1.dat";
    const Path backup = dir / "core_user_1.dat.before-probe-formations";
    write_bytes(account, "the settings as they are");
    write_bytes(backup, "an earlier backup");
    g_plan = std::move(plan);
    swap_every_entry();
    failure = change_once(account, backup);
    win32::account_file_calls() = g_real;
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().native());
    }
    std::sort(names.begin(), names.end());
    return std::tuple{read_bytes(account), read_bytes(backup), names};
  };
  std::optional<FileFailure> failure;
  const auto [clean_account, clean_backup, clean_names] = run(Plan{}, failure);
  ASSERT_FALSE(failure) << failure->os.text();
  ASSERT_EQ(clean_account, "the new settings");
  const std::map<std::string, int, std::less<>> counts = g_plan.counts;
  for (const char* made : {"open_file", "lock_file", "read_file", "set_pointer", "file_attributes",
                           "file_information", "replace_file"}) {
    EXPECT_GT(counts.count(made), 0u) << made;
  }
  for (const auto& [entry, count] : counts) {
    for (int nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE(entry + " call " + std::to_string(nth) + " of " + std::to_string(count));
      Plan plan;
      plan.entry = entry;
      plan.nth = nth;
      const auto [account, backup, names] = run(std::move(plan), failure);
      EXPECT_TRUE(g_plan.hit);
      EXPECT_EQ(names, clean_names);
      EXPECT_TRUE(account == "the settings as they are" || account == "the new settings")
          << account;
      EXPECT_TRUE(backup == "an earlier backup" || backup == "the settings as they are") << backup;
      if (account == "the new settings") {
        EXPECT_EQ(backup, "the settings as they are");
      }
      if (!failure) continue;  // a failure the layer gets by without
      EXPECT_EQ(account, "the settings as they are");
      if (failure->problem == FileProblem::kChanged) {
        EXPECT_TRUE(entry == "open_file" || entry == "file_information") << entry;
        continue;
      }
      EXPECT_EQ(failure->problem, FileProblem::kSystem);
      EXPECT_EQ(failure->os.code, static_cast<int>(kInjected));
    }
  }
}

// Another program (the game client) saving the account file while the new
// content is flushed: in place, or by putting a file of its own there. The
// run leaves that program's file as it is and says so.
std::wstring g_client_file;
bool g_client_renames = false;
DWORD g_client_error = 0;  // why the client's save failed
BOOL WINAPI flush_while_the_client_saves(HANDLE file) {
  if (++g_calls == g_failing_call) {
    const std::wstring saved = g_client_renames ? g_client_file + L".client" : g_client_file;
    const HANDLE client =
        CreateFileW(saved.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    g_client_renames ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (client != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      (void)WriteFile(client, "the client's save", 17, &written, nullptr);
      if (!g_client_renames) (void)SetEndOfFile(client);
      CloseHandle(client);
    }
    if (g_client_renames &&
        !MoveFileExW(saved.c_str(), g_client_file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      g_client_error = GetLastError();
    }
  }
  return FlushFileBuffers(file);
}

TEST(AccountFileWin32, AnotherProgramsSaveMeanwhileIsKept) {
  for (const bool renames : {false, true}) {
    SCOPED_TRACE(renames ? "saved by a rename" : "saved in place");
    TempDir dir;
    const Path account = dir / "core_user_1.dat";
    write_bytes(account, "the settings as they are");
    auto file = AccountFile::open(account, Purpose::kEdit, Links::kFollow);
    ASSERT_TRUE(file);
    win32::AccountFileCalls& calls = win32::account_file_calls();
    const win32::AccountFileCalls real = calls;
    g_calls = 0;
    g_failing_call = 1;  // the new content's flush: no backup is made here
    g_client_file = account.native();
    g_client_renames = renames;
    calls.flush = &flush_while_the_client_saves;
    g_client_error = 0;
    auto written = file->rewrite("the new settings");
    calls = real;
    // Wine refuses a rename over a file another handle holds, whatever its
    // sharing: there the client cannot save that way while a run holds the
    // file, and the run's replacement stands.
    if (renames && g_client_error == ERROR_ACCESS_DENIED && win32::running_under_wine()) {
      EXPECT_TRUE(written);
      continue;
    }
    ASSERT_EQ(g_client_error, 0u) << "the client's save failed";
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().problem, FileProblem::kChanged);
    EXPECT_EQ(read_bytes(account), "the client's save");
    file = Unexpected(FileFailure{});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(PrepareProcess, NoDialogsAndEarlierBitsKept) {
  const UINT before = SetErrorMode(SEM_NOGPFAULTERRORBOX);
  prepare_process();
  const UINT mode = GetErrorMode();
  SetErrorMode(before);
  EXPECT_EQ(mode, UINT{SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX});
}

}  // namespace
}  // namespace qpf::platform

#endif
