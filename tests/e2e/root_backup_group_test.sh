#!/usr/bin/env bash
# A player's account file in a folder that another user controls: a setgid
# folder of another group, or a folder whose default ACL grants another
# user reading. Neither the backup nor the new account file lets anyone read
# what the original did not let them read: they take the original's group
# (or, where the run may not give it, lose the group's rights) and the
# original's ACL, never the folder's. Run by root (which works with the
# folder owner's identity, here the file's owner) and by the file's owner.
# The users are bare ids made with setpriv, without passwd entries.
# Needs root; native build only.
# Usage: root_backup_group_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$1"
source "$(dirname "$0")/player_folder.sh"
cd "$work"
command -v python3 >/dev/null || { echo "no python3 to set an ACL"; exit 77; }

owner=4242        # the account file's owner, group 4242
folder_group=4343 # the setgid folder's group, which owner is not in
stranger=4444     # a member of folder_group, or the user the default ACL grants
as() {  # as UID GID COMMAND...: with that identity and that group alone
  local uid=$1 gid=$2
  shift 2
  setpriv --reuid "$uid" --regid "$gid" --clear-groups -- "$@"
}
# The folder's default ACL: the owning user, group and others as the mode
# says, and user $stranger reading (the kernel's binary form).
default_acl() {
  python3 - "$1" "$stranger" <<'EOF'
import os, struct, sys
entries = [(0x01, 7, 0xFFFFFFFF), (0x02, 4, int(sys.argv[2])), (0x04, 7, 0xFFFFFFFF),
           (0x10, 7, 0xFFFFFFFF), (0x20, 7, 0xFFFFFFFF)]
os.setxattr(sys.argv[1], "system.posix_acl_default",
            struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
EOF
}
unreadable_by() {  # unreadable_by NAME UID GID FILE
  if as "$2" "$3" cat "$4" >/dev/null 2>&1; then
    fail "$1: $4 is readable by uid $2 gid $3 ($(stat -c '%U:%G %a' "$4"))"
  fi
}

for runner in root owner; do
  for folder_kind in setgid acl; do
    for file_group in "$owner" 4545; do
      # A file whose group its owner is not in is made by root; its owner's
      # own run may not give that group.
      name="$runner's run, $folder_kind folder, file group $file_group"
      # The folder is the file owner's: root works in it with that owner's
      # rights, and another user's file there would be refused.
      rm -rf f && mkdir f
      chown "$owner:$folder_group" f
      cp "$sample" f/core_user_1.dat
      chown "$owner:$file_group" f/core_user_1.dat
      chmod 640 f/core_user_1.dat
      if [ "$folder_kind" = setgid ]; then
        chmod 3777 f
        unreadable_by "$name, before the run" "$stranger" "$folder_group" f/core_user_1.dat
      else
        chmod 1777 f
        default_acl f 2>/dev/null || { echo "no ACLs on this file system"; continue; }
        unreadable_by "$name, before the run" "$stranger" "$stranger" f/core_user_1.dat
      fi
      if [ "$runner" = root ]; then
        run replace "$package" f/core_user_1.dat
      else
        chmod 644 "$package"
        emulator=(as "$owner" "$owner")
        run replace "$package" f/core_user_1.dat
        emulator=()
      fi
      [ "$status" = 0 ] || { fail "$name: status $status, stderr: $err"; continue; }
      for file in f/core_user_1.dat f/core_user_1.dat.before-probe-formations; do
        [ "$(stat -c %u "$file")" = "$owner" ] || fail "$name: $file belongs to $(stat -c %u "$file")"
        if [ "$folder_kind" = setgid ]; then
          unreadable_by "$name" "$stranger" "$folder_group" "$file"
        else
          unreadable_by "$name" "$stranger" "$stranger" "$file"
        fi
        # Where the group could be given, it is the original's, with its rights.
        if [ "$(stat -c %g "$file")" = "$file_group" ]; then
          [ "$(stat -c %a "$file")" = 640 ] || [ "$(stat -c %a "$file")" = 660 ] ||
            fail "$name: $file has mode $(stat -c %a "$file")"
        fi
      done
      # Root works in the folder with its owner's rights and the folder's
      # group alone, which may not give the file's group: the new file gets
      # the folder's group, without the group's rights.
      if [ "$runner" = root ]; then
        for file in f/core_user_1.dat f/core_user_1.dat.before-probe-formations; do
          [ "$(stat -c %g "$file")" = "$folder_group" ] && [ "$(($(stat -c 0%a "$file") & 070))" = 0 ] ||
            fail "$name: root's run gave $file group $(stat -c '%g, mode %a' "$file")"
        done
      fi
    done
  done
done
finish
