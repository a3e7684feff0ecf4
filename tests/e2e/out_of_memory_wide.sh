#!/usr/bin/env bash
# A formation of 2,000,000 probes (a 40 MB package, a 75 MB account file)
# under limits on the address space (ulimit -v) from 150 MiB to about 1 GiB,
# in replace, apply, list and export. Freeing a tree this wide takes tens of
# MiB of its own, more than the tool keeps in reserve. Each run succeeds or
# ends in the one error frame with status 1; the account file is then as it
# was (with at most a backup of the original) or holds the whole edit, never
# a torn one. The limits are run side by side, each in a folder of its own.
# Usage: out_of_memory_wide.sh GENERATOR TOOL   (GENERATOR: the native stress_gen)
set -euo pipefail
generator=$1
source "$(dirname "$0")/lib.sh" "$2"
cd "$work"
"$generator" wide-package wide.json 2000000
cp "$sample" core_user_1.dat
cp "$sample" core_user_2.dat
run replace wide.json core_user_2.dat  # the wide account, without a limit
[ "$status" = 0 ] || { fail "the wide account is not made: $err"; finish; }
rm core_user_2.dat.before-probe-formations
cp core_user_1.dat original_1.dat
cp core_user_2.dat original_2.dat
wide=$'Wide\t2000000 probe(s)'

# ended NAME ACCOUNT ORIGINAL: the run just made on ACCOUNT (a copy of
# ORIGINAL) succeeded, and the file then lists the wide formation, or ended in
# the error frame, and the file and any backup are the original. ACCOUNT is
# the original again afterwards, without a backup.
ended() {
  case "$status" in
    0)
      emulator=()
      run list "$2"
      [[ "$status" = 0 && "$out" == *"$wide"* ]] || fail "$1: the written file does not list: $err"
      ;;
    1)
      [ "$out" = "$prompt" ] || fail "$1: stdout $out"
      [ "$err" = $'\nERROR: out of memory\n' ] || fail "$1: stderr $err"
      cmp -s "$3" "$2" || fail "$1: the account file was written"
      if [ -e "$2.before-probe-formations" ]; then
        cmp -s "$3" "$2.before-probe-formations" || fail "$1: the backup is not the original"
      fi
      ;;
    *) fail "$1: status $status, stderr $err" ;;
  esac
  cmp -s "$3" "$2" || cp "$3" "$2"
  rm -f "$2.before-probe-formations"
}

# sweep MIB: the four commands under a limit of MIB, in a folder of their own
# (a subshell: its checks are counted in its own status).
sweep() {
  local mib=$1
  work="$work/$mib"
  mkdir "$work"
  cd "$work"
  cp ../core_user_1.dat ../core_user_2.dat ../original_1.dat ../original_2.dat .
  ln -s ../wide.json wide.json
  local limited=(bash -c "ulimit -v $((mib * 1024)) && exec \"\$@\"" limited)
  emulator=("${limited[@]}")
  run replace wide.json core_user_1.dat
  ended "replace under $mib MiB" core_user_1.dat original_1.dat
  emulator=("${limited[@]}")
  run apply wide.json core_user_2.dat
  ended "apply to the wide account under $mib MiB" core_user_2.dat original_2.dat

  emulator=("${limited[@]}")
  run list core_user_2.dat
  if [ "$status" = 0 ]; then
    [ "$out" = $'1 formation(s)\n'"$wide"$'\n' ] || fail "list under $mib MiB: stdout $out"
  else
    ended "list under $mib MiB" core_user_2.dat original_2.dat
  fi

  run export core_user_2.dat exported.json
  if [ "$status" = 0 ]; then
    [ "$out" = $'Exported 1 formation(s)\n' ] || fail "export under $mib MiB: stdout $out"
  else
    ended "export under $mib MiB" core_user_2.dat original_2.dat
    [ ! -e exported.json ] || fail "export under $mib MiB: a package was written"
  fi
  rm -f exported.json
  [ "$failures" -eq 0 ]
}

pids=()
for ((mib = 150; mib <= 1050; mib += 225)); do
  (sweep "$mib") >"$work/$mib.log" 2>&1 &
  pids+=("$!:$mib")
done
for entry in "${pids[@]}"; do
  wait "${entry%%:*}" || fail "under ${entry#*:} MiB"
  cat "$work/${entry#*:}.log"
done
finish
