#pragma once

// The system calls with which the POSIX half opens, reads, backs up and
// replaces an account file, held in one table as SQLite's os_unix.c holds
// its own: the half calls them only through account_file_calls(), so that a
// test can put a failing call in place of any one of them. Internal to the
// POSIX half of the platform layer and its tests.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <cstddef>

namespace qpf::platform::posix {

struct AccountFileCalls {
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* info);
  int (*fstatat)(int folder, const char* name, struct stat* info, int flags);
  int (*fcntl)(int fd, int command, int argument);
  int (*flock)(int fd, int operation);
  off_t (*lseek)(int fd, off_t offset, int whence);
  ssize_t (*read)(int fd, void* data, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  ssize_t (*pwritev)(int fd, const struct iovec* parts, int count, off_t offset);
  // One part a call, where a gathering write is not to be trusted (the
  // preview page's in-memory file system).
  ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset);
  // Linux: the kernel's copy between two files; elsewhere never called.
  ssize_t (*copy_file_range)(int in, off_t* in_offset, int out, off_t* out_offset, size_t size,
                             unsigned flags);
  int (*ftruncate)(int fd, off_t length);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*futimens)(int fd, const struct timespec times[2]);
  // The ACL, as its extended attribute (Linux; elsewhere never called).
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  int (*fdatasync)(int fd);
  int (*fsync)(int fd);  // of a folder
  int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
  int (*unlinkat)(int folder, const char* name, int flags);
};

// The table in use; the system's own calls unless a test changed it.
[[nodiscard]] AccountFileCalls& account_file_calls();

// The system's own calls.
[[nodiscard]] AccountFileCalls system_account_file_calls();

}  // namespace qpf::platform::posix
