// The platform layer on Windows. Every call is a W call: text is converted
// between UTF-8 and UTF-16 here and nowhere else; paths stay wide.

#include "platform/platform.hpp"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/text.hpp"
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

Expected<void, OsError> write_all(HANDLE handle, std::string_view bytes) {
  return detail::write_all_with(
      bytes, kLargestTransfer,
      [handle](const char* data, std::size_t size) -> Expected<std::size_t, OsError> {
        DWORD written = 0;
        if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr)) {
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

namespace {

FileFailure system_failure(OsError os) { return {FileProblem::kSystem, std::move(os)}; }
FileFailure last_failure() { return system_failure(last_os_error()); }
FileFailure problem(FileProblem what) { return {what, {}}; }

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool set_position(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

bool set_length(HANDLE file, std::uint64_t length) {
  return set_position(file, length) && SetEndOfFile(file) != 0;
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

// The run's lock: one byte far past any real size, so that it keeps no
// reader of the file's content out, and another run is refused it at once.
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0u;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

bool take_lock(HANDLE file) {
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// While the content is rewritten, everything before the run's lock is
// locked too: Windows then refuses other programs' reads of it instead of
// handing them a half-written file. Released when the handle is closed.
void lock_content(HANDLE file) {
  OVERLAPPED at{};
  (void)LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kLockOffsetLow,
                   kLockOffsetHigh, &at);
}

// Copies everything of `in` from its start to `out` at its position.
Expected<void, OsError> copy_from_start(HANDLE in, HANDLE out) {
  if (!set_position(in, 0)) return Unexpected(last_os_error());
  std::string chunk(kChunk, '\0');
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(in, chunk.data(), kChunk, &read, nullptr)) return Unexpected(last_os_error());
    if (read == 0) return {};
    if (auto written = write_all(out, std::string_view(chunk).substr(0, read)); !written) {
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

// Takes the room for `size` bytes before anything is overwritten: a full
// disk refuses it and the file stays as it was. Where the file system cannot
// reserve room, the write goes ahead as before.
Expected<void, OsError> reserve_room(HANDLE file, std::uint64_t size) {
  FILE_ALLOCATION_INFO room{};
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(file, FileAllocationInfo, &room, sizeof room)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return Unexpected(os_error(code));
  return {};
}

}  // namespace

struct AccountFile::State {
  Handle file{INVALID_HANDLE_VALUE};
  BY_HANDLE_FILE_INFORMATION info{};
  // Why a file opened for editing could be opened for reading only.
  std::optional<OsError> write_refused;
};

AccountFile::AccountFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
AccountFile::AccountFile(AccountFile&&) noexcept = default;
AccountFile& AccountFile::operator=(AccountFile&&) noexcept = default;
AccountFile::~AccountFile() = default;

Expected<AccountFile, FileFailure> AccountFile::open(const Path& path, Purpose purpose,
                                                     Links links) {
  // "core_user_1.dat:x" names a stream of core_user_1.dat, whose backup
  // name would be that of the file itself.
  if (detail::names_a_stream(path.native())) return Unexpected(problem(FileProblem::kStream));
  auto state = std::make_unique<State>();
  const std::wstring name = system_path(path);
  const DWORD flags =
      win32::kAttributeNormal | (links == Links::kRefuse ? win32::kOpenReparsePoint : 0);
  const auto open_with = [&](DWORD access) {
    return Handle(CreateFileW(name.c_str(), access, win32::kAccountShare, nullptr, OPEN_EXISTING,
                              flags, nullptr));
  };
  Handle file = open_with(purpose == Purpose::kEdit ? win32::kEditAccess : win32::kReadAccess);
  if (!file.valid() && purpose == Purpose::kEdit && GetLastError() == ERROR_ACCESS_DENIED) {
    // A file that may not be written is still read and backed up; its write
    // is refused.
    state->write_refused = last_os_error();
    file = open_with(win32::kReadAccess);
  }
  if (!file.valid()) return Unexpected(last_failure());
  // A device (COM1, NUL, a console) or a pipe is not read: it may never end.
  if (GetFileType(file.get()) != FILE_TYPE_DISK)
    return Unexpected(problem(FileProblem::kNotRegular));
  if (!GetFileInformationByHandle(file.get(), &state->info)) return Unexpected(last_failure());
  if (links == Links::kRefuse &&
      ((state->info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
       win32::held_under_another_name(file, path))) {
    return Unexpected(problem(FileProblem::kLink));
  }
  if (purpose == Purpose::kEdit && !take_lock(file.get())) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return Unexpected(problem(FileProblem::kBusy));
    // A file system without locks still lets one run work.
    if (code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
      return Unexpected(system_failure(os_error(code)));
    }
  }
  state->file = std::move(file);
  return AccountFile(std::move(state));
}

Expected<std::string, OsError> AccountFile::read_all() {
  const HANDLE file = state_->file.get();
  if (!set_position(file, 0)) return Unexpected(last_os_error());
  std::string bytes;
  const std::uint64_t size = size_of(state_->info);
  // A hint only: the file may change size while it is read.
  if (size > 0) bytes.reserve(static_cast<std::size_t>(size) + 1);
  auto whole = detail::read_all_with(
      bytes, kChunk, [file](char* data, std::size_t room) -> Expected<std::size_t, OsError> {
        const DWORD asked = static_cast<DWORD>(std::min(room, kLargestTransfer));
        DWORD read = 0;
        if (!ReadFile(file, data, asked, &read, nullptr)) return Unexpected(last_os_error());
        return std::size_t{read};
      });
  if (!whole) return Unexpected(whole.error());
  return bytes;
}

FileId AccountFile::id() const { return id_of(state_->info); }

Expected<FileId, FileFailure> AccountFile::copy_to_backup(const Path& backup) {
  const std::wstring name = system_path(backup);
  // An earlier backup: only a plain file with one name, not marked
  // read-only, is replaced.
  const DWORD existing = GetFileAttributesW(name.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES) {
    if ((existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return Unexpected(problem(FileProblem::kLink));
    if ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Unexpected(problem(FileProblem::kNotRegular));
    }
    if ((existing & FILE_ATTRIBUTE_READONLY) != 0)
      return Unexpected(problem(FileProblem::kReadOnly));
  }
  // Not through a reparse point, and shared with nobody: what the checks
  // below find is what is written. OPEN_ALWAYS opens a hidden file too, which
  // replacing it would refuse.
  Handle out(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, win32::kBackupShare,
                         nullptr, OPEN_ALWAYS, win32::kAttributeNormal | win32::kOpenReparsePoint,
                         nullptr));
  if (!out.valid()) return Unexpected(last_failure());
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION made{};
  if (!GetFileInformationByHandle(out.get(), &made)) return Unexpected(last_failure());
  if (GetFileType(out.get()) != FILE_TYPE_DISK ||
      (made.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Unexpected(problem(FileProblem::kNotRegular));
  }
  if ((made.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || made.nNumberOfLinks > 1 ||
      id_of(made) == id() || (!created && win32::held_under_another_name(out, backup))) {
    return Unexpected(problem(FileProblem::kLink));
  }
  const auto copied = [&]() -> Expected<void, OsError> {
    if (!set_length(out.get(), 0)) return Unexpected(last_os_error());
    if (auto contents = copy_from_start(state_->file.get(), out.get()); !contents) return contents;
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.LowPart = state_->info.ftLastWriteTime.dwLowDateTime;
    basic.LastWriteTime.HighPart = static_cast<LONG>(state_->info.ftLastWriteTime.dwHighDateTime);
    basic.FileAttributes = copied_attributes(state_->info.dwFileAttributes);
    if (!SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic)) {
      return Unexpected(last_os_error());
    }
    return {};
  }();
  if (!copied) {
    // A backup is whole or absent.
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    (void)SetFileInformationByHandle(out.get(), FileDispositionInfo, &gone, sizeof gone);
    return Unexpected(system_failure(copied.error()));
  }
  if (auto closed = out.close(); !closed) return Unexpected(system_failure(closed.error()));
  return id_of(made);
}

Expected<void, FileFailure> AccountFile::rewrite(std::string_view bytes) {
  const HANDLE file = state_->file.get();
  BY_HANDLE_FILE_INFORMATION now{};
  if (!GetFileInformationByHandle(file, &now)) return Unexpected(last_failure());
  // Marked read-only stops every run, an administrator's too.
  if ((now.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return Unexpected(problem(FileProblem::kReadOnly));
  }
  if (state_->write_refused) return Unexpected(system_failure(*state_->write_refused));
  const std::uint64_t old_size = size_of(now);
  lock_content(file);
  if (auto room = reserve_room(file, bytes.size()); !room) {
    return Unexpected(system_failure(room.error()));
  }
  // The part past the old end first: where the room could not be reserved
  // (Wine reserves none), a full disk is found before a byte of the old
  // content is overwritten, and the file is left as it was.
  const std::size_t kept =
      static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), old_size));
  if (bytes.size() > kept) {
    const auto tail = [&]() -> Expected<void, OsError> {
      if (!set_position(file, old_size)) return Unexpected(last_os_error());
      return write_all(file, bytes.substr(kept));
    }();
    if (!tail) {
      (void)set_length(file, old_size);
      return Unexpected(system_failure(tail.error()));
    }
  }
  if (!set_position(file, 0)) return Unexpected(last_failure());
  if (auto written = write_all(file, bytes.substr(0, kept)); !written) {
    return Unexpected(system_failure(written.error()));
  }
  if (!set_length(file, bytes.size())) return Unexpected(last_failure());
  // A failing close is an error of the write it ends; the lock goes with it.
  if (auto closed = state_->file.close(); !closed)
    return Unexpected(system_failure(closed.error()));
  return {};
}

}  // namespace qpf::platform
