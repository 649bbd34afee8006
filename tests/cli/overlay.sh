#!/usr/bin/env bash
# The settings page as talvex-sim --scenario overlay shows it: a scripted user, one
# option a frame, the saves, the bound block, balance errors and the page's picture.
# Arguments: talvex-sim, the module, the settings fixture, the overlay fixture (a page
# with a row of every value type that exports its bound block).
set -euo pipefail
sim=$1
module=$2
fixture=$4
source "$(dirname "$0")/check.bash"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cfg=$dir/host.ini
F=talvex-overlay-fixture.so
rounds() { grep -c "ReShadeSetConfigValue($F, null, \"talvex\", \"ToneMapUINits\"" || true; }
page_lines() { grep -E "^(imgui|constants)$T" || true; }

# One frame as the page opens, then one per option. A slider, a segmented row and a
# counted button each save once after their frame; a button whose press does not count
# saves nothing; Off disables every row, so the value after it is ignored.
out=$(run --scenario overlay --config "$cfg" --set ColorGradeExposure=1.5 --set ToneMapType=0 --click Count \
  --click Refuse --preset off --set Dither=1 --click Nope "$fixture")
check script-rc 0 "$(cat "$dir/rc")"
check script-saves 3 "$(rounds <<<"$out")"
check script-page "imgui${T}ignored${T}--set Dither=1
imgui${T}ignored${T}--click Nope
constants${T}1000 203 203 1 0 1.5 1 1 4 0 0.5 1 0 1 0" "$(page_lines <<<"$out")"
check script-file "[talvex]
ToneMapUINits=203

[talvex-preset1]
Bloom=1
ColorGradeContrast=1
ColorGradeExposure=1.5
ColorGradeScene=100
Curve=1
Dither=0
Grain=50
Note=
Steps=4
Title=Duskmere
ToneMapGameNits=203
ToneMapPeakNits=1000
ToneMapType=0" "$(cat "$cfg")"

# A preset switch loads its section and saves nothing in its frame; a change on the next
# frame saves to that preset's section. A hidden row takes no value.
printf '[talvex-preset2]\nColorGradeExposure=0.25\nToneMapType=0\n' >"$cfg"
out=$(run --scenario overlay --config "$cfg" --preset 2 "$fixture")
check switch-saves 0 "$(rounds <<<"$out")"
check switch-page "constants${T}1000 203 203 1 0 0.25 1 1 4 0 0.5 1 0 0 0" "$(page_lines <<<"$out")"
out=$(run --scenario overlay --config "$cfg" --preset 2 --set ToneMapPeakNits=2000 --set Curve=2 "$fixture")
check switch-then-change "imgui${T}ignored${T}--set ToneMapPeakNits=2000
constants${T}1000 203 203 1 0 0.25 1 2 4 0 0.5 1 0 0 0" "$(page_lines <<<"$out")"
check switch-then-change-section 1 "$(grep -c "\"talvex-preset2\", \"Curve\", \"2\"" <<<"$out")"

# The reset button puts the default back; at the default it is disabled.
printf '[talvex-preset1]\nColorGradeExposure=1.5\n' >"$cfg"
out=$(run --scenario overlay --config "$cfg" --click reset:ColorGradeExposure --click reset:ColorGradeExposure \
  "$fixture")
check reset "imgui${T}ignored${T}--click reset:ColorGradeExposure
constants${T}1000 203 203 1 1 1 1 1 4 0 0.5 1 0 0 0" "$(page_lines <<<"$out")"
check reset-file "ColorGradeExposure=1" "$(grep ColorGradeExposure "$cfg")"

# While the module refuses to load, every scripting option is reported ignored.
out=$(run --host decline --scenario overlay --set ToneMapType=0 --click "Reset All" --preset 2 "$module")
check refused-ignored "load${T}talvex-duskmere.so${T}refused
imgui${T}ignored${T}--set ToneMapType=0
imgui${T}ignored${T}--click Reset All
imgui${T}ignored${T}--preset 2" "$(grep -E "^(load|imgui)$T" <<<"$out")"

# A frame that leaves a push behind is reported, and the run fails.
out=$(run --scenario overlay --click Unbalance --click Count "$fixture")
check unbalanced "imgui${T}error${T}frame 1: IDs left 1 pushed
constants${T}1000 203 203 1 1 1 1 1 4 0 0.5 1 0 1 0" "$(page_lines <<<"$out")"
check unbalanced-rc 3 "$(cat "$dir/rc")"

# The module itself: the game's rows write its block, and a change saves preset 1.
rm -f "$cfg"
out=$(run --scenario overlay --config "$cfg" --set ColorGradeHighlights=100 "$module")
check module-page "constants${T}1000 203 203 1 1 1 2 1 1 1 1 0 0 1 0" "$(page_lines <<<"$out")"
check module-rc 0 "$(cat "$dir/rc")"
check module-saved "ColorGradeHighlights=100" "$(grep Highlights "$cfg")"

# The picture: through a real ImGui, written as a PNG, the scenario's lines unchanged.
for m in "$module" "$fixture"; do
  png=$dir/page-$(basename "$m").png
  out=$(run --scenario overlay --png "$png" "$m")
  check "png-rc $(basename "$m")" 0 "$(cat "$dir/rc")"
  check "png-magic $(basename "$m")" "89504e470d0a1a0a" "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')"
  [ "$(stat -c %s "$png")" -gt 2000 ] || { echo "FAIL png-size $(basename "$m")"; fail=1; }
done
# Addresses in the lines (the shader mod's attach prints some) change from run to run.
addresses() { sed -E 's/\b[0-9]{6,}\b/N/g'; }
check png-lines "$(run --scenario overlay "$module" | addresses)" \
  "$(run --scenario overlay --png "$dir/again.png" "$module" | addresses)"

# Options that cannot work together, or values they do not take.
for args in "--png $dir/x.png --set A=1" "--set A=1" "--scenario overlay --set =1" \
  "--scenario overlay --preset 4" "--scenario overlay --click"; do
  # shellcheck disable=SC2086
  run $args "$module" >/dev/null
  check "refused: $args" 2 "$(cat "$dir/rc")"
done
run --scenario overlay --png "$dir/missing/x.png" "$module" >/dev/null
check png-unwritable 1 "$(cat "$dir/rc")"

exit "$fail"
