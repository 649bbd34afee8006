#!/usr/bin/env bash
# talvex-sim's frame scenario: the module on a Direct3D 11 swap chain whose display peak
# the options set, the page's scripted frames, the game's block and the file written back.
# Arguments: talvex-sim, the module.
set -euo pipefail
sim=$1
module=$2
source "$(dirname "$0")/check.bash"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cfg=$dir/host.ini
constants() { grep "^constants$T" || true; }

# The display's peak becomes the brightness defaults, which Reset All puts in the block.
for c in "1000:1000 203" "800:800 172" "400:400 101" "1500:1500 203" "0:1000 203"; do
  nits=${c%%:*}
  check "peak $nits" "constants${T}${c#*:} 203 1 1 1 1 1 1 1 1 0 0 1 0" \
    "$(run --scenario frame --display-peak "$nits" --click "Reset All" "$module" | constants)"
  check "peak $nits rc" 0 "$(cat "$dir/rc")"
done
# Without Reset All the values are still the ones loaded at attach.
check peak-no-reset "constants${T}1000 203 203 1 1 1 1 1 1 1 1 0 0 1 0" \
  "$(run --scenario frame --display-peak 600 "$module" | constants)"
# A display in an SDR colour space reports no peak, and says so in the log.
out=$(run --scenario frame --display-sdr --display-peak 600 --click "Reset All" "$module")
check sdr "constants${T}1000 203 203 1 1 1 1 1 1 1 1 0 0 1 0" "$(constants <<<"$out")"
# The utilities' lines around it: attach, the device's records, the swap chain's rewrite and
# records, the runtime that the HDR colour space reached, detach (addresses as N, handles as
# H; the device's 32 registered replacements are left out).
check sdr-log "log${T}3${T}ResourceUtil attached.
log${T}3${T}utils::swapchain attached.
log${T}3${T}Resource upgrade attached.
log${T}3${T}PipelineUtil attached.
log${T}3${T}State attached.
log${T}3${T}mods::swapchain attached.
log${T}3${T}PipelineLayoutUtil attached.
log${T}3${T}utils::shader attached.
log${T}3${T}DescriptorTableUtil attached.
log${T}3${T}mods::shader attached.
log${T}3${T}mods::shader(Attached Custom Shaders: 32 from N to N)
log${T}3${T}mods::shader(Attached Injections: 15 at N)
log${T}4${T}utils::resource::upgrade::OnInitDevice(N, api: d3d11)
log${T}3${T}mods::swapchain::OnInitDevice(H, native: H)
log${T}4${T}utils::shader::OnInitDevice(Hooking device: N, api: d3d11)
log${T}3${T}mods::shader::OnInitDevice(N)
log${T}4${T}mods::swapchain::OnCreateSwapchain()
log${T}3${T}mods::swapchain::ShouldModifySwapchain(Checking class name: GameWindow)
log${T}3${T}mods::swapchain::OnCreateSwapchain(swap: r8g8b8a8_unorm => r10g10b10a2_unorm, present mode: 0x4 => 0x4, present flag: 0x0 => 0x800 (ALLOW_TEARING), buffers:2 => 2, fullscreen:0 => 0, refresh:0 => 0, width: 1920, height: 1080)
log${T}4${T}GetPeakNits(Not HDR Color Space: 0, Peak Nits: 600)
log${T}4${T}utils::resource::upgrade::OnInitSwapchain(reset resource upgrade)
log${T}4${T}mods::swapchain::OnInitSwapchain(H, resize: false)
log${T}3${T}mods::swapchain::ShouldModifySwapchain(Checking class name: GameWindow)
log${T}3${T}mods::swapchain::OnInitSwapchain(Primary swapchain desc: 1920x1080, format: r10g10b10a2_unorm, hwnd: H, device: H)
log${T}4${T}mods::swapchain::CheckSwapchainSize(set DXGI_MWA_NO_WINDOW_CHANGES)
log${T}4${T}mods::swapchain::CheckSwapchainSize(screen_width: 1920, screen_height: 1080, buffer_width: 1920, buffer_height: 1080, buffer_format: r10g10b10a2_unorm, target_format: r10g10b10a2_unorm)
log${T}3${T}utils::swapchain::OnInitEffectRuntime(Runtime: N (new) , colorspace: hdr10_st2084)
log${T}4${T}mods::swapchain::OnDestroySwapchain(H, resize: false, unhook_wndproc: true)
log${T}3${T}utils::resource::upgrade::OnDestroyDevice(N)
log${T}3${T}mods::swapchain::OnDestroyDevice(N)
log${T}3${T}utils::shader::OnDestroyDevice(N)
log${T}3${T}mods::shader::OnDestroyDevice(N)
log${T}3${T}ResourceUtil detached." "$(grep "^log$T" <<<"$out" | grep -v "Registered runtime replacement" |
  sed -E -e 's/\b0x[0-9a-f]{16}\b/H/g' -e 's/\b[0-9]{6,}\b/N/g')"

# One slider changes one float, and the change is written back to the file.
out=$(run --scenario frame --config "$cfg" --display-peak 800 --set ColorGradeShadows=75 "$module")
check set-one "constants${T}1000 203 203 1 1 1 1 1.5 1 1 1 0 0 1 0" "$(constants <<<"$out")"
check set-file "[talvex-preset1]
ColorGradeBlowout=0
ColorGradeContrast=50
ColorGradeExposure=1
ColorGradeFlare=0
ColorGradeHighlightSaturation=50
ColorGradeHighlights=50
ColorGradeSaturation=50
ColorGradeSaturationCorrection=0
ColorGradeScene=100
ColorGradeShadows=75
ToneMapGameNits=203
ToneMapPeakNits=1000
ToneMapType=1
ToneMapUINits=203
fxBloom=50" "$(cat "$cfg")"
# The next run starts from the file; preset Off shows the game's own look and saves nothing.
out=$(run --scenario frame --config "$cfg" --preset off "$module")
check off "constants${T}203 203 203 1 0 1 1 1 1 1 1 0 0 1 0" "$(constants <<<"$out")"
check off-file "ColorGradeShadows=75" "$(grep Shadows "$cfg")"

# A link button: the shell is asked to open the project's page.
out=$(run --scenario frame --click "Talvex Source" "$module")
check link "call${T}ShellExecuteA(null, \"open\", \"https://talvex.invalid/source\", null, null, 1)${T}42" \
  "$(grep ShellExecuteA <<<"$out")"

# The scenario's frame: load, the device's swap chain, the page, then detach and unload.
out=$(run --scenario frame "$module")
check order "load${T}talvex-duskmere.so${T}ok
unload${T}talvex-duskmere.so
constants" "$(grep -o "^\(load${T}[^$T]*${T}ok\|unload${T}.*\|constants\)" <<<"$out")"

# Options that need the frame scenario, or values they do not take.
for args in "--display-peak 800" "--scenario overlay --display-sdr" "--scenario frame --display-peak bright" \
  "--scenario frame --display-peak"; do
  # shellcheck disable=SC2086
  run $args "$module" >/dev/null
  check "refused: $args" 2 "$(cat "$dir/rc")"
done

exit "$fail"
