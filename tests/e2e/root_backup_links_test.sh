#!/usr/bin/env bash
# Root runs over a folder that an unprivileged player owns, as after a retry
# with sudo. A symbolic or hard link that the player put at the backup path,
# leading to a file of root's outside the folder, stops apply, replace and
# install <folder> with the link error before anything is written: the file
# behind the link and the account file keep their bytes. A backup made by
# such a run belongs to the account file's owner, carries only permission
# bits, and is a new file, never one the player left there.
# Needs root; native build only.
# Usage: root_backup_links_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$1"
source "$(dirname "$0")/player_folder.sh"
cd "$work"

outside="$work/system/ld.so.preload"
backup=home/core_user_1.dat.before-probe-formations
link_error=$'\nERROR: backup home/core_user_1.dat: '"$backup"$' is a link; the backup is never written through one\n'

for kind in symbolic hard; do
  for command in apply replace install; do
    name="$kind link at the backup path, $command"
    rm -rf home system
    root_file "$outside" "a file of root's"
    player_folder home
    cp "$sample" home/core_user_1.dat
    chown "$player:" home/core_user_1.dat
    if [ "$kind" = symbolic ]; then
      as_player ln -s "$outside" "$backup"
    else
      ln "$outside" "$backup"  # as root: the system may keep the player from it
    fi
    case $command in
      install)
        run install home
        expect "$name" 1 $'Replacing existing custom formations in 1 account file(s).\n'"$prompt" "$link_error"
        ;;
      *)
        run "$command" "$package" home/core_user_1.dat
        expect "$name" 1 "$prompt" "$link_error"
        ;;
    esac
    printf "a file of root's" | cmp -s - "$outside" || fail "$name: the file behind the link was written"
    cmp -s "$sample" home/core_user_1.dat || fail "$name: the account file was written"
  done
done

# ---- the backup of a root run: the owner's, permission bits only, made anew ----
rm -rf home
player_folder home
cp "$sample" home/core_user_1.dat
chown "$player:" home/core_user_1.dat
chmod 6664 home/core_user_1.dat  # set-user-ID and set-group-ID bits, which a copy must drop
as_player sh -c "printf 'left by the player' >$backup"
exec 7<"$backup"  # the file left there, held open as the player would
planted_inode=$(stat -c %i "$backup")
run install home
expect "root install into a player's folder" 0 "Replacing existing custom formations in 1 account file(s).
Account 1: 8 formation(s); backup saved as $backup
Formation-only install complete: 1 account file(s). Restart QEL and open Probe Scanner.
" ""
cmp -s "$sample" "$backup" || fail "the backup does not hold the file as it was"
[ "$(stat -c %u:%g "$backup")" = "$(id -u "$player"):$(id -g "$player")" ] ||
  fail "the backup belongs to $(stat -c %U:%G "$backup"), not to the account file's owner"
mode=$(stat -c %a "$backup")
[ $((8#$mode & 8#7000)) -eq 0 ] || fail "the backup has mode $mode: bits beyond the permissions"
[ "$(stat -c %i "$backup")" != "$planted_inode" ] || fail "the backup is the file the player left"
printf 'left by the player' | cmp -s - /dev/fd/7 || fail "the file the player left was written"
exec 7<&-
finish
