#!/usr/bin/env bash
# The settings' persistence as talvex-sim --config shows it: values in the file are
# loaded at attach, and the file written back holds what was saved.
# Arguments: talvex-sim, the module, the settings fixture (an add-on with a list of its own).
set -euo pipefail
sim=$1
module=$2
fixture=$3
source "$(dirname "$0")/check.bash"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cfg=$dir/host.ini

# The module registers its page at attach and withdraws it at detach; with no settings of
# its own yet, the file comes back as it was.
printf '[talvex-preset1]\nToneMapPeakNits=2500\n' >"$cfg"
check module-page "call${T}ReShadeRegisterOverlay(\"Talvex\", talvex-duskmere.so)${T}void
call${T}ReShadeUnregisterOverlay(\"Talvex\", talvex-duskmere.so)${T}void" \
  "$("$sim" --config "$cfg" "$module" | grep "Overlay(")"
check module-file "[talvex-preset1]
ToneMapPeakNits=2500" "$(cat "$cfg")"

# Global values come from the base section and the others from preset 1. Values are
# clamped to their limits, a NaN gives the default, and the save writes each value in its
# shortest text to the section it came from; other sections and keys stay as they were.
printf '%s\n' '[talvex]' 'ToneMapUINits=1e+20' 'Unrelated=kept' \
  '[talvex-preset1]' 'ToneMapPeakNits=2500.0' 'ColorGradeExposure=nan' 'ToneMapType=7' \
  '[talvex-preset2]' 'ToneMapPeakNits=300' '[other]' 'x=y' >"$cfg"
F=talvex-settings-fixture.so
check fixture-run "call${T}ReShadeGetConfigValue($F, null, \"talvex\", \"ToneMapUINits\", buffer, 31)${T}true \"1e+20\"
call${T}ReShadeGetConfigValue($F, null, \"talvex-preset1\", \"ToneMapPeakNits\", buffer, 31)${T}true \"2500.0\"
call${T}ReShadeGetConfigValue($F, null, \"talvex-preset1\", \"ColorGradeExposure\", buffer, 31)${T}true \"nan\"
call${T}ReShadeGetConfigValue($F, null, \"talvex-preset1\", \"ToneMapType\", buffer, 31)${T}true \"7\"
call${T}ReShadeRegisterOverlay(\"Talvex\", $F)${T}void
load${T}$F${T}ok
call${T}ReShadeSetConfigValue($F, null, \"talvex-preset1\", \"ToneMapPeakNits\", \"2500\")${T}void
call${T}ReShadeSetConfigValue($F, null, \"talvex-preset1\", \"ColorGradeExposure\", \"1\")${T}void
call${T}ReShadeSetConfigValue($F, null, \"talvex-preset1\", \"ToneMapType\", \"1\")${T}void
call${T}ReShadeSetConfigValue($F, null, \"talvex\", \"ToneMapUINits\", \"500\")${T}void
call${T}ReShadeUnregisterOverlay(\"Talvex\", $F)${T}void
unload${T}$F" "$("$sim" --config "$cfg" "$fixture")"
check fixture-file "[other]
x=y

[talvex]
ToneMapUINits=500
Unrelated=kept

[talvex-preset1]
ColorGradeExposure=1
ToneMapPeakNits=2500
ToneMapType=1

[talvex-preset2]
ToneMapPeakNits=300" "$(cat "$cfg")"

# Without a file every value is its default, and the file is made with them.
rm -f "$cfg"
"$sim" --config "$cfg" "$fixture" >/dev/null
check fixture-defaults "[talvex]
ToneMapUINits=203

[talvex-preset1]
ColorGradeExposure=1
ToneMapPeakNits=1000
ToneMapType=1" "$(cat "$cfg")"

# The lookup's line shows what the module received, at most its buffer (31 here), escaped
# so that a tab or quote inside a value keeps the line's three fields.
printf '[talvex-preset1]\nColorGradeExposure=a\t"b"\\c\nToneMapPeakNits=%s\n' "$(printf 'x%.0s' {1..5000})" >"$cfg"
check lookup-text "call${T}ReShadeGetConfigValue($F, null, \"talvex-preset1\", \"ToneMapPeakNits\", buffer, 31)${T}true \"$(printf 'x%.0s' {1..30})\"
call${T}ReShadeGetConfigValue($F, null, \"talvex-preset1\", \"ColorGradeExposure\", buffer, 31)${T}true \"a\\t\\\"b\\\"\\\\c\"" \
  "$("$sim" --config "$cfg" "$fixture" | grep "GetConfigValue.*\"talvex-preset1\", \"\(ToneMapPeakNits\|ColorGradeExposure\)\"")"

# A save that cannot be written whole (a file-size limit below the file's size) fails the
# run with "cannot write" and leaves the file as it was, with nothing left beside it.
printf '[other]\nx=%s\n' "$(printf 'y%.0s' {1..8000})" >"$cfg"
cp "$cfg" "$dir/before"
(ulimit -f 2 && run --host absent --config "$cfg" "$module" >/dev/null)
check save-refused "1
talvex-sim: cannot write $cfg" "$(cat "$dir/rc" "$dir/err")"
check save-refused-file "same
before err host.ini out rc" "$(cmp -s "$cfg" "$dir/before" && echo same; ls "$dir" | paste -sd ' ')"

exit "$fail"
