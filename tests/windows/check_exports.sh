#!/usr/bin/env bash
# Checks the DLL's headers, export table and import table.
set -euo pipefail
dll=$1
# The exports beside NAME and DESCRIPTION that this DLL may have (the fixture's script entry).
extra=${2:-}
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{f=1;next} f&&/^[ \t]*\[/{print $NF;next} f{exit}' <<<"$dump" | sort | tr '\n' ' ')
imports=$(awk '/DLL Name:/{print tolower($3)}' <<<"$dump" | sort -u | tr '\n' ' ')
status=0
[ "$exports" = "DESCRIPTION NAME ${extra:+$extra }" ] || { echo "exports: $exports"; status=1; }
for i in $imports; do
  # shell32 for the About page's links (ShellExecuteA), user32 for the swap chains' windows.
  case "$i" in kernel32.dll|msvcrt.dll|shell32.dll|user32.dll) ;; *) echo "unexpected import: $i"; status=1 ;; esac
done
grep -q "file format pei-x86-64" <<<"$dump" || { echo "not a 64-bit PE"; status=1; }
awk '/^Characteristics/{f=1;next} f&&/^\t/{print;next} f{exit}' <<<"$dump" | grep -qw DLL || { echo "not a DLL"; status=1; }
[ "$status" -eq 0 ] && echo "exports: $exports; imports: $imports"
exit "$status"
