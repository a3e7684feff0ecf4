#pragma once

// What the Windows files of the platform layer share: text conversion at the
// W calls, the system's error text, the handle wrapper and the form in which
// paths are handed to the system. Internal to platform_win32.cpp and
// listing_win32.cpp.

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/windows_path.hpp"

namespace qpf::platform::win32 {

inline std::wstring widen(std::string_view utf8) {
  const std::u16string utf16 = detail::utf8_to_utf16(utf8);
  return std::wstring(utf16.begin(), utf16.end());
}

inline std::u16string_view as_utf16(std::wstring_view wide) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
}

// The system's message for `code`, in the user's language.
inline OsError os_error(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    message = detail::utf16_to_utf8_lossy(as_utf16(std::wstring_view(buffer, length)));
  }
  LocalFree(buffer);
  message = detail::trim_system_message(std::move(message));
  if (message.empty()) message = "Unknown error";
  return OsError{static_cast<int>(code), std::move(message)};
}

inline OsError last_os_error() { return os_error(GetLastError()); }

// A file handle that is closed when it goes; close() reports the error.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      if (valid()) CloseHandle(handle_);
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  Expected<void, OsError> close() {
    if (!CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE))) {
      return Unexpected(last_os_error());
    }
    return {};
  }

 private:
  HANDLE handle_;
};

// The process's current folder; empty when it cannot be read.
inline std::wstring current_folder() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0) return {};
    if (length < folder.size()) {
      folder.resize(length);
      return folder;
    }
    folder.resize(length);  // the size needed, terminator included
  }
}

// `path` as it is handed to a file or listing call: long paths in their
// extended form (windows_path.hpp). Messages keep the path as it was given.
inline std::wstring system_path(const Path& path) {
  const std::wstring& native = path.native();
  return detail::system_form_of_path(
      native, detail::depends_on_current_folder(native) ? current_folder() : std::wstring());
}

// True when the program runs under Wine, whose ntdll exports
// wine_get_version.
inline bool running_under_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Wine's kernel32 export that gives the Unix path of a Windows path (a
// string on the process heap, or null); null outside Wine.
using WineUnixFileName = char*(CDECL*)(LPCWSTR);
inline WineUnixFileName wine_unix_file_name() {
  static const WineUnixFileName function = []() -> WineUnixFileName {
    if (!running_under_wine()) return nullptr;
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return nullptr;
    return reinterpret_cast<WineUnixFileName>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_unix_file_name")));
  }();
  return function;
}

// An existing file or folder opened with no access rights, which is enough
// to ask about it; not valid when it cannot be opened.
inline Handle open_for_query(const Path& path) {
  return Handle(CreateFileW(system_path(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The name under which the system holds an open file or folder
// (NtQueryObject's ObjectNameInformation, "\\??\\D:\\s\\core_user_1.dat" under
// Wine: links resolved), or nothing when it cannot be had. Wine's
// GetFinalPathNameByHandleW, which gives the same, fails for names of
// MAX_PATH characters or more.
inline std::optional<std::wstring> object_name(const Handle& file) {
  using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const QueryObject query = []() -> QueryObject {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    return reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
  }();
  if (query == nullptr || !file.valid()) return std::nullopt;
  struct CountedName {  // UNICODE_STRING
    USHORT length;      // in bytes
    USHORT maximum_length;
    wchar_t* buffer;
  };
  constexpr int kObjectNameInformation = 1;
  // A name holds at most 32767 characters; the header comes first.
  std::vector<unsigned char> storage(sizeof(CountedName) + 65536 + sizeof(wchar_t));
  ULONG needed = 0;
  if (query(file.get(), kObjectNameInformation, storage.data(), static_cast<ULONG>(storage.size()),
            &needed) < 0) {
    return std::nullopt;
  }
  CountedName name{};
  std::memcpy(&name, storage.data(), sizeof name);
  if (name.buffer == nullptr) return std::nullopt;
  return std::wstring(name.buffer, name.length / sizeof(wchar_t));
}

// The system calls with which an account file is opened, read, backed up
// and replaced, in one table that tests swap entries of to make a step fail
// (the shipped tool never changes it). The rest of the layer calls the
// system directly.
struct AccountFileCalls {
  decltype(&CreateFileW) create_file = &CreateFileW;  // the new file, CREATE_NEW
  decltype(&WriteFile) write_file = &WriteFile;       // into the new file
  decltype(&SetFileInformationByHandle) set_information = &SetFileInformationByHandle;
  decltype(&FlushFileBuffers) flush = &FlushFileBuffers;
  decltype(&MoveFileExW) move_file = &MoveFileExW;       // the backup, or new content, into place
  decltype(&ReplaceFileW) replace_file = &ReplaceFileW;  // the new content over the file
  // An existing file: the account file, or one looked at.
  decltype(&CreateFileW) open_file = &CreateFileW;
  decltype(&GetFileAttributesW) file_attributes = &GetFileAttributesW;
  decltype(&GetFileInformationByHandle) file_information = &GetFileInformationByHandle;
  decltype(&LockFileEx) lock_file = &LockFileEx;
  decltype(&SetFilePointerEx) set_pointer = &SetFilePointerEx;
  decltype(&ReadFile) read_file = &ReadFile;
  decltype(&DeleteFileW) delete_file = &DeleteFileW;  // a new file that failed
};
[[nodiscard]] AccountFileCalls& account_file_calls();

// Under Wine: true when the system holds the file opened as `opened` from
// the relative or absolute `file` (a path of the form folder\\name) under
// another name than `file`'s, or cannot say: Wine opens a Unix link as the
// file it points to, without a reparse point or tag, and only that name
// tells. Elsewhere false: the attributes of the opened file tell.
[[nodiscard]] bool held_under_another_name(const Handle& opened, const Path& file);

// For an elevated run (TokenElevation), the first link (a reparse point
// that is a name surrogate, or Wine's tag 0) on the way of `path`, a path
// the user named, whose folder belongs to another user than the run's own,
// the Administrators group, SYSTEM or TrustedInstaller
// (detail::elevated_run_follows_link_in): the path up to that link, as the
// run would follow it. The final name is looked at only with
// `final_name`. Nothing for a run that is not elevated, where the system's
// own rights already bound where a link leads, and for a path whose every
// link is in such a folder or that ends before a link.
[[nodiscard]] std::optional<Path> link_an_elevated_run_refuses(const Path& path, bool final_name);

// The folder that holds `file`, opened and held so that it cannot be renamed
// or removed meanwhile (no delete sharing), when it is the folder of
// identity `listed` (the one whose listing found the file); an invalid
// handle when it is another folder now, or cannot be opened.
[[nodiscard]] Handle hold_listed_folder(const Path& file, const FileId& listed);

}  // namespace qpf::platform::win32
