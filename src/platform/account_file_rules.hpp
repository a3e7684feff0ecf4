#pragma once

// The rules of changing an account file, written once for both systems:
// which earlier backup may be replaced, the order of the steps of a backup
// and of a replacement, the refusals and their order, and that a file being
// made never stands under its own name unless whole. Each system's half
// (posix/, windows/) gives the steps, each a call or a few of its table of
// calls, and nothing of the order.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace qpf::platform::rules {

// An existing file as the rules compare it.
struct FileLook {
  FileId id;
  std::uint64_t size = 0;
  // The modification time, in the system's own two parts (POSIX: seconds and
  // nanoseconds; Windows: the two halves of the FILETIME).
  std::int64_t modified_high = 0;
  std::int64_t modified_low = 0;
  std::uint64_t names = 1;  // hard links
  bool read_only = false;   // for every user, the owner included
};

// True when `now` is still the file `then` was: the same identity, size and
// modification time.
[[nodiscard]] bool unchanged(const FileLook& now, const FileLook& then);

// What stands at the backup's path.
enum class BackupKind {
  kMissing,     // nothing (under Wine also a link to nothing, which a rename replaces)
  kFile,        // a plain file
  kLink,        // a link, which is never written through
  kNotRegular,  // a folder, FIFO, socket or device
};

struct BackupLook {
  BackupKind kind = BackupKind::kMissing;
  std::uint64_t names = 1;
  bool read_only = false;
  // The account file itself, or a file the system holds under another name
  // than the backup's (Windows under Wine: a Unix link to a file).
  bool another_name = false;
};

// The steps of a backup, in the system's calls. A temporary file is one in
// the account file's folder under a name no listing takes for an account
// file.
class BackupSteps {
 public:
  BackupSteps() = default;
  BackupSteps(const BackupSteps&) = delete;
  BackupSteps& operator=(const BackupSteps&) = delete;

  [[nodiscard]] virtual Expected<BackupLook, OsError> look_at_backup() = 0;
  // Creates the temporary file, never through a link, never an existing one.
  [[nodiscard]] virtual Expected<void, OsError> create_temporary() = 0;
  // The account file's content, holes kept, and its access and time; gives
  // the temporary file's identity.
  [[nodiscard]] virtual Expected<FileId, OsError> fill_temporary() = 0;
  // Its data written out to the disk, and closed.
  [[nodiscard]] virtual Expected<void, OsError> finish_temporary() = 0;
  // Renamed to the backup's name, replacing what stands there, never
  // following it.
  [[nodiscard]] virtual Expected<void, OsError> put_in_place() = 0;
  // Removes the temporary file, unless it was put in place. Never fails.
  virtual void remove_temporary() = 0;
  // The folder's entries written out to the disk.
  [[nodiscard]] virtual Expected<void, OsError> sync_folder() = 0;

 protected:
  ~BackupSteps() = default;
};

// The steps of putting new content in the account file's place.
class ReplaceSteps {
 public:
  ReplaceSteps() = default;
  ReplaceSteps(const ReplaceSteps&) = delete;
  ReplaceSteps& operator=(const ReplaceSteps&) = delete;

  // The file as it was when opened.
  [[nodiscard]] virtual const FileLook& as_opened() const = 0;
  // The open file now, through its handle.
  [[nodiscard]] virtual Expected<FileLook, OsError> look_at_open_file() = 0;
  // Why the file could be opened for reading only, if it was.
  [[nodiscard]] virtual std::optional<OsError> write_refused() const = 0;
  // What the file's name leads to now, never through a link; nothing when
  // it leads nowhere.
  [[nodiscard]] virtual Expected<std::optional<FileLook>, OsError> look_at_name() = 0;
  [[nodiscard]] virtual Expected<void, OsError> create_temporary() = 0;
  // The new content, then the account file's access (and attributes).
  [[nodiscard]] virtual Expected<void, OsError> fill_temporary(
      const AccountFile::ContentParts& content) = 0;
  [[nodiscard]] virtual Expected<void, OsError> finish_temporary() = 0;
  // Renamed over the account file. A system that may lose the old file on
  // the way keeps the temporary one (remove_temporary then leaves it).
  [[nodiscard]] virtual Expected<void, OsError> put_in_place() = 0;
  virtual void remove_temporary() = 0;
  [[nodiscard]] virtual Expected<void, OsError> sync_folder() = 0;
  // The change is made: the handle holds a file no name leads to, and ends.
  virtual void end() = 0;

 protected:
  ~ReplaceSteps() = default;
};

// Makes the backup: refused before anything is made, and again just before
// it takes its name, when the earlier one may not be replaced; otherwise
// written whole under a temporary name, out to the disk, renamed into place
// and the folder written out. Any failure before the rename removes the
// temporary file and leaves the earlier backup as it was. Gives the
// backup's identity.
[[nodiscard]] Expected<FileId, FileFailure> make_backup(BackupSteps& steps);

// Puts the content `content` hands in the account file's place: refused before anything is
// made for a file marked read-only, one that could not be opened for
// writing, one with several names, or one whose name leads nowhere any
// more; then written whole under a temporary name, out to the disk, and
// renamed over the file only while the name still leads to the file opened,
// unchanged, with one name. Any failure before the rename removes the
// temporary file and leaves the account file as it was.
[[nodiscard]] Expected<void, FileFailure> replace_content(ReplaceSteps& steps,
                                                          const AccountFile::ContentParts& content);

// The run's lock, one run at a time, as an open for editing found it.
enum class LockOutcome {
  kTaken,
  kHeld,         // another run holds it
  kNoLocks,      // the file system has no locks
  kSystemError,  // anything else, in the error given
};

// Whether the open goes on: another run's lock refuses it at once (kBusy);
// a file system without locks still lets one run work; any other error is
// the system's. An open that goes on then checks that the file's name still
// leads to the file locked, and otherwise is made again (kReplaced): another
// run put its new file there meanwhile.
[[nodiscard]] Expected<void, FileFailure> accept_lock(LockOutcome lock, OsError error);

}  // namespace qpf::platform::rules
