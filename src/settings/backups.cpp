#include "settings/backups.hpp"

#include <string>
#include <utility>

#include "settings/account_file.hpp"

namespace qpf::settings {
namespace {

constexpr std::string_view kBackupExtension = "dat.before-probe-formations";

using NativeString = platform::Path::string_type;
using NativeChar = NativeString::value_type;

std::string with_path(std::string_view what, const platform::Path& path, std::string_view detail) {
  std::string text(what);
  text += ' ';
  text += platform::display(path);
  text += ": ";
  text += detail;
  return text;
}

bool same(const std::optional<platform::FileId>& a, const std::optional<platform::FileId>& b) {
  return a && b && *a == *b;
}

}  // namespace

// Built from the path's own text rather than composed from its parts, which
// would respell what comes before the file name (".//a.dat" as "./a.dat",
// "Z:/s/a.dat" as "Z:/s\\a.dat").
platform::Path backup_path_for(const platform::Path& account) {
  const NativeString& text = account.native();
  NativeString backup = text.substr(0, text.size() - account.filename().native().size());
  backup += name_without_extension(account).native();
  backup += static_cast<NativeChar>('.');
  backup.append(kBackupExtension.begin(), kBackupExtension.end());
  return backup;
}

Result<platform::Path> backup_account(const platform::Path& account) {
  platform::Path backup = backup_path_for(account);
  auto copied = copy_to_backup(account, backup);
  if (!copied) return fail(std::move(copied).error());
  return backup;
}

Result<void> copy_to_backup(const platform::Path& account, const platform::Path& backup) {
  // A backup that is read-only before the copy was protected by its owner:
  // it is left as it is, and the run stops before the account file is
  // touched, naming what blocks it.
  if (platform::is_read_only(backup)) {
    return fail(with_path("backup", account,
                          "the backup file " + platform::display(backup) + " is read-only"));
  }
  auto copied = platform::copy_file(account, backup);
  if (!copied) return fail(with_path("backup", account, copied.error().text()));
  // The copy takes a read-only account file's attribute; the next run must
  // be able to replace the backup.
  if (auto writable = platform::make_owner_writable(backup); !writable) {
    return fail(with_path("backup", account, writable.error().text()));
  }
  return {};
}

Result<platform::Path> Backups::back_up(const platform::Path& target) {
  const platform::Path backup = backup_path_for(target);
  const auto target_id = platform::file_id(target);
  const auto backup_id = made_.empty() ? std::nullopt : platform::file_id(backup);
  for (const Made& earlier : made_) {
    if (earlier.target == target ||
        (same(earlier.target_id, target_id) && same(earlier.backup_id, backup_id))) {
      return backup;
    }
  }
  for (const Made& earlier : made_) {
    if (earlier.backup == backup || same(earlier.backup_id, backup_id)) {
      return fail("backup " + platform::display(target) + ": " + platform::display(backup) +
                  " already holds the backup of " + platform::display(earlier.target) +
                  " made by this run");
    }
  }
  auto copied = copy_to_backup(target, backup);
  if (!copied) return fail(std::move(copied).error());
  made_.push_back({target, backup, target_id, platform::file_id(backup)});
  return backup;
}

}  // namespace qpf::settings
