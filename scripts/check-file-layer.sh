#!/usr/bin/env bash
# Fails when code outside the platform layer reaches the file system itself.
# Every open, look, listing, creation, removal and rename of a path goes
# through src/platform, where the rules for links, owners and atomic changes
# are kept once; this reads the undefined symbols of every other library (and
# of the program's entry point) and refuses the system's file calls among them.
#   check-file-layer.sh NM LIBRARY_OR_OBJECT...
set -euo pipefail
nm_tool=$1
shift

# C library and POSIX calls that take a path or a folder descriptor.
posix='open|open64|openat|openat64|openat2|creat|creat64|fopen|fopen64|freopen|freopen64'
posix+='|stat|stat64|lstat|lstat64|fstatat|fstatat64|statx|__xstat|__lxstat|__fxstatat|__xstat64|__lxstat64'
posix+='|opendir|fdopendir|readdir|readdir64|scandir|scandirat|nftw|ftw|fts_open'
posix+='|unlink|unlinkat|remove|rename|renameat|renameat2|mkdir|mkdirat|rmdir|mkfifo|mknod|mknodat'
posix+='|access|faccessat|euidaccess|realpath|canonicalize_file_name|readlink|readlinkat'
posix+='|symlink|symlinkat|link|linkat|chmod|fchmodat|chown|lchown|fchownat|truncate|truncate64'
posix+='|utime|utimes|utimensat|chdir|chroot|mkstemp|mkstemps|mkostemp|tmpfile|tmpnam'
# Win32 and the Microsoft C library, wide and narrow.
win='CreateFile[AW]|CreateFile2|FindFirstFile(Ex)?[AW]|FindNextFile[AW]|DeleteFile[AW]'
win+='|MoveFile(Ex|WithProgress)?[AW]|ReplaceFile[AW]|CopyFile(Ex|2)?[AW]?|GetFileAttributes(Ex)?[AW]'
win+='|SetFileAttributes[AW]|CreateDirectory(Ex)?[AW]|RemoveDirectory[AW]|CreateHardLink[AW]'
win+='|CreateSymbolicLink[AW]|GetFullPathName[AW]|GetLongPathName[AW]|NtCreateFile|NtOpenFile'
win+='|_wfopen|_wopen|_wstat(64)?|_wunlink|_wrename|_wmkdir|_wrmdir|_waccess|_wchmod|_open|_stat(64)?'
pattern="^(_|__imp_|__imp__)?(${posix}|${win})(@[0-9]+)?$"

status=0
for library in "$@"; do
  # A compiled resource (the exe's version information) holds no code.
  [[ $library == *.res ]] && continue
  # The member name lines ("x.o:") are kept so that a finding names its file.
  listing=$("$nm_tool" -u "$library")
  member=$library
  while IFS= read -r line; do
    [[ -z $line ]] && continue
    if [[ $line == *: ]]; then
      member=${line%:}
      continue
    fi
    symbol=${line##* }
    if [[ $symbol =~ $pattern ]]; then
      echo "outside the file layer: $(basename "$library") $member calls $symbol" >&2
      status=1
    fi
  done <<<"$listing"
  # std::filesystem's operations (anything but the path type itself).
  while IFS= read -r symbol; do
    echo "outside the file layer: $(basename "$library") uses $symbol" >&2
    status=1
  done < <("$nm_tool" -u -C "$library" | sed -n 's/^ *U //p' |
             grep -E '^std::(__1::)?filesystem::' |
             grep -vE '^std::(__1::)?filesystem::(__cxx11::)?(path|filesystem_error)\b' || true)
done
if [[ $status -eq 0 ]]; then
  echo "file layer: no file call outside src/platform"
fi
exit $status
