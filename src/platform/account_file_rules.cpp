// The rules of changing an account file (see the header); the calls are the
// systems' halves'.

#include "platform/account_file_rules.hpp"

#include <utility>

namespace qpf::platform::rules {
namespace {

FileFailure system_failure(OsError os) { return {FileProblem::kSystem, std::move(os), {}}; }
FileFailure problem(FileProblem what) { return {what, {}, {}}; }

// An earlier backup is replaced only when it is a plain file with one name,
// not marked read-only; none at all is fine. In this order: a link, another
// kind of file, another name, read-only.
Expected<void, FileFailure> may_replace_backup(BackupSteps& steps) {
  auto look = steps.look_at_backup();
  if (!look) return Unexpected(system_failure(std::move(look).error()));
  switch (look->kind) {
    case BackupKind::kMissing:
      return {};
    case BackupKind::kLink:
      return Unexpected(problem(FileProblem::kLink));
    case BackupKind::kNotRegular:
      return Unexpected(problem(FileProblem::kNotRegular));
    case BackupKind::kFile:
      break;
  }
  if (look->names > 1 || look->another_name) return Unexpected(problem(FileProblem::kLink));
  if (look->read_only) return Unexpected(problem(FileProblem::kReadOnly));
  return {};
}

// Runs `work`, the steps after the temporary file was made; on any failure
// the temporary file goes.
template <typename Steps, typename Work>
auto removing_on_failure(Steps& steps, Work work) {
  auto result = work();
  if (!result) steps.remove_temporary();
  return result;
}

}  // namespace

bool unchanged(const FileLook& now, const FileLook& then) {
  return now.id == then.id && now.size == then.size && now.modified_high == then.modified_high &&
         now.modified_low == then.modified_low;
}

Expected<FileId, FileFailure> make_backup(BackupSteps& steps) {
  // Checked before the copy, so that a refusal costs nothing, and again just
  // before the copy replaces it.
  if (auto replaceable = may_replace_backup(steps); !replaceable) {
    return Unexpected(replaceable.error());
  }
  if (auto created = steps.create_temporary(); !created) {
    return Unexpected(system_failure(created.error()));
  }
  auto made = removing_on_failure(steps, [&]() -> Expected<FileId, FileFailure> {
    auto id = steps.fill_temporary();
    if (!id) return Unexpected(system_failure(std::move(id).error()));
    if (auto finished = steps.finish_temporary(); !finished) {
      return Unexpected(system_failure(finished.error()));
    }
    if (auto replaceable = may_replace_backup(steps); !replaceable) {
      return Unexpected(replaceable.error());
    }
    if (auto placed = steps.put_in_place(); !placed) {
      return Unexpected(system_failure(placed.error()));
    }
    return *id;
  });
  if (!made) return made;
  // The backup stands on the disk before anything is written for the
  // account file.
  if (auto synced = steps.sync_folder(); !synced) {
    return Unexpected(system_failure(synced.error()));
  }
  return made;
}

Expected<void, FileFailure> replace_content(ReplaceSteps& steps,
                                            const AccountFile::ContentParts& content) {
  auto open_file = steps.look_at_open_file();
  if (!open_file) return Unexpected(system_failure(std::move(open_file).error()));
  // Read-only for its owner stops every run, root's and an administrator's
  // too.
  if (open_file->read_only) return Unexpected(problem(FileProblem::kReadOnly));
  if (auto refused = steps.write_refused()) return Unexpected(system_failure(*refused));
  // The new file takes the name of this one; its other names would keep the
  // old content.
  if (open_file->names > 1) return Unexpected(problem(FileProblem::kSeveralNames));
  {
    // Removed or renamed by another program since it was read.
    auto named = steps.look_at_name();
    if (!named) return Unexpected(system_failure(std::move(named).error()));
    if (!*named) return Unexpected(problem(FileProblem::kChanged));
  }
  if (auto created = steps.create_temporary(); !created) {
    return Unexpected(system_failure(created.error()));
  }
  auto placed = removing_on_failure(steps, [&]() -> Expected<void, FileFailure> {
    if (auto filled = steps.fill_temporary(content); !filled) {
      return Unexpected(system_failure(filled.error()));
    }
    if (auto finished = steps.finish_temporary(); !finished) {
      return Unexpected(system_failure(finished.error()));
    }
    // The name must still lead to the file as this run read it: another
    // program (the game client saving) may have put a file of its own there
    // or written this one meanwhile, and its content is then kept.
    auto current = steps.look_at_name();
    if (!current) return Unexpected(system_failure(std::move(current).error()));
    if (!*current || !unchanged(**current, steps.as_opened())) {
      return Unexpected(problem(FileProblem::kChanged));
    }
    if ((*current)->names > 1) return Unexpected(problem(FileProblem::kSeveralNames));
    if (auto put = steps.put_in_place(); !put) return Unexpected(system_failure(put.error()));
    return {};
  });
  if (!placed) return placed;
  if (auto synced = steps.sync_folder(); !synced) {
    return Unexpected(system_failure(synced.error()));
  }
  steps.end();
  return {};
}

Expected<void, FileFailure> accept_lock(LockOutcome lock, OsError error) {
  switch (lock) {
    case LockOutcome::kTaken:
    case LockOutcome::kNoLocks:
      return {};
    case LockOutcome::kHeld:
      return Unexpected(problem(FileProblem::kBusy));
    case LockOutcome::kSystemError:
      break;
  }
  return Unexpected(system_failure(std::move(error)));
}

}  // namespace qpf::platform::rules
