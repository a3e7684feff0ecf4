#!/usr/bin/env bash
# restore through the real binary, on copies of the example settings folder:
# install then restore gives each file's bytes back and keeps its backup;
# the refusals name the file and change nothing. And a package given as the
# only argument with standard input not a terminal or console: refused with
# status 2 before the package is even read, nothing changed.
# Usage: restore_test.sh TOOL [EMULATOR...]   (the emulator command is put in front)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
examples="$QPF_SOURCE_DIR/examples/settings_Default"
sep=/
no_file="No such file or directory (os error 2)"
if [ "${QPF_WINDOWS:-0}" = 1 ]; then
  sep='\'
  no_file="File not found. (os error 2)"  # Wine's text
fi
cd "$work"
names=(core_user_12345678.dat core_user_87654321.dat core_user_abc.dat)
snapshot() { find s -type f -printf '%p ' -exec sha256sum {} \; | sort; }

# ---- the round trip: install, then restore every file --------------------------
cp -r "$examples" s
run install s
[ "$status" = 0 ] || fail "install: status $status: $err"
targets=() expected=""
for name in "${names[@]}"; do
  targets+=("s$sep$name")
  id=${name#core_user_}
  expected+="Account ${id%.dat}: restored from s$sep$name.before-probe-formations"$'\n'
done
for round in first second; do
  run restore "${targets[@]}"
  expect "restore after install, $round time" 0 "$expected" ""
  for name in "${names[@]}"; do
    cmp -s "s/$name" "$examples/$name" || fail "restore, $round time: $name is not as it was"
    cmp -s "s/$name.before-probe-formations" "$examples/$name" || fail "restore: the backup of $name changed"
  done
done

# ---- refusals: the first failure names the file; nothing after it runs ---------
backup="s${sep}core_user_abc.dat.before-probe-formations"
# case: NAME, what to do to s/, the expected error line
cases=(
  "no backup|rm s/core_user_abc.dat.before-probe-formations|read $backup: there is no backup of s${sep}core_user_abc.dat to restore"
  "a backup that is not an account file|echo notes >s/core_user_abc.dat.before-probe-formations|decode $backup: invalid marshal stream: missing marshal signature"
  "a read-only account file|chmod a-w s/core_user_abc.dat|write s${sep}core_user_abc.dat: the file is read-only"
  "no account file|rm s/core_user_abc.dat|read s${sep}core_user_abc.dat: $no_file"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name change error <<<"$entry"
  chmod -R u+w s && rm -rf s
  cp -r "$examples" s
  run install s
  eval "$change"
  before=$(snapshot)
  run restore "s${sep}core_user_abc.dat" "s${sep}core_user_12345678.dat"
  expect "$name" 1 "$prompt" $'\nERROR: '"$error"$'\n'
  [ "$(snapshot)" = "$before" ] || fail "$name: files changed"
done
chmod -R u+w s

# ---- a package alone, standard input not a terminal ----------------------------
rm -rf s
cp -r "$examples" s
cp "$QPF_SOURCE_DIR/src/package/default_package.json" p.json
echo "not a package" >broken.json
before=$(snapshot)
for package in p.json broken.json; do
  run "$package"
  expect "$package alone, input not a terminal" 2 "" \
    "Not installing the package $package: a package given alone is installed into every account file only after Enter is pressed on a console or terminal, and standard input is neither. Nothing was changed."$'\n'
done
[ "$(snapshot)" = "$before" ] || fail "a package alone: files changed"
finish
