// The platform layer on Windows. Every call is a W call: text is converted
// between UTF-8 and UTF-16 here and nowhere else; paths stay wide.

#include "platform/platform.hpp"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "platform/account_file_rules.hpp"
#include "platform/io_loops.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win32_file_flags.hpp"
#include "platform/windows/win32_support.hpp"
#include "platform/windows/windows_path.hpp"

namespace qpf::platform {

static_assert(win32::kGenericRead == GENERIC_READ);
static_assert(win32::kGenericWrite == GENERIC_WRITE);
static_assert(win32::kShareRead == FILE_SHARE_READ);
static_assert(win32::kShareWrite == FILE_SHARE_WRITE);
static_assert(win32::kShareDelete == FILE_SHARE_DELETE);
static_assert(win32::kCreateAlways == CREATE_ALWAYS);
static_assert(win32::kOpenExisting == OPEN_EXISTING);
static_assert(win32::kOpenAlways == OPEN_ALWAYS);
static_assert(win32::kTruncateExisting == TRUNCATE_EXISTING);
static_assert(win32::kAttributeNormal == FILE_ATTRIBUTE_NORMAL);
static_assert(win32::kOpenReparsePoint == FILE_FLAG_OPEN_REPARSE_POINT);

namespace {

constexpr DWORD kChunk = 64 * 1024;
// ReadFile and WriteFile count in a DWORD: a gigabyte per call stays within
// it, so that a whole file moves in one call.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;
// Older consoles refuse very long WriteConsoleW calls.
constexpr std::size_t kConsoleChunk = 8 * 1024;

using win32::as_utf16;
using win32::Handle;
using win32::last_os_error;
using win32::os_error;
using win32::system_path;
using win32::widen;

// The arguments of the process command line, the program's name included.
std::vector<std::wstring> command_line_words() {
  return detail::split_command_line(GetCommandLineW());
}

Expected<void, OsError> write_all(HANDLE handle, std::string_view bytes,
                                  decltype(&WriteFile) write = &WriteFile) {
  return detail::write_all_with(
      bytes, kLargestTransfer,
      [handle, write](const char* data, std::size_t size) -> Expected<std::size_t, OsError> {
        DWORD written = 0;
        if (!write(handle, data, static_cast<DWORD>(size), &written, nullptr)) {
          return Unexpected(last_os_error());
        }
        return std::size_t{written};
      },
      [] { return os_error(ERROR_WRITE_FAULT); });
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && GetConsoleMode(handle, &mode);
}

void write_console(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    std::size_t wanted = std::min(text.size(), kConsoleChunk);
    // Keep a surrogate pair within one call.
    if (wanted < text.size() && text[wanted - 1] >= 0xD800 && text[wanted - 1] <= 0xDBFF) --wanted;
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data(), static_cast<DWORD>(wanted), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

HANDLE standard_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void write_stream(DWORD which, std::string_view utf8) {
  const HANDLE handle = standard_handle(which);
  if (handle == nullptr) return;
  if (is_console(handle)) {
    write_console(handle, widen(utf8));
  } else {
    // Nothing useful can be done when the output itself fails.
    (void)write_all(handle, utf8);
  }
}

}  // namespace

// ---- Process and console -------------------------------------------------

void prepare_process() {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::optional<std::vector<std::string>> process_arguments(int, char**) {
  const std::vector<std::wstring> words = command_line_words();
  std::vector<std::string> args;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::optional<std::string> arg = detail::utf16_to_utf8(as_utf16(words[i]));
    if (!arg) return std::nullopt;
    args.push_back(std::move(*arg));
  }
  return args;
}

bool started_without_arguments() {
  const std::vector<std::wstring> words = command_line_words();
  return words.size() == 1;
}

void write_stdout(std::string_view utf8) { write_stream(STD_OUTPUT_HANDLE, utf8); }
void write_stderr(std::string_view utf8) { write_stream(STD_ERROR_HANDLE, utf8); }

bool stdout_is_terminal() { return is_console(standard_handle(STD_OUTPUT_HANDLE)); }
bool stderr_is_terminal() { return is_console(standard_handle(STD_ERROR_HANDLE)); }
bool stdin_is_terminal() { return is_console(standard_handle(STD_INPUT_HANDLE)); }

void discard_console_input() {
  const HANDLE input = standard_handle(STD_INPUT_HANDLE);
  if (is_console(input)) FlushConsoleInputBuffer(input);
}

ConsoleTitle::ConsoleTitle() {
  if (!is_console(standard_handle(STD_OUTPUT_HANDLE))) return;
  // A console title holds at most 64 KiB, terminator included.
  saved_.resize(32 * 1024);
  const DWORD length = GetConsoleTitleW(saved_.data(), static_cast<DWORD>(saved_.size()));
  if (length == 0 && GetLastError() != ERROR_SUCCESS) {
    saved_.clear();
    return;
  }
  saved_.resize(length);
  active_ = true;
}

ConsoleTitle::~ConsoleTitle() {
  if (active_) SetConsoleTitleW(saved_.c_str());
}

void ConsoleTitle::show(std::string_view utf8) {
  if (active_) SetConsoleTitleW(widen(utf8).c_str());
}

bool read_line_from_console() {
  const HANDLE input = standard_handle(STD_INPUT_HANDLE);
  if (!is_console(input)) return false;
  for (;;) {
    char c = 0;
    DWORD read = 0;
    if (!ReadFile(input, &c, 1, &read, nullptr) || read == 0) return false;
    if (c == '\n') return true;
  }
}

// ---- Paths ---------------------------------------------------------------

Path path_from_utf8(std::string_view utf8) { return Path(widen(utf8)); }

std::string display(const Path& path) {
  return detail::utf16_to_utf8_lossy(as_utf16(path.native()));
}

Path plain_form(const Path& path) { return Path(detail::plain_form_of_path(path.native())); }

Path file_name_as_reached(const Path& path) {
  return Path(detail::file_name_as_reached(path.native()));
}

std::optional<std::string> to_utf8(const Path& path) {
  return detail::utf16_to_utf8(as_utf16(path.native()));
}

// ---- Files ---------------------------------------------------------------

bool is_file(const Path& path) {
  const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<FileId> file_id(const Path& path) {
  // No access rights are needed to read a file's identity; backup semantics
  // let a folder be opened too.
  Handle file(CreateFileW(system_path(path).c_str(), 0,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// ---- Account files -------------------------------------------------------

win32::AccountFileCalls& win32::account_file_calls() {
  static AccountFileCalls calls;
  return calls;
}

namespace {

FileFailure system_failure(OsError os) { return {FileProblem::kSystem, std::move(os), {}}; }
FileFailure last_failure() { return system_failure(last_os_error()); }
FileFailure problem(FileProblem what) { return {what, {}, {}}; }
FileFailure foreign_link(const Path& link) {
  FileFailure failure = problem(FileProblem::kForeignLink);
  failure.link = display(link);
  return failure;
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool set_position(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  return win32::account_file_calls().set_pointer(file, at, nullptr, FILE_BEGIN) != 0;
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

// The run's lock: one byte far past any real size, so that it keeps no
// reader of the file's content out, and another run is refused it at once.
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0u;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

rules::LockOutcome take_lock(HANDLE file) {
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (win32::account_file_calls().lock_file(
          file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return rules::LockOutcome::kTaken;
  }
  switch (GetLastError()) {
    case ERROR_LOCK_VIOLATION:
      return rules::LockOutcome::kHeld;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return rules::LockOutcome::kNoLocks;
    default:
      return rules::LockOutcome::kSystemError;
  }
}

// Copies everything of `in` from its start to `out` at its position.
Expected<void, OsError> copy_from_start(HANDLE in, HANDLE out) {
  if (!set_position(in, 0)) return Unexpected(last_os_error());
  std::string chunk(kChunk, '\0');
  for (;;) {
    DWORD read = 0;
    if (!win32::account_file_calls().read_file(in, chunk.data(), kChunk, &read, nullptr))
      return Unexpected(last_os_error());
    if (read == 0) return {};
    if (auto written = write_all(out, std::string_view(chunk).substr(0, read),
                                 win32::account_file_calls().write_file);
        !written) {
      return written;
    }
  }
}

// The attributes a copy takes from its source, as the system's copy gives
// them, but never read-only: the next run must be able to replace it.
DWORD copied_attributes(DWORD source) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD kept = source & kKept;
  return kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept;
}

// A name for a file being made beside `path`, unused so far (CREATE_NEW
// refuses one that exists): a dot, the tool's name, a random part and
// `kind`. No folder listing or drive scan takes it for an account file.
Path temporary_beside(const Path& path, std::wstring_view kind) {
  static std::uint64_t counter = 0;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  std::uint64_t mixed = (std::uint64_t{GetCurrentProcessId()} << 40) ^
                        static_cast<std::uint64_t>(now.QuadPart) ^ (++counter << 52) ^
                        (std::uint64_t{GetTickCount()} << 20);
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
  mixed ^= mixed >> 31;
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L".probe-formations-";
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(mixed >> shift) & 0xF];
  name += L'.';
  name += kind;
  const Path folder = path.parent_path();
  return folder.empty() ? Path(name) : join(folder, Path(name));
}

// A file made under a temporary name beside another, removed when this goes
// unless it was put in place.
class NewFile {
 public:
  explicit NewFile(std::wstring_view kind) : kind_(kind) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { remove(); }

  // Removes it, unless it was put in place; once.
  void remove() {
    if (file_.valid()) {
      FILE_DISPOSITION_INFO gone{};
      gone.DeleteFile = TRUE;
      (void)SetFileInformationByHandle(file_.get(), FileDispositionInfo, &gone, sizeof gone);
      file_ = Handle(INVALID_HANDLE_VALUE);
    }
    if (!name_.empty()) (void)win32::account_file_calls().delete_file(name_.c_str());
    name_.clear();
  }

  // Creates it beside `path`, shared with nobody, never through a link and
  // never reusing a file.
  Expected<void, OsError> create(const Path& path) {
    for (int attempt = 0;; ++attempt) {
      std::wstring name = system_path(temporary_beside(path, kind_));
      Handle file(win32::account_file_calls().create_file(
          name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, win32::kBackupShare, nullptr,
          CREATE_NEW, win32::kAttributeNormal | win32::kOpenReparsePoint, nullptr));
      if (file.valid()) {
        file_ = std::move(file);
        name_ = std::move(name);
        return {};
      }
      const DWORD code = GetLastError();
      if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt == 100) {
        return Unexpected(os_error(code));
      }
    }
  }

  HANDLE get() const { return file_.get(); }
  const std::wstring& name() const { return name_; }

  // Writes its data out to the disk and closes it.
  Expected<void, OsError> finish() {
    if (!win32::account_file_calls().flush(file_.get())) return Unexpected(last_os_error());
    return file_.close();
  }

  // It has been put in place under another name.
  void placed() { name_.clear(); }

 private:
  std::wstring_view kind_;
  Handle file_{INVALID_HANDLE_VALUE};
  std::wstring name_;
};

// The file at `name` as it is now, not through a reparse point; nothing
// when there is none.
std::optional<BY_HANDLE_FILE_INFORMATION> look_at(const std::wstring& name) {
  Handle file(win32::account_file_calls().open_file(
      name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!win32::account_file_calls().file_information(file.get(), &info)) return std::nullopt;
  return info;
}

// `name` as a full path: Wine's ReplaceFileW refuses a relative one
// (ERROR_DIRECTORY). An extended path (\\?\) is one already, and is kept
// as it is: the conversion would drop the dots and spaces that end a name.
std::wstring full_path(const std::wstring& name) {
  if (name.starts_with(LR"(\\?\)")) return name;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return name;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // the size needed, terminator included
  }
}

// What stands at `backup`, looked at without following a link: a device
// behind a name is never opened for reading or writing. Missing, or under
// Wine a Unix link to nothing, which Wine gives as missing: the rename then
// replaces the link, never follows it.
Expected<rules::BackupLook, OsError> look_at_backup(const Path& backup, const FileId& account) {
  rules::BackupLook look;
  const std::wstring name = system_path(backup);
  const DWORD existing = win32::account_file_calls().file_attributes(name.c_str());
  if (existing == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return Unexpected(os_error(code));
    }
    return look;
  }
  if ((existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    look.kind = rules::BackupKind::kLink;
    return look;
  }
  if ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    look.kind = rules::BackupKind::kNotRegular;
    return look;
  }
  // Opened for nothing but looking, never through a link.
  Handle file(win32::account_file_calls().open_file(
      name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, win32::kOpenReparsePoint, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return look;
    return Unexpected(os_error(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!win32::account_file_calls().file_information(file.get(), &info))
    return Unexpected(last_os_error());
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    look.kind = rules::BackupKind::kNotRegular;
    return look;
  }
  look.kind = rules::BackupKind::kFile;
  look.names = info.nNumberOfLinks;
  look.read_only = (existing & FILE_ATTRIBUTE_READONLY) != 0;
  look.another_name = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                      id_of(info) == account || win32::held_under_another_name(file, backup);
  return look;
}

rules::FileLook look_of(const BY_HANDLE_FILE_INFORMATION& info) {
  rules::FileLook look;
  look.id = id_of(info);
  look.size = size_of(info);
  look.modified_high = info.ftLastWriteTime.dwHighDateTime;
  look.modified_low = info.ftLastWriteTime.dwLowDateTime;
  look.names = info.nNumberOfLinks;
  look.read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  return look;
}

}  // namespace

struct AccountFile::State {
  // A found file's folder, held while the file is worked on.
  Handle folder{INVALID_HANDLE_VALUE};
  Handle file{INVALID_HANDLE_VALUE};
  Path path;  // as given to open
  // The file as it was opened: the change is made only while the path
  // still names it, unchanged.
  BY_HANDLE_FILE_INFORMATION info{};
  // Why a file opened for editing could be opened for reading only.
  std::optional<OsError> write_refused;
};

AccountFile::AccountFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
AccountFile::AccountFile(AccountFile&&) noexcept = default;
AccountFile& AccountFile::operator=(AccountFile&&) noexcept = default;
AccountFile::~AccountFile() = default;

namespace {

// How many times, a millisecond apart, Wine is asked again for an account
// file it says is missing.
constexpr int kMissingLooks = 20;

}  // namespace

Expected<AccountFile, FileFailure> AccountFile::open_once(const Path& path, Purpose purpose,
                                                          Links links,
                                                          const std::optional<FileId>& listed_in,
                                                          bool again) {
  // "core_user_1.dat:x" names a stream of core_user_1.dat, whose backup
  // name would be that of the file itself.
  if (detail::names_a_stream(path.native())) return Unexpected(problem(FileProblem::kStream));
  if (auto link = win32::link_an_elevated_run_refuses(path, links == Links::kFollow)) {
    return Unexpected(foreign_link(*link));
  }
  auto state = std::make_unique<State>();
  // A found file is worked on only in the folder whose listing found it,
  // held so that nothing takes its name while the file is worked on.
  if (listed_in) {
    state->folder = win32::hold_listed_folder(path, *listed_in);
    if (!state->folder.valid()) return Unexpected(problem(FileProblem::kFolderReplaced));
  }
  const std::wstring name = system_path(path);
  const DWORD flags =
      win32::kAttributeNormal | (links == Links::kRefuse ? win32::kOpenReparsePoint : 0);
  const auto open_with = [&](DWORD access) {
    return Handle(win32::account_file_calls().open_file(name.c_str(), access, win32::kAccountShare,
                                                        nullptr, OPEN_EXISTING, flags, nullptr));
  };
  const DWORD access = purpose == Purpose::kEdit ? win32::kEditAccess : win32::kReadAccess;
  Handle file = open_with(access);
  // Wine puts a file in place over another (another run's new content, the
  // game client's save) by removing the old name first: for a moment the
  // name is missing. A missing file is looked for a few times more there
  // before it is reported missing.
  for (int wait = 0; !file.valid() && GetLastError() == ERROR_FILE_NOT_FOUND &&
                     win32::running_under_wine() && wait < kMissingLooks;
       ++wait) {
    Sleep(1);
    file = open_with(access);
  }
  if (!file.valid() && purpose == Purpose::kEdit && GetLastError() == ERROR_ACCESS_DENIED) {
    // A file that may not be written is still read and backed up; its write
    // is refused.
    state->write_refused = last_os_error();
    file = open_with(win32::kReadAccess);
  }
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (again && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
      return Unexpected(problem(FileProblem::kReplaced));
    }
    return Unexpected(system_failure(os_error(code)));
  }
  // A device (COM1, NUL, a console) or a pipe is not read: it may never end.
  if (GetFileType(file.get()) != FILE_TYPE_DISK)
    return Unexpected(problem(FileProblem::kNotRegular));
  if (!win32::account_file_calls().file_information(file.get(), &state->info))
    return Unexpected(last_failure());
  if (links == Links::kRefuse &&
      ((state->info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
       win32::held_under_another_name(file, path))) {
    return Unexpected(problem(FileProblem::kLink));
  }
  if (purpose == Purpose::kEdit) {
    const rules::LockOutcome lock = take_lock(file.get());
    if (auto accepted = rules::accept_lock(lock, last_os_error()); !accepted) {
      return Unexpected(accepted.error());
    }
  }
  if (purpose == Purpose::kEdit) {
    // The lock is on the file opened: if another run put a new file in its
    // place before the lock was taken, the path now names that one, and this
    // run must work on it instead (open makes the open again).
    const auto now = file_id(path);
    if (!now || !(*now == id_of(state->info))) return Unexpected(problem(FileProblem::kReplaced));
  }
  state->file = std::move(file);
  state->path = path;
  return AccountFile(std::move(state));
}

namespace {

// Reads `file` from where it stands to its end, appending to `bytes` (a
// std::string or a ByteBuffer).
template <typename Buffer>
Expected<void, OsError> read_to_end(HANDLE file, Buffer& bytes) {
  return detail::read_all_with(
      bytes, kChunk, [file](char* data, std::size_t room) -> Expected<std::size_t, OsError> {
        const DWORD asked = static_cast<DWORD>(std::min(room, kLargestTransfer));
        DWORD read = 0;
        if (!win32::account_file_calls().read_file(file, data, asked, &read, nullptr))
          return Unexpected(last_os_error());
        return std::size_t{read};
      });
}

}  // namespace

Expected<std::string, OsError> AccountFile::read_all() {
  const HANDLE file = state_->file.get();
  if (!set_position(file, 0)) return Unexpected(last_os_error());
  std::string bytes;
  const std::uint64_t size = size_of(state_->info);
  // A hint only: the file may change size while it is read.
  if (size > 0) bytes.reserve(static_cast<std::size_t>(size) + 1);
  if (auto whole = read_to_end(file, bytes); !whole) return Unexpected(whole.error());
  return bytes;
}

Expected<ByteBuffer, OsError> AccountFile::read_bytes() {
  const HANDLE file = state_->file.get();
  if (!set_position(file, 0)) return Unexpected(last_os_error());
  const std::uint64_t size = size_of(state_->info);
  // A hint only, as above.
  ByteBuffer bytes = ByteBuffer::with_room(size > 0 ? static_cast<std::size_t>(size) + 1 : kChunk);
  if (auto whole = read_to_end(file, bytes); !whole) return Unexpected(whole.error());
  return bytes;
}

FileId AccountFile::id() const { return id_of(state_->info); }

namespace {

// The steps of a backup at `backup`, beside the account file `state` holds.
class BackupAt final : public rules::BackupSteps {
 public:
  BackupAt(const AccountFile::State& state, const Path& backup)
      : state_(state), backup_(backup), out_(L"backup-being-made") {}

  Expected<rules::BackupLook, OsError> look_at_backup() override {
    return platform::look_at_backup(backup_, id_of(state_.info));
  }

  Expected<void, OsError> create_temporary() override { return out_.create(backup_); }

  Expected<FileId, OsError> fill_temporary() override {
    if (auto contents = copy_from_start(state_.file.get(), out_.get()); !contents) {
      return Unexpected(contents.error());
    }
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.LowPart = state_.info.ftLastWriteTime.dwLowDateTime;
    basic.LastWriteTime.HighPart = static_cast<LONG>(state_.info.ftLastWriteTime.dwHighDateTime);
    basic.FileAttributes = copied_attributes(state_.info.dwFileAttributes);
    if (!win32::account_file_calls().set_information(out_.get(), FileBasicInfo, &basic,
                                                     sizeof basic)) {
      return Unexpected(last_os_error());
    }
    BY_HANDLE_FILE_INFORMATION made{};
    if (!win32::account_file_calls().file_information(out_.get(), &made))
      return Unexpected(last_os_error());
    return id_of(made);
  }

  Expected<void, OsError> finish_temporary() override { return out_.finish(); }

  // A rename: a link that stands at the backup path meanwhile is replaced,
  // never followed.
  Expected<void, OsError> put_in_place() override {
    if (!win32::account_file_calls().move_file(
            out_.name().c_str(), system_path(backup_).c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Unexpected(last_os_error());
    }
    out_.placed();
    return {};
  }

  void remove_temporary() override { out_.remove(); }

  // The move wrote through: its folder's entries are on the disk.
  Expected<void, OsError> sync_folder() override { return {}; }

 private:
  const AccountFile::State& state_;
  const Path& backup_;
  NewFile out_;
};

// The steps of putting new content in the place of the file `state` holds.
class ReplacementOf final : public rules::ReplaceSteps {
 public:
  explicit ReplacementOf(AccountFile::State& state)
      : state_(state),
        name_(system_path(state.path)),
        opened_(look_of(state.info)),
        out_(L"new-content") {}

  const rules::FileLook& as_opened() const override { return opened_; }

  Expected<rules::FileLook, OsError> look_at_open_file() override {
    if (!win32::account_file_calls().file_information(state_.file.get(), &now_))
      return Unexpected(last_os_error());
    return look_of(now_);
  }

  std::optional<OsError> write_refused() const override { return state_.write_refused; }

  Expected<std::optional<rules::FileLook>, OsError> look_at_name() override {
    const auto current = look_at(name_);
    if (!current) return std::optional<rules::FileLook>();
    return std::optional<rules::FileLook>(look_of(*current));
  }

  Expected<void, OsError> create_temporary() override { return out_.create(state_.path); }

  Expected<void, OsError> fill_temporary(const AccountFile::ContentParts& content) override {
    // Small parts are copied together first: one WriteFile for each.
    detail::GatheredWrites gathered(
        [this](std::span<const std::string_view> parts) -> Expected<void, OsError> {
          for (const std::string_view part : parts) {
            if (auto written = write_all(out_.get(), part, win32::account_file_calls().write_file);
                !written) {
              return written;
            }
          }
          return {};
        });
    content([&gathered](std::string_view part) { gathered.part(part); });
    if (auto written = gathered.finish(); !written) return written;
    // The attributes and creation time are given to the new file here too:
    // Wine's ReplaceFileW does not carry them over (a hidden file would
    // come out plain).
    FILE_BASIC_INFO basic{};
    basic.CreationTime.LowPart = now_.ftCreationTime.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(now_.ftCreationTime.dwHighDateTime);
    basic.FileAttributes = copied_attributes(now_.dwFileAttributes);
    if (!win32::account_file_calls().set_information(out_.get(), FileBasicInfo, &basic,
                                                     sizeof basic)) {
      return Unexpected(last_os_error());
    }
    return {};
  }

  Expected<void, OsError> finish_temporary() override { return out_.finish(); }

  // The new file takes the old one's attributes, ACL and creation time.
  Expected<void, OsError> put_in_place() override {
    if (win32::account_file_calls().replace_file(full_path(name_).c_str(),
                                                 full_path(out_.name()).c_str(), nullptr, 0,
                                                 nullptr, nullptr)) {
      out_.placed();
      return {};
    }
    const DWORD code = GetLastError();
    // The old file is gone and the new one still under its temporary name:
    // it is moved into place, and kept where that fails too.
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
      const bool moved = win32::account_file_calls().move_file(out_.name().c_str(), name_.c_str(),
                                                               MOVEFILE_WRITE_THROUGH);
      out_.placed();
      if (moved) return {};
    }
    return Unexpected(os_error(code));
  }

  void remove_temporary() override { out_.remove(); }
  Expected<void, OsError> sync_folder() override { return {}; }

  // The handle now holds the old file: it ends here, and the lock goes with
  // it.
  void end() override {
    if (const auto replaced = look_at(name_)) state_.info = *replaced;
    (void)state_.file.close();
  }

 private:
  AccountFile::State& state_;
  std::wstring name_;
  rules::FileLook opened_;
  BY_HANDLE_FILE_INFORMATION now_{};
  NewFile out_;
};

}  // namespace

Expected<FileId, FileFailure> AccountFile::copy_to_backup(const Path& backup) {
  BackupAt steps(*state_, backup);
  return rules::make_backup(steps);
}

Expected<void, FileFailure> AccountFile::rewrite(const ContentParts& content) {
  ReplacementOf steps(*state_);
  return rules::replace_content(steps, content);
}

}  // namespace qpf::platform
