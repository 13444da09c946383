#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the screenshots of counter-updater.exe as Wine draws it, beside the Linux
# ones: the online page with live readings from the simulated counter and the
# download page with the sample image loaded, in Chinese (online-win.png,
# download-win.png) and in English (online-win-en.png, download-win-en.png).
# Usage: packaging/screenshots/make-win-screenshots.sh WINDOWS_BUILD_DIR [OUTPUT_DIR]
# Needs Xvfb, Wine and ImageMagick's import; the prefix is the tests' own
# (tests/winapp/MakeWinePrefix.sh), with the Chinese font linked in.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: $0 WINDOWS_BUILD_DIR [OUTPUT_DIR]}" && pwd)
out=${2:-$here}
mkdir -p "$out"
export WINEPREFIX=$build/tests/winapp/ui/wineprefix WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'

work=$(mktemp -d)
xvfb=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 5>&-
for _ in $(seq 1 400); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n 1 "$work/display")
"$source_dir/tests/winapp/MakeWinePrefix.sh"

probe() { wine "$build/bin/winapp-probe.exe" "$@"; }
shot() {
  read -r x y w h < <(probe rect | tr -d '\r')
  import -strip -window root -crop "${w}x${h}+${x}+${y}" +repage "$1"
}

# shoot LANGUAGE SUFFIX
shoot() {
  COUNTER_LANG=$1 COUNTER_LINK=sim COUNTER_SIM_SPEED=4 \
    COUNTER_OPEN_FILE="$(winepath -w "$source_dir/res/samples/A6_V12.hex")" \
    wine "$build/bin/counter-updater.exe" >/dev/null 2>&1 &
  app_pid=$!
  probe wait 120
  probe click 1008
  probe live 60 >/dev/null
  sleep 3  # a few batches counted
  shot "$out/online-win$2.png"
  probe next-tab
  probe visible download >/dev/null
  probe click 1001
  for _ in $(seq 1 200); do
    [ -n "$(probe text 1026 | tr -d '\r')" ] && break
    sleep 0.05
  done
  sleep 1
  shot "$out/download-win$2.png"
  probe close
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  echo "wrote $out/online-win$2.png and $out/download-win$2.png"
}

shoot zh ''
shoot en -en
