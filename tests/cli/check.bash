# Sourced by the talvex-sim checks: `check NAME EXPECTED ACTUAL` prints ok or FAIL with a
# diff and remembers a failure in $fail; each check script ends with `exit "$fail"`.
# shellcheck shell=bash
fail=0
T=$'\t'
check() {
  if [ "$2" != "$3" ]; then
    echo "FAIL $1"
    diff <(echo "$2") <(echo "$3") || true
    fail=1
  else
    echo "ok $1"
  fi
}

# `run ARGS…` runs "$sim" ARGS with its output in "$dir/out" (and printed), its errors in
# "$dir/err" and its exit code in "$dir/rc"; the script sets sim and dir first.
run() {
  local rc=0
  "$sim" "$@" >"$dir/out" 2>"$dir/err" || rc=$?
  echo "$rc" >"$dir/rc"
  cat "$dir/out"
}
