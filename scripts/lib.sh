# Shared by scripts/run and scripts/test: installs what a fresh Debian 12 machine lacks.
# shellcheck shell=bash

talvex_packages=(
  cmake ninja-build g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libimgui-dev libstb-dev
  g++-mingw-w64-x86-64-posix wine wine64
  libvkd3d-dev libvkd3d-utils1 libvulkan-dev mesa-vulkan-drivers
)

talvex_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

talvex_install_missing() {
  local missing=()
  for p in "${talvex_packages[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    talvex_as_root apt-get update -q
    talvex_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

talvex_jobs() { nproc 2>/dev/null || echo 4; }

# Runs a command with a fresh wine prefix whose server is started first and stopped,
# and the prefix removed, afterwards.
talvex_with_wine() {
  local prefix status
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/talvex-wine.XXXXXX")
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # The server and the prefix's background services are started here, away from the
  # test runner's output pipes, which they would otherwise hold open after each test.
  wineserver -p </dev/null >/dev/null 2>&1
  wine wineboot -i </dev/null >/dev/null 2>&1 || true
  status=0
  "$@" || status=$?
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  rm -rf "$prefix"
  unset WINEPREFIX
  return "$status"
}
