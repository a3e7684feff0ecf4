#pragma once

// How the Windows layer opens files, as plain numbers so that the choice is
// visible (and tested) without <windows.h>. platform_win32.cpp checks each
// value against the system's own constant.

#include <cstdint>

namespace qpf::platform::win32 {

inline constexpr std::uint32_t kGenericRead = 0x80000000u;   // GENERIC_READ
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;  // GENERIC_WRITE
inline constexpr std::uint32_t kShareRead = 0x1u;            // FILE_SHARE_READ
inline constexpr std::uint32_t kShareWrite = 0x2u;           // FILE_SHARE_WRITE
inline constexpr std::uint32_t kShareDelete = 0x4u;          // FILE_SHARE_DELETE
inline constexpr std::uint32_t kCreateAlways = 2;            // CREATE_ALWAYS
inline constexpr std::uint32_t kOpenExisting = 3;            // OPEN_EXISTING
inline constexpr std::uint32_t kOpenAlways = 4;              // OPEN_ALWAYS
inline constexpr std::uint32_t kTruncateExisting = 5;        // TRUNCATE_EXISTING
inline constexpr std::uint32_t kAttributeNormal = 0x80;      // FILE_ATTRIBUTE_NORMAL

// Reading: other programs (a running game client) may keep the file open.
inline constexpr std::uint32_t kReadAccess = kGenericRead;
inline constexpr std::uint32_t kReadShare = kShareRead | kShareWrite;
inline constexpr std::uint32_t kReadDisposition = kOpenExisting;

// Rewriting: the existing file is opened (or a missing one created) and then
// emptied with SetEndOfFile, so it keeps its attributes. CREATE_ALWAYS and
// TRUNCATE_EXISTING are avoided: both overwrite the file, which the system
// refuses for a hidden or system file unless those attributes are repeated.
inline constexpr std::uint32_t kRewriteAccess = kGenericWrite;
inline constexpr std::uint32_t kRewriteShare = kShareRead;
inline constexpr std::uint32_t kRewriteDisposition = kOpenAlways;
inline constexpr std::uint32_t kRewriteAttributes = kAttributeNormal;  // used only on creation

// An account file is opened once for its read, backup and replacement: read
// and write access (read alone where writing is refused), shared with
// readers and writers (a running game client may hold it open) and with its
// own replacement (ReplaceFileW renames it while this handle holds the lock).
inline constexpr std::uint32_t kEditAccess = kGenericRead | kGenericWrite;
inline constexpr std::uint32_t kAccountShare = kShareRead | kShareWrite | kShareDelete;

// A backup or new content is made as a new file (CREATE_NEW) shared with
// nobody, so that nobody holds it open while it is written, and not through
// a reparse point.
inline constexpr std::uint32_t kBackupShare = 0;
inline constexpr std::uint32_t kOpenReparsePoint = 0x00200000u;  // FILE_FLAG_OPEN_REPARSE_POINT

}  // namespace qpf::platform::win32
