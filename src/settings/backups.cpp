/*
 * Copies an account file to a backup beside it and remembers, for one run, which file was copied
 * where. A Backups object holds two lists: made_ for backups written by the run, left_ for targets
 * it did not change. For each target the caller asks refuse_own first, then calls either
 * left_alone, or back_up before the save and rewritten after it. Files are matched by path and by
 * file id, so a second spelling of a path can still be recognised.
 */
#include "settings/backups.hpp"

#include <string>
#include <utility>

#include "settings/account_file.hpp"

namespace qpf::settings {
namespace {

// Has no leading dot, because backup_path_for adds one.
constexpr std::string_view kBackupExtension = "dat.before-probe-formations";

using NativeString = platform::Path::string_type;
using NativeChar = NativeString::value_type;

// Two unknown ids do not count as equal, so a file whose id could not be read is matched by its
// path alone.
bool same(const std::optional<platform::FileId>& a, const std::optional<platform::FileId>& b) {
  return a && b && *a == *b;
}

}  // namespace

// Built from the path's own text rather than composed from its parts, which
// would respell what comes before the file name (".//a.dat" as "./a.dat",
// "Z:/s/a.dat" as "Z:/s\\a.dat").
platform::Path backup_path_for(const platform::Path& named) {
  // The backup of the file the name reaches ("core_user_1.dat." on Windows
  // reaches core_user_1.dat).
  const platform::Path account = platform::file_name_as_reached(named);
  const NativeString& text = account.native();
  // Keeps everything before the file name, separators included: ".//a.dat" has 8 characters and
  // its name 5, so the first 3, ".//", stay.
  NativeString backup = text.substr(0, text.size() - account.filename().native().size());
  backup += name_without_extension(account).native();
  backup += static_cast<NativeChar>('.');
  // Appending by iterators converts each char to the native character type, which is wide on
  // Windows.
  backup.append(kBackupExtension.begin(), kBackupExtension.end());
  return backup;
}

// Works outside a run: it opens the file itself and consults no record of earlier backups.
Result<platform::Path> backup_account(const platform::Path& account) {
  auto file =
      platform::AccountFile::open(account, platform::Purpose::kRead, platform::Links::kFollow);
  if (!file)
    return fail(platform::path_message("backup", account, open_failure_text(file.error())));
  platform::Path backup = backup_path_for(account);
  auto copied = copy_to_backup(account, *file, backup);
  if (!copied) return fail(std::move(copied).error());
  return backup;
}

Result<platform::FileId> copy_to_backup(const platform::Path& account, platform::AccountFile& file,
                                        const platform::Path& backup) {
  auto copied = file.copy_to_backup(backup);
  if (copied) return *copied;
  const platform::FileFailure& failure = copied.error();
  const std::string shown = platform::display(backup);
  switch (failure.problem) {
    case platform::FileProblem::kLink:
      return fail(platform::path_message(
          "backup", account, shown + " is a link; the backup is never written through one"));
    case platform::FileProblem::kNotRegular:
      return fail(platform::path_message("backup", account, shown + " is not a plain file"));
    case platform::FileProblem::kReadOnly:
      // A backup made read-only was protected by its owner: it is left as it
      // is, and the run stops before the account file is touched.
      return fail(
          platform::path_message("backup", account, "the backup file " + shown + " is read-only"));
    default:
      return fail(platform::path_message("backup", account, failure.os.text()));
  }
}

// The pointer is into made_, so it must not be kept across a back_up, whose push_back may move the
// items.
const Backups::Made* Backups::made_as(const platform::Path& target,
                                      const platform::FileId& id) const {
  for (const Made& earlier : made_) {
    if (earlier.backup == target || (earlier.backup_id && *earlier.backup_id == id)) {
      return &earlier;
    }
  }
  return nullptr;
}

Result<void> Backups::refuse_own(const platform::Path& target, const platform::FileId& id) const {
  const Made* own = made_as(target, id);
  if (own == nullptr) return {};
  return fail(platform::path_message("read", target,
                                     "this is the backup of " + platform::display(own->target) +
                                         " made by this run; a backup is never edited"));
}

// Records the backup's id too, which is empty when it cannot be had; the path then still protects
// it.
void Backups::left_alone(const platform::Path& target, const platform::FileId& id) {
  const platform::Path backup = backup_path_for(target);
  left_.push_back({target, backup, id, platform::file_id(backup)});
}

// Saving may leave the target under another id, so the record takes the current one for later
// comparisons in back_up.
void Backups::rewritten(const platform::Path& target, const platform::FileId& id) {
  for (Made& earlier : made_) {
    if (earlier.target == target) earlier.target_id = id;
  }
}

Result<platform::Path> Backups::back_up(const platform::Path& target, platform::AccountFile& file) {
  const platform::Path backup = backup_path_for(target);
  const std::optional<platform::FileId> target_id = file.id();
  // With both lists empty there is nothing to compare, so the lookup is skipped.
  const auto backup_id = made_.empty() && left_.empty() ? std::nullopt : platform::file_id(backup);
  for (const Made& earlier : made_) {
    // The target came up before in this run: copying again would replace the original content with
    // the run's own output.
    if (earlier.target == target ||
        (same(earlier.target_id, target_id) && same(earlier.backup_id, backup_id))) {
      return backup;
    }
  }
  // A different target that maps to the same backup would overwrite it, so the run stops here.
  for (const Made& earlier : made_) {
    if (earlier.backup == backup || same(earlier.backup_id, backup_id)) {
      return fail("backup " + platform::display(target) + ": " + platform::display(backup) +
                  " already holds the backup of " + platform::display(earlier.target) +
                  " made by this run");
    }
  }
  for (const Made& earlier : left_) {
    // A target left alone earlier may still renew its own backup; only another target is refused.
    const bool same_target = earlier.target == target || same(earlier.target_id, target_id);
    if (!same_target && (earlier.backup == backup || same(earlier.backup_id, backup_id))) {
      return fail("backup " + platform::display(target) + ": " + platform::display(backup) +
                  " holds the backup of " + platform::display(earlier.target) +
                  ", which this run left as it is");
    }
  }
  auto copied = copy_to_backup(target, file, backup);
  if (!copied) return fail(std::move(copied).error());
  // Recorded only once the copy has succeeded.
  made_.push_back({target, backup, target_id, *copied});
  return backup;
}

}  // namespace qpf::settings
