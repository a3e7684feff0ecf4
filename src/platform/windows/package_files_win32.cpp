// Whole files by path (the packages) on Windows: read only from a disk file,
// written as a new file beside the old one that then replaces it.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/io_loops.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win32_support.hpp"

namespace qpf::platform {
namespace {

using win32::Handle;
using win32::last_os_error;
using win32::os_error;
using win32::system_path;

constexpr DWORD kChunk = 64 * 1024;
// ReadFile and WriteFile count in a DWORD: a gigabyte per call stays within it.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

WholeFileFailure system_failure(OsError os) {
  return {WholeFileProblem::kSystem, std::move(os), {}};
}
WholeFileFailure last_failure() { return system_failure(last_os_error()); }
WholeFileFailure problem(WholeFileProblem what) { return {what, {}, {}}; }
WholeFileFailure foreign(const Path& link) {
  return {WholeFileProblem::kForeignLink, {}, display(link)};
}

// What stands at a path, looked at without reading it (a FIFO, which Wine
// gives as a plain file, would wait for a writer) and, with `own_entry`,
// without following a link there.
struct Standing {
  bool exists = false;
  bool folder = false;
  bool link = false;
  bool disk_file = false;
  DWORD attributes = 0;
};

Expected<Standing, OsError> look(const Path& path, bool own_entry) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (own_entry ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle opened(CreateFileW(system_path(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr));
  if (!opened.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return Standing{};
    return Unexpected(os_error(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened.get(), &info)) {
    // A device has no such information; it is not a disk file either.
    return Standing{true, false, false, false};
  }
  Standing standing{true, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                    GetFileType(opened.get()) == FILE_TYPE_DISK, info.dwFileAttributes};
  return standing;
}

// A folder fails as it did when it was opened as a file: with the system's
// ERROR_ACCESS_DENIED.
Expected<void, WholeFileFailure> check_kind(const Standing& standing) {
  if (standing.folder) return Unexpected(system_failure(os_error(ERROR_ACCESS_DENIED)));
  if (!standing.disk_file) return Unexpected(problem(WholeFileProblem::kNotRegular));
  return {};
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

// A name beside `path` for the new file, which no folder listing takes for
// an account file (it starts with a dot).
Path temporary_beside(const Path& path, unsigned attempt) {
  static std::atomic<unsigned> made{0};
  const std::wstring name = path.filename().native().substr(0, 160);
  const std::wstring suffix = L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount() ^ (made.fetch_add(1) << 16)) + L"-" +
                              std::to_wstring(attempt) + L".tmp";
  return join(path.parent_path(), Path(L"." + name + suffix));
}

// The attributes the new file takes from the one it replaces.
DWORD kept_attributes(DWORD old) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD kept = old & kKept;
  return kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept;
}

// Creates a new file beside `path`, never an existing one; gives its name.
Expected<Path, OsError> create_beside(const Path& path, DWORD attributes, Handle& out) {
  for (unsigned attempt = 0;; ++attempt) {
    Path temporary = temporary_beside(path, attempt);
    out = Handle(CreateFileW(system_path(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             attributes, nullptr));
    if (out.valid()) return temporary;
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS || attempt >= 100) return Unexpected(os_error(code));
  }
}

}  // namespace

Expected<std::string, WholeFileFailure> read_file(const Path& path, std::uint64_t size_limit) {
  if (auto link = win32::link_an_elevated_run_refuses(path, true))
    return Unexpected(foreign(*link));
  // Only a disk file is opened for reading: a FIFO (under Wine) would wait
  // for a writer, and opening a device can act on it.
  auto standing = look(path, false);
  if (!standing) return Unexpected(system_failure(standing.error()));
  if (!standing->exists) return Unexpected(system_failure(os_error(ERROR_FILE_NOT_FOUND)));
  if (auto kind = check_kind(*standing); !kind) return Unexpected(kind.error());
  Handle in(CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.valid()) return Unexpected(last_failure());
  if (GetFileType(in.get()) != FILE_TYPE_DISK) {
    return Unexpected(problem(WholeFileProblem::kNotRegular));
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(in.get(), &size)) return Unexpected(last_failure());
  if (static_cast<std::uint64_t>(size.QuadPart) > size_limit) {
    return Unexpected(problem(WholeFileProblem::kTooLarge));
  }
  std::string bytes;
  // The byte past the end lets the read that finds the end go into the
  // same buffer.
  if (size.QuadPart > 0) bytes.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
  // The file may grow while it is read: never past the limit.
  bool too_large = false;
  auto whole = detail::read_all_with(
      bytes, kChunk, [&](char* data, std::size_t room) -> Expected<std::size_t, OsError> {
        const DWORD asked = static_cast<DWORD>(std::min(room, kLargestTransfer));
        DWORD read = 0;
        if (!ReadFile(in.get(), data, asked, &read, nullptr)) return Unexpected(last_os_error());
        if (bytes.size() - room + read > size_limit) {
          too_large = true;
          return std::size_t{0};
        }
        return std::size_t{read};
      });
  if (too_large) return Unexpected(problem(WholeFileProblem::kTooLarge));
  if (!whole) return Unexpected(system_failure(whole.error()));
  return bytes;
}

Expected<void, WholeFileFailure> write_file(const Path& path, std::string_view bytes) {
  // What stands at the path itself, a link not followed: a disk file is
  // replaced by one with its attributes (a hidden package stays hidden), a
  // link is replaced itself, nothing else is replaced. The new file takes
  // the name by a rename, never ReplaceFileW: under Wine, which gives a Unix
  // link to a file as that file, ReplaceFileW writes where the link leads.
  if (auto link = win32::link_an_elevated_run_refuses(path, false)) {
    return Unexpected(foreign(*link));
  }
  auto standing = look(path, true);
  if (!standing) return Unexpected(system_failure(standing.error()));
  const bool replaces_file = standing->exists && !standing->link;
  if (replaces_file) {
    if (auto kind = check_kind(*standing); !kind) return Unexpected(kind.error());
    // Read-only stops every user, as it did when the file was written into.
    if ((standing->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return Unexpected(system_failure(os_error(ERROR_ACCESS_DENIED)));
    }
  }
  Handle out(INVALID_HANDLE_VALUE);
  auto temporary = create_beside(
      path, replaces_file ? kept_attributes(standing->attributes) : FILE_ATTRIBUTE_NORMAL, out);
  if (!temporary) return Unexpected(system_failure(temporary.error()));
  const std::wstring new_file = system_path(*temporary);
  auto made = [&]() -> Expected<void, OsError> {
    if (auto written = write_all(out.get(), bytes); !written) return written;
    if (!FlushFileBuffers(out.get())) return Unexpected(last_os_error());
    if (auto closed = out.close(); !closed) return closed;
    const std::wstring target = system_path(path);
    // The data was flushed; the rename is on the disk when this returns.
    if (!MoveFileExW(new_file.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Unexpected(last_os_error());
    }
    return {};
  }();
  if (!made) {
    out = Handle(INVALID_HANDLE_VALUE);
    (void)DeleteFileW(new_file.c_str());
    return Unexpected(system_failure(made.error()));
  }
  return {};
}

}  // namespace qpf::platform
