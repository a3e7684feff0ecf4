# Shared by the end-to-end scripts in which root runs the tool over folders
# that an unprivileged player (the user qpftest) owns, as a player who retries
# with sudo does, and that player plants links, FIFOs or programs there.
# Source after lib.sh: `source "$(dirname "$0")/player_folder.sh"`.
# Gives: $player, as_player COMMAND..., player_folder DIR, root_file PATH
# TEXT, root_secret PATH, secret_kept PATH, no_runaway (limits on memory for
# a run that might read forever), and $package. Skips (exit 77) unless root and the native build.
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
player=qpftest
# Creates the user once (tests/faults/as_unprivileged.sh does it safely in
# parallel); exit 77 there when it cannot be made.
"$QPF_SOURCE_DIR/tests/faults/as_unprivileged.sh" true ||
  { echo "cannot run as the user $player"; exit 77; }
as_player() { runuser -u "$player" -- "$@"; }

# The player must reach the folders the test makes, as a home folder is
# reached, and the tool, which may act with the player's rights.
chmod 755 "$work"
as_player test -x "$work" ||
  { echo "$player cannot reach $work; set QPF_E2E_TMP to a folder open to others"; exit 77; }

package="$work/p.json"
cp "$QPF_SOURCE_DIR/src/package/default_package.json" "$package"

player_folder() {  # player_folder DIR: a new folder the player owns
  mkdir -p "$1"
  chown "$player:" "$1"
  chmod 755 "$1"
}

# root_secret PATH: a settings file only root may read (a copy of
# $other_sample, mode 600, an old time stamp); secret_kept PATH: it is still
# exactly that, neither rewritten nor touched.
root_secret() {
  mkdir -p "$(dirname "$1")"
  cp "$other_sample" "$1"
  chmod 600 "$1"
  touch -d '2001-01-01 00:00:00' "$1"
}
secret_kept() {
  cmp -s "$other_sample" "$1" && [ "$(stat -c %Y "$1")" = "$(date -d '2001-01-01 00:00:00' +%s)" ]
}

root_file() {  # root_file PATH TEXT: a file of root's, outside any player's folder
  mkdir -p "$(dirname "$1")"
  printf '%s' "$2" >"$1"
  chmod 644 "$1"
}

# The tool is run with these limits where it might read without end (a link
# to /dev/zero): a sanitizer build fails allocations above the cap, any other
# build runs under an address-space limit, so that a fault shows as a failed
# check instead of taking the machine's memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=256:allocator_may_return_null=1"
no_runaway=(timeout 10)
if [ "$sanitized" != 1 ]; then
  no_runaway=(timeout 10 bash -c 'ulimit -v 2000000 && exec "$@"' limited)
fi
