#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the screenshots the metainfo and the README show: the online page with live
# readings from the simulated counter and the download page with the sample image
# loaded, in Chinese (online.png, download.png) and in English (online-en.png,
# download-en.png).
# Usage: packaging/screenshots/make-screenshots.sh BUILD_DIR [OUTPUT_DIR]
# Needs Xvfb, xdotool and ImageMagick's import. The clicks are at the controls'
# fixed positions inside the window, which has no frame on a bare X server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
app=$(cd "${1:?usage: $0 BUILD_DIR [OUTPUT_DIR]}" && pwd)/bin/counter-updater
out=${2:-$here}
mkdir -p "$out"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
sleep 1

# shoot LANGUAGE TITLE DOWNLOAD_TAB_X SUFFIX
shoot() {
  COUNTER_LANG=$1 COUNTER_LINK=sim COUNTER_SIM_SPEED=4 QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=1 \
    "$app" >/dev/null 2>&1 &
  app_pid=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --name "$2" | head -n 1)
  sleep 1

  click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

  click 94 157                       # start the online link
  sleep 4                            # a few batches counted
  import -strip -window "$window" "$out/online$4.png"

  click "$3" 114                     # the download tab
  sleep 1
  click 78 157                       # load a file
  timeout 20 xdotool search --sync --onlyvisible --name '^(Open|打开)$' >/dev/null
  sleep 1
  xdotool type --delay 10 "$source_dir/res/samples/A6_V12.hex"
  xdotool key Return
  sleep 2
  import -strip -window "$window" "$out/download$4.png"
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  echo "wrote $out/online$4.png and $out/download$4.png"
}

shoot zh '智能点验钞机升级程序' 115 ''
shoot en 'Banknote Counter Updater' 150 -en
