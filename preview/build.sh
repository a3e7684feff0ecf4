#!/usr/bin/env bash
# Builds the preview page: the tool's package reader and account file code
# (loading, the formations in it, applying a package) compiled to WebAssembly
# with Debian's emscripten, and the page around it, as one self-contained HTML
# file (build/preview/qel-probe-formations-preview.html) that works from
# file:// without any network request. With a folder as argument, the page
# is also copied there (the release script stages the archives' files so).
set -euo pipefail
destination="${1:-}"
if [ -n "$destination" ]; then
  mkdir -p "$destination"
  destination=$(realpath "$destination")
fi
cd "$(dirname "$0")/.."
out=build/preview
mkdir -p "$out/include"
# emscripten's optimiser loads modules from Debian's Node.js tree, which a
# Node.js installed elsewhere does not search.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

# Only the header-only libraries are exposed: the host's C library headers
# must not shadow emscripten's.
for lib in nlohmann boost; do
  ln -sfn "/usr/include/$lib" "$out/include/$lib"
done
cmake -DINPUT=src/package/default_package.json -DOUTPUT="$out/default_package_data.cpp" \
  -DSYMBOL=kDefaultPackageData -P cmake/embed.cmake

sources=(preview/src/reader_entry.cpp src/package/*.cpp src/settings/*.cpp src/marshal/*.cpp
  src/marshal/json/*.cpp src/base/*.cpp src/platform/*.cpp src/platform/posix/*.cpp
  "$out/default_package_data.cpp")
flags=(-std=c++20 -O2 -Wall -Wextra -Werror -include preview/src/standard_library_gaps.hpp
  -Isrc -isystem "$out/include")
rm -rf "$out/objects"
mkdir -p "$out/objects"
# One compiler per source, a few at a time; an object is named by its source's path.
printf '%s\0' "${sources[@]}" | xargs -0 -P "${PREVIEW_JOBS:-8}" -I{} sh -c \
  'source=$1 objects=$2; shift 2; exec em++ "$@" -c "$source" -o "$objects/$(printf %s "$source" | tr / _).o"' \
  sh {} "$out/objects" "${flags[@]}"
objects=()
for source in "${sources[@]}"; do
  objects+=("$out/objects/$(printf %s "$source" | tr / _).o")
done
em++ -O2 "${objects[@]}" \
  -sSINGLE_FILE=1 -sMODULARIZE=1 -sEXPORT_NAME=createReader -sENVIRONMENT=web,worker \
  -sALLOW_MEMORY_GROWTH=1 -sEXPORTED_RUNTIME_METHODS=stringToUTF8,lengthBytesUTF8 \
  -sEXPORTED_FUNCTIONS=_malloc,_free,_qpf_read_package,_qpf_builtin_package,_qpf_read_account,_qpf_account_outcome,_qpf_probes,_qpf_answer_size,_qpf_write_package,_qpf_number_texts,_qpf_close,_qpf_edited_account,_qpf_set_work \
  -o "$out/reader.js"
if grep -qi '</script' "$out/reader.js"; then
  echo "the compiled reader cannot be inlined in a script element" >&2
  exit 1
fi

# The page: its sources with the styles and scripts inlined, the compiled
# reader (with its WebAssembly as base64) among them.
while IFS= read -r line; do
  case "$line" in
    *'<!-- include '*' -->'*)
      name=${line#*<!-- include }
      name=${name%% -->*}
      case "$name" in
        reader.js) cat "$out/reader.js" ;;
        *) cat "preview/$name" ;;
      esac
      ;;
    *) printf '%s\n' "$line" ;;
  esac
done <preview/page.html >"$out/qel-probe-formations-preview.html"
size=$(stat -c %s "$out/qel-probe-formations-preview.html")
echo "$out/qel-probe-formations-preview.html: $size bytes"
if [ "$size" -ge 2000000 ]; then
  echo "the page must stay under 2 MB" >&2
  exit 1
fi
if [ -n "$destination" ]; then
  cp "$out/qel-probe-formations-preview.html" "$destination/"
fi
