#!/usr/bin/env bash
# restore run by root over a folder that an unprivileged player owns, as
# after a retry with sudo: the file gets its backup's bytes and stays the
# player's, the backup is kept; a backup path that the player made a second
# name of a file only root may read, a symbolic link to it, or a hard link,
# is refused, and that file's content never reaches the player's file.
# Needs root; native build only.
# Usage: root_restore_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$1"
source "$(dirname "$0")/player_folder.sh"
cd "$work"

account=home/core_user_1.dat
backup=home/core_user_1.dat.before-probe-formations
secret="$work/system/settings-of-root.dat"
fresh() {
  rm -rf home system
  player_folder home
  cp "$sample" "$account"
  chown "$player:" "$account"
  run install home  # as root: the backup is the player's
  [ "$status" = 0 ] || fail "install as root: status $status: $err"
  mkdir -p system
  cp "$QPF_SOURCE_DIR/examples/settings_Default/core_user_87654321.dat" "$secret"
  chmod 600 "$secret"
}

# ---- the round trip ----------------------------------------------------------------
fresh
run restore "$account"
expect "root restore in a player's folder" 0 "Account 1: restored from $backup"$'\n' ""
cmp -s "$sample" "$account" || fail "the account file is not as it was"
cmp -s "$sample" "$backup" || fail "the backup changed"
owner="$(id -u "$player"):$(id -g "$player")"
for file in "$account" "$backup"; do
  [ "$(stat -c %u:%g "$file")" = "$owner" ] || fail "$file belongs to $(stat -c %U:%G "$file")"
done

# ---- a backup path that leads to root's file -----------------------------------------
# case: NAME | how the link is made | the error after "read $backup: "
cases=(
  "symbolic link|as_player ln -sf $secret $backup|the backup is a link; a backup is never read through one"
  "hard link|ln -f $secret $backup|Permission denied (os error 13)"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name make error <<<"$entry"
  fresh
  $make
  before=$(sha256sum "$account")
  run restore "$account"
  expect "$name at the backup path" 1 "$prompt" $'\nERROR: read '"$backup: $error"$'\n'
  [ "$(sha256sum "$account")" = "$before" ] || fail "$name: the account file was written"
done
finish
