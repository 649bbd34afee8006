#!/usr/bin/env bash
# Prepares the shader toolchain in DIR (default build/toolchain):
#  - fetches Debian 13's libwine package with apt, using a private state directory (its own
#    sources list, lists, status and cache; the machine's apt configuration is only read),
#  - takes its 64-bit d3dcompiler_47.dll and wined3d.dll and clears their builtin marker so
#    that wine 8 loads them as native DLLs,
#  - builds the compile driver (tools/shader_compile.cpp) with mingw,
#  - writes DIR/COMPILER.txt (package version, DLL hashes) and prints it.
# The archive address is taken from the machine's own apt sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "${1:-$root/build/toolchain}" && cd "${1:-$root/build/toolchain}" && pwd)
suite=trixie

# The first Debian archive (not the security archive) of the machine's sources.
archive_uri() {
  local f
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/ && $i ~ /:\/\//) { print $i; break } }' \
      /etc/apt/sources.list
  fi
  for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    case "$f" in
      *.sources) awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' "$f" ;;
      *.list) awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; break } }' "$f" ;;
    esac
  done
}
uris=$(archive_uri | grep -v -e security -e '^cdrom:' || true)
uri=$(grep -m1 /debian <<<"$uris" || head -n1 <<<"$uris")
if [ -z "$uri" ]; then
  echo "shader toolchain: no Debian archive in the machine's apt sources" >&2
  exit 1
fi

state=$dir/apt
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources.list.d" "$state/preferences.d" \
  "$state/deb"
touch "$state/status" "$state/preferences"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
echo "deb [signed-by=$keyring] ${uri%/} $suite main" >"$state/sources.list"
apt_opts=(
  -o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/sources.list.d"
  -o "Dir::Etc::Preferences=$state/preferences" -o "Dir::Etc::PreferencesParts=$state/preferences.d"
  -o "Dir::State::Lists=$state/lists" -o "Dir::State::Status=$state/status"
  -o "Dir::Cache=$state/cache" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Architectures::=amd64" -o "APT::Sandbox::User=$(id -un)"
)
apt-get -q "${apt_opts[@]}" update >"$state/update.log" 2>&1 || {
  cat "$state/update.log" >&2
  exit 1
}
# Whatever version the archive serves now.
version=$(apt-cache "${apt_opts[@]}" policy libwine | awk '/Candidate:/ { print $2 }')
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  echo "shader toolchain: no libwine in $suite main" >&2
  exit 1
fi
deb=$(ls "$state"/deb/libwine_*.deb 2>/dev/null | head -n1 || true)
if [ -z "$deb" ] || [ "$(dpkg-deb -f "$deb" Version)" != "$version" ]; then
  rm -f "$state"/deb/*.deb
  (cd "$state/deb" && apt-get -q "${apt_opts[@]}" download "libwine=$version" >"$state/download.log" 2>&1) || {
    cat "$state/download.log" >&2
    exit 1
  }
  deb=$(ls "$state"/deb/libwine_*.deb | head -n1)
fi

extract=$state/extract
rm -rf "$extract"
mkdir -p "$extract"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$extract" --wildcards '*/x86_64-windows/d3dcompiler_47.dll' \
  '*/x86_64-windows/wined3d.dll'
for name in d3dcompiler_47.dll wined3d.dll; do
  src=$(find "$extract" -path "*/x86_64-windows/$name" | head -n1)
  [ -n "$src" ] || { echo "shader toolchain: $name not in $(basename "$deb")" >&2; exit 1; }
  # An x86-64 PE image: "PE\0\0" at e_lfanew, then machine 0x8664.
  pe=$(od -An -t u4 -j 60 -N 4 "$src" | tr -d ' ')
  [ "$(od -An -t x1 -j "$pe" -N 6 "$src" | tr -d ' \n')" = "504500006486" ] || {
    echo "shader toolchain: $name is not an x86-64 PE image" >&2
    exit 1
  }
  cp "$src" "$dir/$name.tmp"
  # Wine recognises its own builtin DLLs by this marker and will not load them as native.
  if [ "$(dd if="$dir/$name.tmp" bs=1 skip=64 count=16 2>/dev/null)" = "Wine builtin DLL" ]; then
    dd if=/dev/zero of="$dir/$name.tmp" bs=1 seek=64 count=16 conv=notrunc 2>/dev/null
  fi
  mv "$dir/$name.tmp" "$dir/$name"
done

x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -static -I "$root/tools" \
  "$root/tools/shader_compile.cpp" "$root/tools/dxbc/dxbc.cpp" -o "$dir/shader_compile.exe"

{
  echo "libwine $version"
  (cd "$dir" && sha256sum d3dcompiler_47.dll wined3d.dll | awk '{ print $2, $1 }')
} >"$dir/COMPILER.txt"
cat "$dir/COMPILER.txt"
