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

void read_line_from_console() {
  const HANDLE input = standard_handle(STD_INPUT_HANDLE);
  if (!is_console(input)) return;
  for (;;) {
    char c = 0;
    DWORD read = 0;
    if (!ReadFile(input, &c, 1, &read, nullptr) || read == 0 || c == '\n') return;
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

Expected<std::string, OsError> read_file(const Path& path) {
  Handle in(CreateFileW(system_path(path).c_str(), win32::kReadAccess, win32::kReadShare, nullptr,
                        win32::kReadDisposition, win32::kAttributeNormal, nullptr));
  if (!in.valid()) return Unexpected(last_os_error());
  std::string bytes;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(in.get(), &size) && size.QuadPart > 0) {
    // A hint only: the file may change size while it is read.
    bytes.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
  }
  auto whole = detail::read_all_with(
      bytes, kChunk, [&in](char* data, std::size_t room) -> Expected<std::size_t, OsError> {
        const DWORD asked = static_cast<DWORD>(std::min(room, kLargestTransfer));
        DWORD read = 0;
        if (!ReadFile(in.get(), data, asked, &read, nullptr)) return Unexpected(last_os_error());
        return std::size_t{read};
      });
  if (!whole) return Unexpected(whole.error());
  return bytes;
}

Expected<void, OsError> write_file(const Path& path, std::string_view bytes) {
  Handle out(CreateFileW(system_path(path).c_str(), win32::kRewriteAccess, win32::kRewriteShare,
                         nullptr, win32::kRewriteDisposition, win32::kRewriteAttributes, nullptr));
  if (!out.valid()) return Unexpected(last_os_error());
  // The handle is at offset 0: this empties an existing file in place.
  if (!SetEndOfFile(out.get())) return Unexpected(last_os_error());
  if (auto written = write_all(out.get(), bytes); !written) return written;
  return out.close();
}

Expected<void, OsError> copy_file(const Path& from, const Path& to) {
  // CopyFileExW refuses to replace a hidden file. The backup of a hidden
  // account file is hidden itself (the copy takes the source's attributes),
  // so without this every later backup of that file would fail. A read-only
  // target is left as it is and stays refused.
  const std::wstring source = system_path(from);
  const std::wstring target = system_path(to);
  const DWORD existing = GetFileAttributesW(target.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_HIDDEN) &&
      !(existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) {
    SetFileAttributesW(target.c_str(), existing & ~DWORD{FILE_ATTRIBUTE_HIDDEN});
  }
  if (!CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr, win32::kCopyFlags)) {
    return Unexpected(last_os_error());
  }
  return {};
}

bool is_read_only(const Path& path) {
  const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

Expected<void, OsError> make_owner_writable(const Path& path) {
  const std::wstring name = system_path(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Unexpected(last_os_error());
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return {};
  if (!SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return Unexpected(last_os_error());
  }
  return {};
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

}  // namespace qpf::platform
