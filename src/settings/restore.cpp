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

// The target is opened first, so that its lock holds while the backup is
// read (a run backs a file up only under its lock) and a run as root reads
// the backup with the target's owner's rights: a backup that is a second
// name of a file the owner may not read is not read.
Result<void> restore_one(const platform::Path& target, const ReportSink& report) {
  auto file = open_account_file(target, platform::Purpose::kEdit, platform::Links::kFollow);
  if (!file) return fail(std::move(file).error());
  const platform::Path backup = backup_path_for(target);
  auto saved =
      platform::AccountFile::open(backup, platform::Purpose::kRead, platform::Links::kRefuse);
  if (!saved) {
    return fail(
        platform::path_message("read", backup, backup_open_failure_text(target, saved.error())));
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
