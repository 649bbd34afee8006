#!/usr/bin/env bash
# Plays every game script here (NAME.txt) through a talvex-sim, from the repository's root,
# and compares what it printed, with its exit code as a last line "exit N", with the
# expected trace beside it (NAME.trace). Lines starting "#:" in a script hold its further
# talvex-sim options; @fixture stands for the framework fixture add-on, and the word
# module=@fixture plays the script with the fixture as MODULE. The word linux-only there
# marks a script that the Windows build cannot play; so do --render and a device that
# renders (the Direct3D renderer is Linux's), --host-version, and a window (a `window`
# line or a `window=`, which only the simulated process has): with --windows they are
# skipped.
#
#   run.sh [--update] [--windows] SIM MODULE FIXTURE [NAME...]
#
# --windows: SIM is the Windows talvex-sim (a command that may start with wine); module
# names are compared without their extension, the constants lines, which only the Linux
# build exports, are left out, and so are the device natives of the swap-chain mod's device
# lines. --update writes the traces instead of comparing (Linux only).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
update=0 windows=0
while [ $# -gt 0 ]; do
  case "$1" in
    --update) update=1; shift ;;
    --windows) windows=1; shift ;;
    *) break ;;
  esac
done
read -r -a sim <<<"$1"
module=$(realpath "$2") fixture=$(realpath "$3")
# The talvex-sim itself (after any wine) by its full path, as the scripts run from the root.
last=$((${#sim[@]} - 1))
[ -e "${sim[$last]}" ] && sim[$last]=$(realpath "${sim[$last]}")
shift 3
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$here"/*.txt; do names+=("$(basename "$f" .txt)"); done
fi

# The shader mod's attach lines and the planner's new parameter lists print addresses, which
# change from run to run: they stand as ADDR. The two hosts name the same modules by their
# own file names.
addresses() {
  sed -E -e '/mods::shader\(Attached /s/ (from|to|at) [0-9]+/ \1 ADDR/g' -e 's/, newParams: [0-9]+ \)/, newParams: ADDR )/'
}
normalize() {
  if [ "$windows" -eq 1 ]; then
    # The Windows host has no Direct3D 12 device native, which the swap-chain mod's device
    # line prints.
    sed -e 's/\.addon64\b/.so/g' -e '/^constants\t/d' \
      -e 's/^\(log\t3\tmods::swapchain::OnInitDevice([^,]*, native: \)[^)]*)$/\1…)/'
  else
    cat
  fi
}

fail=0
for name in "${names[@]}"; do
  script="$here/$name.txt"
  expected="$here/$name.trace"
  options=()
  linux_only=0
  played=$module
  while IFS= read -r line; do
    for word in ${line#\#:}; do
      case "$word" in
        linux-only) linux_only=1 ;;
        --render) linux_only=1; options+=("$word") ;;
        # Only the Linux host can be another version: the Windows one exports a fixed set.
        --host-version) linux_only=1; options+=("$word") ;;
        module=@fixture) played=$fixture ;;
        *) options+=("${word//@fixture/$fixture}") ;;
      esac
    done
  done < <(grep '^#:' "$script")
  grep -Eq '^[[:space:]]*device[[:space:]]+[^#]*[[:space:]]render([[:space:]]|#|$)' "$script" && linux_only=1
  # Under wine the module reaches the real window functions, which know no script window.
  grep -Eq '^[[:space:]]*(window[[:space:]]|[^#]*[[:space:]]window=)' "$script" && linux_only=1
  if [ "$windows" -eq 1 ] && [ "$linux_only" -eq 1 ]; then
    echo "skip $name (Linux only)"
    continue
  fi
  # A script that renders runs the Vulkan driver, which keeps allocations until exit; the
  # others keep the leak check.
  leaks=${ASAN_OPTIONS:-}
  [ "$linux_only" -eq 1 ] && leaks="detect_leaks=0${leaks:+:$leaks}"
  actual=$(
    cd "$here/../.." || exit 99
    rc=0
    # The shader compiler's notes go to stderr at no fixed point among the trace lines.
    VKD3D_SHADER_DEBUG=none VKD3D_DEBUG=none ASAN_OPTIONS=$leaks "${sim[@]}" "${options[@]}" --script "$script" "$played" 2>&1 || rc=$?
    echo "exit $rc"
  )
  if [ "$update" -eq 1 ]; then
    printf '%s\n' "$actual" | addresses >"$expected"
    echo "wrote $name.trace"
    continue
  fi
  if diff <(normalize <"$expected") <(printf '%s\n' "$actual" | addresses | normalize) >/tmp/talvex-script-diff.$$; then
    echo "ok $name"
  else
    echo "FAIL $name"
    cat /tmp/talvex-script-diff.$$
    fail=1
  fi
  rm -f /tmp/talvex-script-diff.$$
done
exit "$fail"
