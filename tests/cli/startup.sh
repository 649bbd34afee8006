#!/usr/bin/env bash
# talvex-sim's start-up scenario, as a person or a script reads its output.
set -euo pipefail
sim=$1
module=$2
source "$(dirname "$0")/check.bash"

check normal "call${T}ReShadeRegisterAddon(talvex-duskmere.so, 18)${T}true
call${T}ReShadeGetImGuiFunctionTable(19250)${T}table
call${T}ReShadeRegisterEvent(init_swapchain, talvex-duskmere.so)${T}void
load${T}talvex-duskmere.so${T}ok
call${T}ReShadeUnregisterAddon(talvex-duskmere.so)${T}void
call${T}ReShadeUnregisterEvent(init_swapchain, talvex-duskmere.so)${T}void
unload${T}talvex-duskmere.so" "$("$sim" --scenario startup "$module" |
  grep -v "^call${T}ReShade[GS]etConfigValue\|^call${T}ReShade\(Unr\|R\)egisterOverlay\|^log" |
  # The utilities' handlers aside: the game's own init_swapchain handler comes and goes first.
  grep -v -P "egisterEvent\((?!init_swapchain,)" | awk '!seen[$0]++')"

check absent "load${T}talvex-duskmere.so${T}refused" "$("$sim" --host absent "$module")"

check decline "call${T}ReShadeRegisterAddon(talvex-duskmere.so, 18)${T}false
call${T}ReShadeUnregisterAddon(talvex-duskmere.so)${T}void
call${T}ReShadeUnregisterEvent(init_swapchain, talvex-duskmere.so)${T}void
load${T}talvex-duskmere.so${T}refused" "$("$sim" --host decline "$module")"

check no-imgui-refused "load${T}talvex-duskmere.so${T}refused" "$("$sim" --host no-imgui "$module" | grep '^load')"

# Copies attach in order and detach in reverse.
check copies "load${T}talvex-duskmere-1.so${T}ok
load${T}talvex-duskmere-2.so${T}ok
unload${T}talvex-duskmere-2.so
unload${T}talvex-duskmere-1.so" "$("$sim" --copies 2 "$module" | grep '^load\|^unload')"

# The configuration file is read at the start and written back at the end.
cfg=$(mktemp)
trap 'rm -f "$cfg"' EXIT
printf '[talvex]\nSomeKey=1.5\n' >"$cfg"
"$sim" --config "$cfg" "$module" >/dev/null
check config "[talvex]
SomeKey=1.5" "$(cat "$cfg")"

# Paths that cannot be checked (a loop of links, a name too long), a --config that is a
# folder or lies in a missing folder: refused with exit 1 before the session runs.
dir=$(mktemp -d)
trap 'rm -rf "$cfg" "$dir"' EXIT
ln -s loop "$dir/loop"
long=$dir/$(printf 'n%.0s' {1..300})
while IFS='|' read -r name option path message; do
  if [ -n "$option" ]; then run "$option" "$path" "$module" >/dev/null; else run "$path" >/dev/null; fi
  check "path-$name" "1

talvex-sim: $message" "$(cat "$dir/rc" "$dir/out" && echo && cat "$dir/err")"
done <<CASES
module-loop||$dir/loop|cannot read $dir/loop: Too many levels of symbolic links
module-long||$long|cannot read $long: File name too long
config-loop|--config|$dir/loop|cannot read $dir/loop: Too many levels of symbolic links
config-long|--config|$long|cannot read $long: File name too long
config-folder|--config|$dir|cannot read $dir: a folder
config-missing-folder|--config|$dir/missing/host.ini|cannot write $dir/missing/host.ini: no folder $dir/missing
CASES

# Bad options are refused with a usage text and exit code 2.
set +e
"$sim" --copies zero "$module" >/dev/null 2>&1; rc=$?
set -e
check bad-option 2 "$rc"

# The stand-in graphics DLLs' --without takes a name they know, and only beside them.
while IFS='|' read -r name options message; do
  read -r -a words <<<"$options"
  run "${words[@]}" "$module" >/dev/null
  check "$name" "2 talvex-sim: $message" "$(cat "$dir/rc") $(head -n 1 "$dir/err")"
done <<CASES
without-alone|--without d3d12.dll|--without needs --graphics-dlls
without-unknown|--graphics-dlls --without dxgi2.dll|--without takes a stand-in DLL or export name: dxgi2.dll
CASES

exit "$fail"
