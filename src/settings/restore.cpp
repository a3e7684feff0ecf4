#include "settings/restore.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "settings/account_file.hpp"
#include "settings/backups.hpp"

namespace qpf::settings {
namespace {

#ifdef _WIN32
constexpr int kNoSuchFile = 2;  // ERROR_FILE_NOT_FOUND
constexpr int kNoSuchPath = 3;  // ERROR_PATH_NOT_FOUND
#else
constexpr int kNoSuchFile = ENOENT;
constexpr int kNoSuchPath = ENOENT;
#endif

std::string backup_open_failure_text(const platform::Path& target,
                                     const platform::FileFailure& failure) {
  switch (failure.problem) {
    case platform::FileProblem::kLink:
      return "the backup is a link; a backup is never read through one";
    case platform::FileProblem::kSystem:
      if (failure.os.code == kNoSuchFile || failure.os.code == kNoSuchPath) {
        return "there is no backup of " + platform::display(target) + " to restore";
      }
      break;
    default:
      break;
  }
  return open_failure_text(failure);
}

// The backup's bytes, checked to be an account file's. The backup is
// opened before the target, so that the target's handle, opened inside it,
// goes first: a run as root then writes the target with its owner's rights
// and gives them back in the order it took them.
Result<void> restore_one(const platform::Path& target, const ReportSink& report) {
  const platform::Path backup = backup_path_for(target);
  auto saved =
      platform::AccountFile::open(backup, platform::Purpose::kRead, platform::Links::kRefuse);
  if (!saved) {
    return fail(
        platform::path_message("read", backup, backup_open_failure_text(target, saved.error())));
  }
  auto file = open_account_file(target, platform::Purpose::kEdit, platform::Links::kFollow);
  if (!file) return fail(std::move(file).error());
  // Under the target's lock: a run that made a new backup since it was
  // opened is not undone with the one before.
  if (platform::file_id(backup) != std::optional<platform::FileId>(saved->id())) {
    return fail(
        platform::path_message("read", backup, "the backup was replaced while it was read"));
  }
  auto bytes = saved->read_all();
  if (!bytes) return fail(platform::path_message("read", backup, bytes.error().text()));
  if (auto decoded = decode_account(backup, *bytes, TreeScope::kUiSectionReadOnly); !decoded) {
    return fail(std::move(decoded).error());
  }
  // Made before the write: once the file is written, running out of memory
  // must not turn its success into a failure.
  const std::string line = report ? "Account " + account_label(target) + ": restored from " +
                                        platform::display(backup) + "\n"
                                  : std::string();
  if (auto written = rewrite_account(target, *file, *bytes); !written) return written;
  if (report) report(line);
  return {};
}

}  // namespace

Result<void> restore_backups(const std::vector<platform::Path>& targets, const ReportSink& report) {
  for (const platform::Path& target : targets) {
    if (auto done = restore_one(target, report); !done) return done;
  }
  return {};
}

}  // namespace qpf::settings
