#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The same update of a whole 16 KiB image, onto a chip that holds another one, three
# ways in one run: counterctl flash (process start to exit), a click on the Qt
# application's update button (click to success box, bench-bin/gui_bench_update) and a
# click in counter-updater.exe under Wine over COM7 (click to success box, read from
# COUNTER_MESSAGE_LOG). Each runs against counter-sim at real speed on a pseudo-terminal
# whose flash file starts as the other image again. Prints the three times and the two
# desktop ratios to counterctl's (goal: at most 1.20 each). Without a Windows build (or
# Wine) the Wine run is left out and said so.
# Usage: bench/DesktopUpdate.sh RELEASE_BUILD_DIR [WINDOWS_BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
release=$(cd "${1:?usage: $0 RELEASE_BUILD_DIR [WINDOWS_BUILD_DIR]}" && pwd)
windows=${2:+$(cd "$2" && pwd)}

# An X display of the script's own for both desktop runs.
if [ -z "${DESKTOP_UPDATE_WORK:-}" ]; then
  work=$(mktemp -d)
  DESKTOP_UPDATE_WORK=$work exec "$here/tests/winapp/WithDisplay.sh" "$work/x" "$0" "$@"
fi
work=$DESKTOP_UPDATE_WORK
unset COUNTER_SIM_SPEED COUNTER_SIM_FAULT COUNTER_SIM_FLASH COUNTER_ISP_RATE COUNTER_LINK

sim_pid=
app_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
finish() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  stop_sim
  [ -n "$windows" ] && WINEPREFIX=$work/wineprefix wineserver -k 2>/dev/null || true
}
trap finish EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# No block of either image is blank, and each block of one differs from the other's.
image=$work/A6_V12.bin
head -c 16384 /dev/urandom >"$image"
head -c 16384 /dev/urandom >"$work/other.bin"

# counter-sim at real speed with the other image in its flash; pty= its terminal.
pty=
start_sim() {
  stop_sim
  cp "$work/other.bin" "$work/flash.bin"
  "$release/bin/counter-sim" --speed 1 --flash "$work/flash.bin" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  pty=
  for _ in $(seq 1 400); do
    pty=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
    [ -n "$pty" ] && break
    sleep 0.05
  done
  [ -n "$pty" ] || { cat "$work/sim.err"; fail "counter-sim printed no terminal"; }
}
# The flash is saved when the session ends; the simulator's end saves it at the latest.
check_flash() {
  stop_sim
  cmp -s -n 16384 "$image" "$work/flash.bin" || fail "$1: the flash does not hold the image"
}

echo "== counterctl flash"
start_sim
start=$(now)
"$release/bin/counterctl" flash -p "serial:$pty" --json "$image" >"$work/counterctl.json" 2>"$work/counterctl.err" ||
  { cat "$work/counterctl.json" "$work/counterctl.err"; fail "counterctl flash"; }
cli=$(elapsed "$start" "$(now)")
check_flash counterctl
echo "counterctl: $cli s"
echo "  record: $(cat "$work/counterctl.json")"

echo "== the Qt application"
start_sim
qt=$(COUNTER_LINK=serial:$pty "$release/bench-bin/gui_bench_update" "$image" 2>"$work/qt.err") ||
  { cat "$work/qt.err"; fail "the Qt application's update"; }
check_flash "the Qt application"
echo "Qt application: $qt s"

wine_time=
if [ -z "$windows" ] || [ ! -f "$windows/bin/counter-updater.exe" ] ||
   [ ! -f "$windows/bin/winapp-probe.exe" ] || ! command -v wine >/dev/null; then
  echo "== counter-updater.exe: left out (no Windows build with counter-updater.exe and winapp-probe.exe, or no Wine)"
elif ! WINEPREFIX=$work/wineprefix WINEDEBUG=-all "$here/tests/winapp/MakeWinePrefix.sh" >/dev/null 2>&1; then
  # E.g. a kernel that runs no 32-bit programs: Wine's loader is one.
  echo "== counter-updater.exe: left out, Wine does not start here: $(wine cmd /c exit 2>&1 | head -n 1)"
else
  echo "== counter-updater.exe under Wine"
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
  probe() { wine "$windows/bin/winapp-probe.exe" "$@" | tr -d '\r'; }
  start_sim
  # The registry's port map takes effect with a new wineserver.
  wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /t REG_SZ /d "$pty" /f >/dev/null 2>&1
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p5
  log=$work/messages.log
  rm -f "$log"
  COUNTER_LANG=en COUNTER_MESSAGE_LOG="$(winepath -w "$log")" COUNTER_LINK=serial:COM7 \
    wine "$windows/bin/counter-updater.exe" "$(winepath -w "$image")" >"$work/app.out" 2>&1 &
  app_pid=$!
  probe wait 120 >/dev/null || fail "no main window"
  sum=$(od -An -v -tu1 "$image" | tr -s ' ' '\n' | awk 'NF { s += $1 } END { printf "%04X", s % 65536 }')
  for _ in $(seq 1 600); do
    [ "$(probe text 1026)" = "$sum" ] && [ "$(probe enabled 1002)" = enabled ] && break
    sleep 0.05
  done
  [ "$(probe text 1026)" = "$sum" ] || fail "counter-updater.exe did not load the image"
  [ -s "$log" ] && { cat "$log"; fail "a box before the update"; }
  # The click is posted before the probe ends, so the time from its start bounds the
  # update from above and the time from its end from below.
  before=$(now)
  probe click 1002 >/dev/null || fail "the click"
  after=$(now)
  for _ in $(seq 1 12000); do
    grep -q "	information	\|	error	" "$log" 2>/dev/null && break
    sleep 0.01
  done
  done_at=$(now)
  grep -q "	information	" "$log" || { cat "$log"; fail "no success box from counter-updater.exe"; }
  wine_time=$(elapsed "$before" "$done_at")
  echo "counter-updater.exe: $wine_time s (at least $(elapsed "$after" "$done_at") s)"
  probe close >/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  check_flash counter-updater.exe
fi

echo "== figures"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { r = a / b; printf "%.3f (goal at most 1.20: %s)", r, r <= 1.20 ? "pass" : "FAIL" }'; }
echo "counterctl flash:     $cli s"
echo "Qt application:       $qt s, ratio $(ratio "$qt" "$cli")"
if [ -n "$wine_time" ]; then
  echo "counter-updater.exe:  $wine_time s, ratio $(ratio "$wine_time" "$cli")"
else
  echo "counter-updater.exe:  not run"
fi
