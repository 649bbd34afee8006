#!/usr/bin/env bash
# A game script that cannot run: every bad line is reported as "script<TAB>LINE<TAB>TEXT",
# talvex-sim exits 2 and the module is never loaded.
# Arguments: talvex-sim, the module (the fixtures are not used).
set -u
sim=$1 module=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
source "$(dirname "$0")/check.bash"

# Each case: a script body (\n between lines) and the lines it must give.
cases=(
  "frobnicate x|script${T}1${T}unknown command: frobnicate"
  "device d d3d13|script${T}1${T}unknown device API: d3d13"
  "device d d3d11\ndevice d d3d12|script${T}2${T}name made twice: d"
  "queue q nodevice|script${T}1${T}undefined name: nodevice"
  "device d d3d11\nqueue q d\ncmdlist q2 q|script${T}3${T}q is a queue, not a device"
  "device d d3d11\nresource r d buffer size=12x|script${T}2${T}bad number: 12x"
  "device d d3d11\nresource r d texture2d width=4 height=4 format=r9g9_magic|script${T}2${T}unknown format: r9g9_magic"
  "device d d3d11\nresource r d texture2d width=4 height=4 usage=render_target,sideways|script${T}2${T}unknown usage: render_target,sideways"
  "device d d3d11\npipeline p d ps=file:no/such/file.dxbc|script${T}2${T}cannot read no/such/file.dxbc"
  "device d d3d11\npipeline p d ps=crc:zz|script${T}2${T}bad CRC-32: crc:zz"
  "device d d3d11\nlayout l d constants:pixel:1:2|script${T}2${T}constants takes STAGES:BINDING:SPACE:COUNT: constants:pixel:1:2"
  "device d d3d11\nlayout l d table:pixel:texture_shader_resource_view:0:0:1+bogus:0:0:1|script${T}2${T}unknown descriptor type: bogus"
  "device d d3d11\nswapchain s d width=8|script${T}2${T}swapchain needs width= and height="
  "device d d3d11\nswapchain s d width=8 height=8 colour=red|script${T}2${T}unknown option for swapchain: colour"
  "device d d3d11\ncmdlist l d\ndraw l|script${T}3${T}draw takes 2 to 5 words, not 1"
  "device d d3d11\ncmdlist l d\ndestroy l\ndraw l 3|script${T}4${T}undefined name: l"
  "device d d3d11\ncmdlist l d\ndestroy d\ndraw l 3|script${T}4${T}undefined name: l"
  "device d d3d11\nswapchain s d width=8 height=8\nview v d s.2 rtv|script${T}3${T}undefined name: s.2"
  "preset 4\nset novalue|script${T}1${T}preset takes off, 1, 2 or 3\nscript${T}2${T}set takes KEY=VALUE"
  "display peak=bright|script${T}1${T}display takes peak=NITS or sdr"
  "device d d3d11 context1=2|script${T}1${T}context1 takes 0 or 1"
  "device d d3d11 feature_level=high|script${T}1${T}bad number: high"
  "window w rect=0,0,640|script${T}1${T}rect takes LEFT,TOP,RIGHT,BOTTOM: 0,0,640"
  "window w rect=-10,0,640,x|script${T}1${T}rect takes LEFT,TOP,RIGHT,BOTTOM: -10,0,640,x"
  "window w rect=0,0,640,480 width=640 height=480|script${T}1${T}a window takes rect= or width= and height="
  "window w client=8|script${T}1${T}client takes WIDTH,HEIGHT: 8"
  "window w client=-1,8|script${T}1${T}client takes WIDTH,HEIGHT: -1,8"
  "window w\ncloseWindow w|script${T}2${T}unknown command: closeWindow"
  "window w\nclosewindow w\nminimize w|script${T}3${T}undefined name: w"
  "window w width=640|script${T}1${T}a window needs both width= and height="
  "window w style=tall|script${T}1${T}bad number: tall"
  "device d d3d11
swapchain s d width=8 height=8 window=w
window w|script${T}3${T}name made twice: w"
  "device d d3d11
swapchain s d width=8 height=8 window=d|script${T}2${T}d is not a window"
)
for c in "${cases[@]}"; do
  body=${c%%|*}
  want=${c#*|}
  printf '%b\n' "$body" >"$dir/bad.script"
  out=$(run --script "$dir/bad.script" "$module")
  check "$(printf '%b' "$body" | tr '\n' ';')" "$(printf '%b' "$want")${T}exit 2" "$out${T}exit $(cat "$dir/rc")"
done

# A good script from standard input runs; a missing file cannot be read.
out=$(printf 'device d d3d11\n' | "$sim" --script - "$module" | grep -c '^load')
check "stdin" "1" "$out"
run --script "$dir/missing.script" "$module" >/dev/null
check "missing file" "1 talvex-sim: cannot read $dir/missing.script" "$(cat "$dir/rc") $(cat "$dir/err")"
exit "$fail"
