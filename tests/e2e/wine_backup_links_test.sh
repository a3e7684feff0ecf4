#!/usr/bin/env bash
# The Windows tool under Wine, with a Unix symbolic or hard link at the
# backup path leading to a file outside every drive, or a symbolic link to
# a file that does not exist (as a folder's owner could plant for an
# administrator's run): apply, replace, install <folder> and install over
# every drive stop with the link error; neither the file behind the link
# nor the account file is written, and nothing is made where a link points.
# Wine gives a link to nothing as a missing file: the run then goes ahead,
# and its backup, a new file renamed to its name, replaces the link itself. Windows build only.
# Usage: wine_backup_links_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
wine_prefix d "$work/d"
cp "$QPF_SOURCE_DIR/src/package/default_package.json" "$work/d/p.json"
outside="$work/outside/system.ini"
link_error=$'\nERROR: backup D:\\s\\core_user_1.dat: D:\\s\\core_user_1.dat.before-probe-formations is a link; the backup is never written through one\n'
replacing=$'Replacing existing custom formations in 1 account file(s).\n'

for kind in symbolic dangling hard; do
  for command in apply replace "install D:\\s" install; do
    name="$kind link at the backup path, $command"
    rm -rf "$work/d/s" "$work/outside"
    mkdir -p "$work/d/s" "$work/outside"
    printf 'a file outside the drives' >"$outside"
    cp "$sample" "$work/d/s/core_user_1.dat"
    if [ "$kind" = symbolic ]; then
      ln -s "$outside" "$work/d/s/core_user_1.dat.before-probe-formations"
    elif [ "$kind" = dangling ]; then
      ln -s "$work/outside/missing" "$work/d/s/core_user_1.dat.before-probe-formations"
    else
      ln "$outside" "$work/d/s/core_user_1.dat.before-probe-formations"
    fi
    if [ "$kind" = dangling ]; then
      # shellcheck disable=SC2086
      case $command in
        install*) wine_run $command ;;
        *) wine_run "$command" 'D:\p.json' 'D:\s\core_user_1.dat' ;;
      esac
      [ "$status" = 0 ] || fail "$name: status $status, stderr: $err"
      [ ! -L "$work/d/s/core_user_1.dat.before-probe-formations" ] &&
        cmp -s "$sample" "$work/d/s/core_user_1.dat.before-probe-formations" ||
        fail "$name: the link was not replaced by a whole backup"
      [ ! -e "$work/outside/missing" ] || fail "$name: a file was made where the link points"
      continue
    fi
    case $command in
      install*)
        # shellcheck disable=SC2086  # the folder, when there is one, is a word of its own
        wine_run $command
        expect "$name" 1 "$replacing$prompt" "$link_error"
        ;;
      *)
        wine_run "$command" 'D:\p.json' 'D:\s\core_user_1.dat'
        expect "$name" 1 "$prompt" "$link_error"
        ;;
    esac
    printf 'a file outside the drives' | cmp -s - "$outside" || fail "$name: the file behind the link was written"
    [ ! -e "$work/outside/missing" ] || fail "$name: a file was made where the link points"
    cmp -s "$sample" "$work/d/s/core_user_1.dat" || fail "$name: the account file was written"
  done
done
finish
