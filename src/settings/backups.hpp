#pragma once

// The backup copy of an account file beside it, and the bookkeeping of the
// backups one run has made.

#include <optional>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace qpf::settings {

// The path with the extension of its file name replaced by
// "dat.before-probe-formations"; everything before the file name is kept
// exactly as written. A path that ends in a separator has an empty file name.
// The file name is the one of the file the path reaches
// (platform::file_name_as_reached: on Windows "core_user_1.dat." has the
// backup of core_user_1.dat).
[[nodiscard]] platform::Path backup_path_for(const platform::Path& account);

// Copies the account file to its backup path and returns that path
// (copy_to_backup). Error: "backup {}: {}" with the account file's path.
[[nodiscard]] Result<platform::Path> backup_account(const platform::Path& account);

// The copy of the account file opened as `file` to `backup`, a path formed
// with backup_path_for (platform::AccountFile::copy_to_backup: fresh, plain,
// writable for its owner, never through a link); gives the backup's
// identity. Errors: "backup {account}: {}" with the system's error, or "{backup}
// is a link; the backup is never written through one", "{backup} is not a
// plain file", "the backup file {backup} is read-only".
[[nodiscard]] Result<platform::FileId> copy_to_backup(const platform::Path& account,
                                                      platform::AccountFile& file,
                                                      const platform::Path& backup);

// The backups this run has made. A target whose backup would replace the
// backup this run made of the same file (the same path again, or another
// spelling of it) keeps that backup: the second copy would be the first
// pass's output, not the file as it was before the run. A hard link under
// another name has a backup file of its own. A different file whose backup
// is one this run made (core_user_1.dat and core_user_1.DAT where letter case
// matters, core_user_1.dat and core_user_1) stops the run: its copy would
// replace the only copy of the other file as it was. Files are compared by
// their identity: the target's once, the backup's after the copy (what later
// targets compare with) and, when there are earlier backups to compare it
// with, before.
class Backups {
 public:
  // The backup of `target` for this run: made now, or the one this run
  // already made of the same file. Errors: those of copy_to_backup, and
  // "backup {}: {} already holds the backup of {} made by this run".
  [[nodiscard]] Result<platform::Path> back_up(const platform::Path& target,
                                               platform::AccountFile& file);

  // Refuses a target that is one of the backups this run has made (by its
  // path or its identity `id`), before it is read for editing: "read {}:
  // this is the backup of {} made by this run; a backup is never edited".
  [[nodiscard]] Result<void> refuse_own(const platform::Path& target,
                                        const platform::FileId& id) const;

  // Records that `target`, backed up by this run, is now the new file `id`
  // that replaced it, so that another spelling of it is still known.
  void rewritten(const platform::Path& target, const platform::FileId& id);

  // Records that this run left `target`, the file `id`, as it is: its backup
  // (an earlier run's) is kept for it, and a different file whose backup it
  // would be stops the run at back_up ("backup {}: {} holds the backup of {},
  // which this run left as it is"), as for a backup this run made.
  void left_alone(const platform::Path& target, const platform::FileId& id);

 private:
  struct Made {
    platform::Path target;
    platform::Path backup;
    std::optional<platform::FileId> target_id;
    std::optional<platform::FileId> backup_id;
  };
  [[nodiscard]] const Made* made_as(const platform::Path& target, const platform::FileId& id) const;
  std::vector<Made> made_;
  // The targets this run left as they were, with their backups' paths and
  // identities (none where there is no backup).
  std::vector<Made> left_;
};

}  // namespace qpf::settings
