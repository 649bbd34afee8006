#!/usr/bin/env bash
# Compiles every shader of shaders/shaders.txt and tests/shaders/shaders.txt (each beside
# its list) with the toolchain that
# tools/shader_toolchain.sh prepared (default build/toolchain), under wine.
#   tools/compile_shaders.sh [TOOLCHAIN]          writes the .dxbc files and shaders/COMPILER.txt
#   tools/compile_shaders.sh --check [TOOLCHAIN]  recompiles into a temporary folder and fails
#                                                 when a committed binary differs; exit 77 when
#                                                 the toolchain is missing or is another version
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
toolchain=${1:-$root/build/toolchain}
shaders=$root/shaders
lists=(shaders tests/shaders)
missing=77
[ "$check" -eq 1 ] || missing=1

for f in shader_compile.exe d3dcompiler_47.dll wined3d.dll COMPILER.txt; do
  if [ ! -f "$toolchain/$f" ]; then
    echo "shader toolchain not found ($toolchain/$f missing): run tools/shader_toolchain.sh"
    exit "$missing"
  fi
done
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "wine not found: shaders cannot be compiled here"
  exit "$missing"
fi
if [ "$check" -eq 1 ] && ! cmp -s "$toolchain/COMPILER.txt" "$shaders/COMPILER.txt"; then
  echo "the committed shaders come from another compiler; not comparable:"
  echo "committed:"
  cat "$shaders/COMPILER.txt"
  echo "toolchain:"
  cat "$toolchain/COMPILER.txt"
  exit 77
fi

# shellcheck source=../scripts/lib.sh
source "$root/scripts/lib.sh"

# Compiles the shaders of every list into OUT/<list folder>/.
compile_all() {
  local out=$1 list name source entry target defines status=0
  for list in "${lists[@]}"; do
    mkdir -p "$out/$list"
    while read -r name source entry target defines; do
      case "$name" in '' | '#'*) continue ;; esac
      # shellcheck disable=SC2086 # the defines are separate words
      WINEDLLOVERRIDES="$WINEDLLOVERRIDES;d3dcompiler_47,wined3d=n" wine "$toolchain/shader_compile.exe" \
        "Z:$root/$list/$source" "$entry" "$target" "Z:$out/$list/$name.dxbc" $defines </dev/null || {
        echo "$list/$name: compile failed"
        status=1
      }
    done <"$root/$list/shaders.txt"
  done
  return "$status"
}

if [ "$check" -eq 0 ]; then
  talvex_with_wine compile_all "$root"
  cp "$toolchain/COMPILER.txt" "$shaders/COMPILER.txt"
  for list in "${lists[@]}"; do
    for f in "$root/$list"/*.dxbc; do echo "$list/$(basename "$f") $(stat -c %s "$f") bytes"; done
  done
  exit 0
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/talvex-shaders.XXXXXX")
trap 'rm -rf "$out"' EXIT
talvex_with_wine compile_all "$out"
status=0
for list in "${lists[@]}"; do
  while read -r name _; do
    case "$name" in '' | '#'*) continue ;; esac
    if ! cmp -s "$out/$list/$name.dxbc" "$root/$list/$name.dxbc"; then
      echo "$list/$name.dxbc differs from its source: run tools/compile_shaders.sh and commit the result"
      status=1
    fi
  done <"$root/$list/shaders.txt"
done
[ "$status" -ne 0 ] || echo "every committed shader matches its source"
exit "$status"
