#pragma once

// Putting the backups of account files back: the undo of the last run that
// changed each file.

#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"
#include "settings/apply.hpp"

namespace qpf::settings {

// Puts back, for each target in order, the whole content of its backup
// (backup_path_for) and reports "Account {}: restored from {}\n". The
// backup is read without following a link at its path and must decode as an
// account file; it is left as it is, so a restore can be repeated. The
// target is opened once for editing (the run's lock, the owner's rights of a
// run as root, with which the backup is read too) and rewritten in place, as
// every save is. The first failure
// ends the run; earlier targets stay restored. Errors, besides those of
// opening and writing the target ("read {}: {}", "write {}: {}"):
//   "read {backup}: there is no backup of {target} to restore"
//   "read {backup}: the backup is a link; a backup is never read through one"
//   "read {backup}: {}" (what else opening or reading it met)
//   "decode {backup}: {}" (not an account file)
[[nodiscard]] Result<void> restore_backups(const std::vector<platform::Path>& targets,
                                           const ReportSink& report);

}  // namespace qpf::settings
