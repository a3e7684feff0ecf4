#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the native
# sanitizer build, the Clang build with its bounded fuzz runs, the Windows
# build under Wine, the shipped Linux tool inside a Debian 11 root (made with
# debootstrap and kept in build/; skipped with a note when the Debian archive
# cannot be reached) and through the native build's root and durability rows
# (the tests labelled static_tool), the preview page in headless Chromium,
# and a check that the shipped files (the Windows exe, the Linux tool, the
# preview page and both release archives) are reproducible.
# Its last line names what passed and what was skipped and why (a test that
# does not apply to a build, such as a Wine test in a native one, says so in
# the last line of its output), or, when a step fails, which one.
set -euo pipefail
cd "$(dirname "$0")/.."
logs=build/test-logs
passed=()
skipped=()
step="installing what is missing"

# The closing line, after every other line (ctest's own included).
summary() {
  local status=$1 line
  line="passed: $(joined ", " "${passed[@]}")"
  [ ${#skipped[@]} -eq 0 ] || line+="; skipped: $(joined "; " "${skipped[@]}")"
  if [ "$status" -eq 0 ]; then
    echo "$line"
  else
    echo "FAILED: $step (status $status); $line"
  fi
}
trap 'summary $?' EXIT

joined() {  # joined SEPARATOR WORD...: the words with SEPARATOR between them
  local separator=$1 text=
  shift
  for word in "$@"; do text+="${text:+$separator}$word"; done
  printf '%s' "${text:-nothing}"
}

# reason LOG TEST: the last line a test wrote (ctest's log of the build).
reason() {
  awk -v test="$2" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " test "$" { inside = 1; last = ""; next }
    inside && /^<end of output>$/ { print last; exit }
    inside && NF && !/^-+$/ && !/^Output:$/ { last = $0 }' "$1"
}

# tested PRESET [BUILD]: what a ctest run passed and skipped, from its output
# in $logs/PRESET.log and ctest's own log in BUILD (build/PRESET).
tested() {
  local preset=$1 build=${2:-build/$1} total names name why by_reason=() reasons=() i
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$logs/$preset.log")
  mapfile -t names < <(sed -n '/^The following tests did not run:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$logs/$preset.log")
  passed+=("$preset $((total - ${#names[@]}))")
  for name in "${names[@]}"; do
    why=$(reason "$build/Testing/Temporary/LastTest.log" "$name")
    why=${why:-no reason given}
    for i in "${!reasons[@]}"; do
      if [ "${reasons[$i]}" = "$why" ]; then
        by_reason[i]+=", $name"
        continue 2
      fi
    done
    reasons+=("$why")
    by_reason+=("$name")
  done
  for i in "${!reasons[@]}"; do
    skipped+=("$preset ${by_reason[$i]} (${reasons[$i]})")
  done
}

scripts/install-deps.sh
step="the format check"
scripts/check-format.sh
passed+=(format)
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_OUTPUT_ON_FAILURE=1
mkdir -p "$logs"
for preset in dev clang windows; do
  echo "==== $preset ===="
  step="the $preset build and tests"
  cmake --workflow --preset "$preset" 2>&1 | tee "$logs/$preset.log"
  tested "$preset"
done
echo "==== the shipped Linux tool in a Debian 11 root ===="
step="the shipped Linux tool's build"
cmake --workflow --preset dist-linux >/dev/null
step="the shipped Linux tool in a Debian 11 root"
status=0
tests/e2e/older_linux.sh build/dist-linux/qel-probe-formations build/dev/qel-probe-formations \
  build/dev/tests/stress_gen 2>&1 | tee "$logs/older-linux.log" || status=$?
case "$status" in
  0) passed+=("Debian 11 root") ;;
  77) skipped+=("Debian 11 root ($(sed -n '$p' "$logs/older-linux.log"))") ;;
  *) exit "$status" ;;
esac
echo "==== the root and durability rows with the shipped Linux tool ===="
step="the root and durability rows with the shipped Linux tool"
ctest --test-dir build/dev -L static_tool 2>&1 | tee "$logs/static-tool.log"
tested static-tool build/dev
echo "==== preview page (headless Chromium) ===="
step="the preview page's tests"
preview/test.sh build/dev/qel-probe-formations
passed+=("preview page")
echo "==== reproducible release files ===="
step="the reproducible-release check"
scripts/check-reproducible.sh
passed+=(reproducible)
