#pragma once

// The operating-system layer: process arguments, console, files, folder
// listings and the clock. One implementation per system
// (platform_posix.cpp, platform_win32.cpp) with these same signatures.
//
// Text crossing this interface is UTF-8. Paths are operating-system paths
// (wide on Windows, bytes on POSIX) and stay std::filesystem::path from where
// they enter to where they are opened; they become text only to be shown or
// to have their names compared.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/result.hpp"

namespace qpf::platform {

using Path = std::filesystem::path;

// An operating-system error: the system's own message and code.
struct OsError {
  int code = 0;
  std::string message;  // UTF-8, without the line break the system may append

  // "<message> (os error <code>)"
  [[nodiscard]] std::string text() const;
};

// ---- Process and console -------------------------------------------------

// Called once at start, before anything else of this layer. Windows: the
// system is told to show no dialog box for a drive without a medium or a
// file it cannot open, so that the call fails instead of waiting for a click
// (SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, added to the error mode
// bits already set). POSIX: nothing.
void prepare_process();

// The process arguments after the program's own path, as UTF-8 text, or
// nothing when one of them is not valid Unicode. POSIX uses argc/argv;
// Windows ignores them and reads GetCommandLineW.
[[nodiscard]] std::optional<std::vector<std::string>> process_arguments(int argc, char** argv);

// True where a start without arguments is the double-click run, which
// installs into the account files of every drive: Windows. A native tool of
// another system is started from a command line, where a start without
// arguments asks for the usage text, as for any other command line it does
// not accept; its machine-wide search is `install` without a folder.
#ifdef _WIN32
inline constexpr bool kInstallsWithoutArguments = true;
#else
inline constexpr bool kInstallsWithoutArguments = false;
#endif

// True when the process command line holds nothing but the program's own
// path. Windows reads the command line again. POSIX: always false, as such a
// start never gets as far as a command (kInstallsWithoutArguments).
[[nodiscard]] bool started_without_arguments();

// Standard output and standard error. On a Windows console the text is
// written as UTF-16 so that non-ASCII names show correctly; otherwise the
// UTF-8 bytes are written unchanged. The tool's lines reach them through
// app/console, which escapes what a terminal would obey.
void write_stdout(std::string_view utf8);
void write_stderr(std::string_view utf8);

// True when standard output (standard error) is a terminal (POSIX isatty) or
// a Windows console, which would act on control characters written to it.
[[nodiscard]] bool stdout_is_terminal();
[[nodiscard]] bool stderr_is_terminal();
// True when standard input is a terminal or a Windows console, where a
// person can answer.
[[nodiscard]] bool stdin_is_terminal();

// Discards what was typed into the console but not read yet, so that a key
// pressed earlier does not answer the next read. Windows only, and only when
// standard input is a console; otherwise nothing.
void discard_console_input();

// Waits for one line typed on the console: reads standard input up to and
// including a newline, or until the input ends, when standard input is an
// interactive console (Windows) or terminal (POSIX); otherwise returns at
// once and reads nothing, so that input meant for the caller (a list fed to
// a loop of runs) is left to it. What was read is ignored; the result is
// true when the line ended with a newline (Enter was pressed), false when the
// input ended or failed first, or was not read.
bool read_line_from_console();

// The console window's title, used to show progress while this object
// lives. Active only on Windows when standard output is a console: nothing
// is ever written to the output streams, and elsewhere every call does
// nothing. The title found at construction is restored at destruction.
class ConsoleTitle {
 public:
  ConsoleTitle();
  ~ConsoleTitle();
  ConsoleTitle(const ConsoleTitle&) = delete;
  ConsoleTitle& operator=(const ConsoleTitle&) = delete;

  [[nodiscard]] bool active() const { return active_; }
  void show(std::string_view utf8);

 private:
  bool active_ = false;
  std::wstring saved_;
};

// ---- Paths -------------------------------------------------------------

// A path from UTF-8 text (an operand of the command line).
[[nodiscard]] Path path_from_utf8(std::string_view utf8);

// The path as UTF-8 text, anything that is not valid Unicode replaced by
// U+FFFD. For messages: the path exactly as it is used, an extended prefix
// (\\?\) included.
[[nodiscard]] std::string display(const Path& path);

// A message about a path: "{what} {path}: {detail}", the path shown as
// display() shows it.
[[nodiscard]] std::string path_message(std::string_view what, const Path& path,
                                       std::string_view detail);

// The same path in its plain form, where the system reads that as the same
// path. Windows: an extended drive path (\\?\C:\..., the form of the drive
// scan's paths, see drive_roots) without its prefix, unless one of its names
// would be read otherwise without it (one ending in a dot or a space, a
// device name such as NUL); the path as it is otherwise. POSIX: the path as
// it is. The scan's paths are shown in this form, so that messages name them
// as a user would type them, while a path a user gave is shown as given.
[[nodiscard]] Path plain_form(const Path& path);

// The path with its file name as the system reaches the file. Windows: the
// dots and spaces at the end of the file name of a plain (not extended) path
// dropped, as the system drops them ("core_user_1.dat." reaches
// core_user_1.dat), so that names formed from it (a backup's) are those of
// the file reached. POSIX: the path as it is.
[[nodiscard]] Path file_name_as_reached(const Path& path);

// The path as UTF-8 text, or nothing when it is not valid Unicode.
[[nodiscard]] std::optional<std::string> to_utf8(const Path& path);

// The path of the entry `name` of `folder`: the name is appended as it is,
// after a separator, and never read as a path of its own (operator/ would
// take the Linux name "a:b", which Wine lists, for a path on drive A:).
[[nodiscard]] inline Path join(const Path& folder, const Path& name) {
  Path::string_type text = folder.native();
  const auto last = text.empty() ? Path::value_type{} : text.back();
  if (!text.empty() && last != Path::preferred_separator && last != Path::value_type{'/'}) {
    text += Path::preferred_separator;
  }
  text += name.native();
  return Path(std::move(text));
}

// ---- Files ---------------------------------------------------------------

// The identity of an existing file: its volume and its number on that volume
// (POSIX: st_dev and st_ino; Windows: the volume serial number and the file
// index), the same for every spelling of its path and for links to it.
// Nothing when the file is missing or cannot be examined.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
[[nodiscard]] std::optional<FileId> file_id(const Path& path);

// True when `path` names an existing file that is not a folder (POSIX: a
// regular file), a link to one included.
[[nodiscard]] bool is_file(const Path& path);

// True when both paths name one existing file (another spelling of the path
// or a link included); false when either is missing or cannot be examined.
[[nodiscard]] bool same_file(const Path& a, const Path& b);

// What follows a link's path where an elevated Windows run refuses it
// (WholeFileProblem::kForeignLink, FileProblem::kForeignLink).
inline constexpr std::string_view kForeignLinkText =
    "is a link in a folder that belongs to another user, which an elevated run does not follow";

// What stops reading or writing a whole file by its path (a package).
enum class WholeFileProblem {
  kSystem,       // the system's error, in `os`
  kNotRegular,   // a FIFO, socket or device (Windows: not a disk file) at the path
  kTooLarge,     // larger than the read's size limit
  kProcessLink,  // POSIX: a link of the kernel's process view (/proc) on the way, in `link`
  kForeignLink,  // Windows, an elevated run: a link in another user's folder, in `link`
};

struct WholeFileFailure {
  WholeFileProblem problem = WholeFileProblem::kSystem;
  OsError os;        // for kSystem
  std::string link;  // for kProcessLink and kForeignLink: the link, as its path was walked

  // The system's text for kSystem; otherwise this layer's sentence about
  // the file, without its path.
  [[nodiscard]] std::string text() const;
};

inline constexpr std::uint64_t kNoSizeLimit = ~std::uint64_t{0};

// The whole content of a file (a package). The path is resolved once and
// the file opened through the folder reached (POSIX: see
// posix/resolve_posix.hpp for the rules on links and on the identity of a
// run as root). Only a regular file is read: a FIFO, socket or device is
// refused before it is read (kNotRegular), and never opened where the path
// named one when it was looked at; a folder fails with the system's error.
// A file larger than `size_limit` is refused before anything is read, and so
// is one that grows past it while it is read (kTooLarge). Windows: an
// elevated run follows a link on the way only where its folder belongs to
// the run's user, the Administrators group, SYSTEM or TrustedInstaller
// (kForeignLink otherwise; platform/windows/elevated_links.hpp), as for
// write_file and AccountFile's paths.
[[nodiscard]] Expected<std::string, WholeFileFailure> read_file(
    const Path& path, std::uint64_t size_limit = kNoSizeLimit);

// Writes `bytes` as the file `path` (a package): a new file is made beside
// it (never through a link, never an existing file), written, flushed to the
// disk and renamed over the path, and the folder's entries flushed. A
// regular file at the path is replaced and gives the new one its permission
// bits (and its owner and group, where the run may give them; Windows: its
// attributes, so a hidden file stays hidden); a link at the path is itself
// replaced, never followed. A folder there fails with the system's error, a
// FIFO, socket or device is refused (kNotRegular), and neither is written
// to. Any failure removes the new file and leaves what stood at the path as
// it was.
[[nodiscard]] Expected<void, WholeFileFailure> write_file(const Path& path, std::string_view bytes);

// ---- Account files ---------------------------------------------------------

// What stops an operation on an account file or its backup, besides the
// system's own errors.
enum class FileProblem {
  kSystem,      // the system's error, in `os`
  kLink,        // a link (or a file with several names) where none is followed
  kNotRegular,  // a FIFO, socket or device (Windows: not a disk file), or a folder at a backup path
  kStream,      // Windows: the path names an alternate data stream of a file
  kBusy,        // another run holds the file's lock
  kReadOnly,    // the file, or the backup, is marked read-only
  kReplaced,    // the file at the path changed between looking at it and opening it
  kSeveralNames,  // the file to be replaced has other names (hard links), which would keep the old
                  // content
  kChanged,       // another program replaced or wrote the file between its read and its replacement
  kFolderReplaced,  // the path no longer leads to the folder whose listing found the file
  kForeignLink,     // Windows, an elevated run: a link in another user's folder, in `link`
};

struct FileFailure {
  FileProblem problem = FileProblem::kSystem;
  OsError os;        // for kSystem
  std::string link;  // for kForeignLink: the link, as its path was walked
};

// How an account file is opened.
enum class Purpose {
  kRead,  // read only
  kEdit,  // read, backed up and replaced by its new content, under the run's lock
};
enum class Links {
  kFollow,  // a path the user named: a link to a file is that file
  kRefuse,  // a path a search or a folder listing found: a link there is never followed
};

// One account file, opened once: its content is read and its backup copied
// through this one handle, and its new content put in its place while this
// handle holds the run's lock.
//
// The path is resolved once, name by name, as a package's is (POSIX: see
// posix/resolve_posix.hpp), whatever its length; the file, its backup and
// its new content are then found in the folder reached, never by the path
// again, so a folder of the path swapped for a link afterwards changes
// nothing. Links::kFollow follows links under those rules, Links::kRefuse
// never follows a final link.
//
// Opening refuses what is not a regular file before reading it (a FIFO
// cannot hold the run; a device is not read, nor opened) and, for
// Links::kRefuse, a final link. For Purpose::kEdit it takes the run's lock on
// the file without waiting (kBusy when another run holds it) and keeps it
// until the handle goes. A run as root on Linux works, from before the open
// until the handle goes, with the file-system identity (setfsuid, setfsgid,
// one group alone) of the owner of the first folder on the way that is not
// root's alone, or, where every folder is root's alone, with the file
// owner's: nothing a user planted can make it read, create or rewrite what
// that user could not. Another user's file that the folder's owner may not
// change is refused for Purpose::kEdit with the system's error, before it is
// read or backed up. A file opened while such a handle lives is opened with
// the same identity, whoever owns it.
//
// Nothing is ever overwritten in place. The backup and the new content are
// each written to a new file in the account file's folder, under a
// temporary name that no folder listing or drive scan takes for an account
// file (it begins with a dot), written out to the disk, and only then
// renamed to their own names, and the folder is written out after the
// rename. A full disk, an error, an interruption (a kill, Ctrl+C) or a power
// cut at any moment therefore leaves the account file old or new, never a
// mix, and the backup whole or as it was before the run; a failure removes
// the temporary file. The signals that end a run from its terminal (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) wait while a file is made and put in place;
// Windows: FlushFileBuffers and ReplaceFileW. The order of these steps and
// the refusals are written once for both systems (account_file_rules.hpp).
//
// A file that a folder listing or the drive scan found is opened with the
// identity of the folder whose listing gave it (`listed_in`, see FoundFile):
// the folder the path reaches must be that one (POSIX: the descriptor
// reached is of that very folder, and the file is opened from it; Windows:
// the folder is held open while it is checked and opened), so that a folder
// swapped for a link after it was listed leads nowhere (kFolderReplaced).
//
// Windows: an elevated run follows a link on the way only where the folder
// holding it belongs to the run's user, the Administrators group, SYSTEM or
// TrustedInstaller (kForeignLink otherwise, before anything is opened); the
// final name only for Links::kFollow.
class AccountFile {
 public:
  [[nodiscard]] static Expected<AccountFile, FileFailure> open(
      const Path& path, Purpose purpose, Links links,
      const std::optional<FileId>& listed_in = std::nullopt);

  // The whole content, from the start.
  [[nodiscard]] Expected<std::string, OsError> read_all();
  // The same in a ByteBuffer: memory not zeroed first, the last buffer's
  // taken again when it is large enough.
  [[nodiscard]] Expected<ByteBuffer, OsError> read_bytes();

  // The file's identity.
  [[nodiscard]] FileId id() const;

  // Copies the content to `backup`, a path beside the file, replacing an
  // earlier backup there, and gives the backup's identity. The backup is
  // never written through a link: a link, a folder or another kind of file
  // at `backup`, or a file there with several names, is refused (kLink,
  // kNotRegular), and so is a read-only one (kReadOnly), before anything is
  // written and again just before the new backup takes its name. It is a new
  // file, never a reused one, with the content (holes kept as holes), the
  // permission bits (never setuid, setgid or sticky) and the modification
  // time of the account file, always writable for its owner; its group is
  // the account file's where the run may give it, and otherwise nobody in
  // the group it got gains a right (a setgid folder's group); its ACL is the
  // account file's, never one inherited from the folder. Windows: the
  // attributes but read-only. It is on the disk, under its name, before this
  // returns; a copy that fails leaves the earlier backup as it was.
  [[nodiscard]] Expected<FileId, FileFailure> copy_to_backup(const Path& backup);

  // Puts `bytes` in the file's place: a new file in its folder, with its
  // permission bits, owner and group where the run may give them, and its
  // ACL (Windows: its attributes, ACL and creation time), written out to
  // the disk, then renamed over it and the folder written out. A path the
  // user named that is a link stays a link, to the new file. Refused before
  // anything is made: a file marked read-only (kReadOnly) for every user; a
  // file with several names (kSeveralNames). Just before the rename, the
  // path must still name the file this handle opened, with its size and
  // modification time: otherwise another program changed it meanwhile, its
  // file is left as it is and the new one removed (kChanged). Any failure
  // before the rename leaves the file exactly as it was. Ends the handle's
  // use; id() then gives the new file's identity.
  [[nodiscard]] Expected<void, FileFailure> rewrite(std::string_view bytes);
  // The same with the content given as the parts it is made of, in order,
  // written with no copy of the whole (POSIX: pwritev of the parts; Windows:
  // WriteFile of each).
  [[nodiscard]] Expected<void, FileFailure> rewrite(std::span<const std::string_view> pieces);
  // The same with the content's parts handed, in order, to the function
  // `content` is given, which may be called for very many small parts: they
  // are gathered into few writes (POSIX: pwritev; Windows: WriteFile).
  using ContentParts = std::function<void(const std::function<void(std::string_view)>& part)>;
  [[nodiscard]] Expected<void, FileFailure> rewrite(const ContentParts& content);

  AccountFile(AccountFile&&) noexcept;
  AccountFile& operator=(AccountFile&&) noexcept;
  ~AccountFile();

  struct State;

 private:
  explicit AccountFile(std::unique_ptr<State> state);
  // One open. `again`: an open made again because another run's new file
  // took the name, which a system that replaces a file in two steps (Wine)
  // may show missing for a moment: a missing file is then kReplaced too.
  [[nodiscard]] static Expected<AccountFile, FileFailure> open_once(
      const Path& path, Purpose purpose, Links links, const std::optional<FileId>& listed_in,
      bool again);
  std::unique_ptr<State> state_;
};

// A file that a folder listing or the drive scan found: its path, and the
// identity of the folder whose listing gave it, when it could be had.
struct FoundFile {
  Path path;
  std::optional<FileId> folder;
  friend bool operator==(const FoundFile&, const FoundFile&) = default;
};

// ---- Folder listings -----------------------------------------------------

enum class EntryKind {
  kFile,    // a regular file (Windows: anything that is neither a folder nor a link)
  kFolder,  // a folder (or a reparse point without the name-surrogate bit)
  kLink,    // a symbolic link or junction (or a reparse point tagged 0): never followed
  kOther,   // POSIX: a FIFO, socket or device, which reading could block on for ever
};

struct DirEntry {
  Path name;  // the entry's name alone
  EntryKind kind = EntryKind::kFile;
};

// How Windows listing data classify an entry: FILE_ATTRIBUTE_REPARSE_POINT
// with a tag that has the name-surrogate bit (0x20000000) is a link, and so
// is one with tag 0, which no Windows file system uses and which Wine gives
// to Unix symbolic links (and to mount points, which the Windows listing
// tells apart; see DirectoryListing); otherwise FILE_ATTRIBUTE_DIRECTORY is
// a folder. Portable, so that it is tested everywhere.
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;
[[nodiscard]] EntryKind classify_windows_entry(std::uint32_t attributes, std::uint32_t reparse_tag);

// One open listing of one folder, entries in the order the system gives
// them, without "." and "..". The kind comes from the listing itself (POSIX:
// d_type, with lstat only for DT_UNKNOWN; Windows: FindFirstFileExW with
// FindExInfoBasic and FIND_FIRST_EX_LARGE_FETCH). Under Wine a folder tagged
// 0 is either a Unix symbolic link or a mount point: a mount point is held by
// the system under its own path once opened, a link under its target's, so
// such a folder (and only such) is opened and asked, and a mount point is
// given as a folder.
class DirectoryListing {
 public:
  [[nodiscard]] static Expected<DirectoryListing, OsError> open(const Path& folder);

  // Opens the subfolder `name` of the folder `parent` lists, whose path is
  // `path`. POSIX: from the descriptor `parent` holds (openat with
  // O_DIRECTORY and O_NOFOLLOW), never by the path, so that a subfolder is
  // reached whatever the length of its path, and one swapped for a link or
  // a file after `parent` listed it is refused (ENOTDIR or ELOOP) rather
  // than followed. Windows: opens `path`, as open() does, where the listing
  // reports what it found under it.
  [[nodiscard]] static Expected<DirectoryListing, OsError> open_in(const DirectoryListing& parent,
                                                                   const Path& name,
                                                                   const Path& path);

  // The identity of the folder this listing lists, so that a folder opened
  // again, or the folder of a file it found, can be told from another that
  // took its name; nothing when it cannot be had. POSIX: of the descriptor
  // listed; Windows: of the folder at the path just before it was listed.
  [[nodiscard]] std::optional<FileId> folder_id() const;

  // The next entry, or nothing at the end. Entries that cannot be read are
  // skipped.
  [[nodiscard]] std::optional<DirEntry> next();

  DirectoryListing(DirectoryListing&&) noexcept;
  DirectoryListing& operator=(DirectoryListing&&) noexcept;
  ~DirectoryListing();

  struct State;

 private:
  explicit DirectoryListing(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace detail {
// True for "." and "..", which both halves' listings leave out.
template <typename Char>
[[nodiscard]] constexpr bool is_dot_or_dot_dot(const Char* name) {
  const Char dot = static_cast<Char>('.');
  return name[0] == dot && (name[1] == Char{} || (name[1] == dot && name[2] == Char{}));
}
}  // namespace detail

// ---- Drive scan ------------------------------------------------------------

// Where the drive scan starts. Windows: \\?\A:\ to \\?\Z:\ in order, in the
// extended form, so that every path the scan builds from them (all absolute)
// reaches the system as listed: a name ending in a dot or a space keeps it
// and no name is read as a device. POSIX: "/".
[[nodiscard]] std::vector<Path> drive_roots();

// True for folders the scan never enters because they hold no files of a
// player: the kernel's views /proc, /sys and /dev. POSIX compares the path.
// Under Wine (whose Z: is usually the whole Linux file system, and whose
// other drives may be mapped to any folder, a view itself included) a drive
// root or a folder named proc, sys or dev is one when the system holds it
// under the name it holds \\?\unix\proc, \\?\unix\sys or \\?\unix\dev
// under: Wine names an opened folder by its real Unix folder, spelt through
// the drive that maps it. Windows itself: none.
[[nodiscard]] bool is_system_view(const Path& folder);

// True when `file`, which its folder's listing gave as a plain file, is not
// one: a symbolic link to a file, a FIFO, socket or device, or a file that
// cannot be examined at all. Only Wine needs it: it lists a Unix link to a
// file as the file it points to, without a reparse point or tag, on the
// listing and on the opened file alike, and what tells is the name under
// which the system holds the opened file, which is that of the file the link
// points to; it lists a FIFO as a plain file too, whose type tells. POSIX and
// Windows itself: false, the listing tells.
[[nodiscard]] bool is_not_plain_file(const Path& file);

// True for the error of a folder whose path is longer than the system opens
// (POSIX: ENAMETOOLONG; Windows: ERROR_FILENAME_EXCED_RANGE, which the
// listing itself gives under Wine for a folder whose Unix path, with the
// longest name an entry of it may have, would not fit the Unix limit, before
// Wine is asked to open it).
[[nodiscard]] bool is_path_too_long(const OsError& error);

// ---- Threads ---------------------------------------------------------------

// How many threads the machine runs at once; at least 1.
[[nodiscard]] unsigned hardware_threads();

// How many threads can list folders at once to good effect: hardware_threads,
// but no more than 2 under Wine, which reads one folder at a time in a
// process (the listing of every other thread waits for it) and serves every
// open and close on one server thread: a second thread overlaps those, more
// only wait on each other.
[[nodiscard]] unsigned listing_threads();

// A lock with a wake-up: a mutex and a condition variable in one. POSIX:
// std::mutex and std::condition_variable; Windows: an SRW lock and a
// condition variable (the win32 thread model of the Windows build has
// neither std::mutex nor std::condition_variable).
class Monitor {
 public:
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void lock();
  void unlock();
  // With the lock held: releases it, waits until notified (or woken for no
  // reason, as condition variables may be), and takes it again.
  void wait();
  void notify_all();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Holds a Monitor's lock for its lifetime.
class MonitorLock {
 public:
  explicit MonitorLock(Monitor& monitor) : monitor_(monitor) { monitor_.lock(); }
  ~MonitorLock() { monitor_.unlock(); }
  MonitorLock(const MonitorLock&) = delete;
  MonitorLock& operator=(const MonitorLock&) = delete;

 private:
  Monitor& monitor_;
};

// Calls work(0) to work(count - 1), each once, on up to `count` threads at
// once, and returns when every call has returned. The calling thread makes
// call 0; a call whose thread cannot be started (no memory, say) is made by
// the calling thread after its own, so work must not wait for another call
// to start. `work` must not throw. POSIX: std::thread; Windows: CreateThread.
void run_on_threads(unsigned count, const std::function<void(unsigned)>& work);

// ---- Clock -----------------------------------------------------------------

// Whole seconds since 1970-01-01 00:00:00 UTC (negative before then).
[[nodiscard]] std::int64_t seconds_since_epoch();

}  // namespace qpf::platform
