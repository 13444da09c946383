#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# counterctl.exe over a real COM port: Wine maps COM7 (its Ports registry key) to
# the pseudo-terminal of the Linux counter-sim, so the Windows serial code runs
# against the simulated counter as against a bridge. flash writes an image that
# must stand in the simulator's flash file byte for byte; verify, flash --skip-same
# and read work at real speed and the default rate; monitor shows the fixed
# readings, under both names of the port; a second opener finds the port in use; a
# port that drops is reported as vanished.
# Usage: WindowsComPort.sh COUNTERCTL.EXE COUNTER-SIM WORK-DIR
set -euo pipefail
windows=$1 sim=$2 work=$3
rm -rf "$work/run" && mkdir -p "$work/run"
run=$work/run
# A prefix of its own: the registry change needs its wineserver restarted, which
# must not stop the other suites' programs.
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.counter-ready" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.counter-ready"
fi

sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill -CONT "$sim_pid" 2>/dev/null || true
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
trap 'stop_sim; wineserver -k 2>/dev/null || true' EXIT

# Starts counter-sim with the given options and maps COM7 to its terminal; the
# registry takes effect with a new wineserver. The server keeps its own log: it
# reports on stderr when a terminal it holds hangs up.
start_sim() {
  stop_sim
  "$sim" "$@" >"$run/sim.out" 2>"$run/sim.err" &
  sim_pid=$!
  local pty=
  for _ in $(seq 1 400); do
    pty=$(head -n 1 "$run/sim.out" 2>/dev/null || true)
    [ -n "$pty" ] && break
    sleep 0.05
  done
  [ -n "$pty" ] || { echo "counter-sim printed no terminal"; cat "$run/sim.err"; exit 1; }
  wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /t REG_SZ /d "$pty" /f >/dev/null 2>&1
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p5 2>>"$run/wineserver.log"
  echo "COM7 -> $pty"
}

fail() { echo "FAILED: $*"; exit 1; }

# Waits until the file holds the line (the program got that far), at most a minute.
wait_for_line() {
  for _ in $(seq 1 1200); do
    grep -qxF "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
wait_for_text() {
  for _ in $(seq 1 1200); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# flash: a 12 KiB image, then the simulator's flash file holds it, erased bytes after.
head -c 12288 /dev/urandom >"$run/image.bin"
start_sim --speed 50 --flash "$run/flash.bin"
status=0
COUNTER_LINK='serial:COM7' wine "$windows" flash "$run/image.bin" >"$run/flash.out" 2>"$run/flash.err" || status=$?
cat "$run/flash.out"
tr '\r' '\n' <"$run/flash.err" | tail -n 3
[ "$status" -eq 0 ] || fail "counterctl.exe flash exited $status"
stop_sim
[ "$(stat -c %s "$run/flash.bin")" -eq 16384 ] || fail "the flash file is not 16384 bytes"
cmp -n 12288 "$run/image.bin" "$run/flash.bin" || fail "the flash does not hold the image"
[ "$(tail -c +12289 "$run/flash.bin" | tr -d '\377' | wc -c)" -eq 0 ] || fail "bytes after the image are not erased"
echo "flash over COM7: 12288 bytes, identical"

# The read-back commands at real speed and the default rate, where a serial driver's
# latency is not hidden by a fast chip: verify says same, --skip-same writes nothing,
# read gives the flash byte for byte.
start_sim --flash "$run/flash.bin"
for step in "verify $run/image.bin|same" "flash --skip-same $run/image.bin|already holds this image" "read $run/read.bin|"; do
  command=${step%|*} expected=${step#*|}
  status=0
  # shellcheck disable=SC2086
  COUNTER_LINK='serial:COM7' wine "$windows" $command >"$run/readback.out" 2>"$run/readback.err" || status=$?
  [ "$status" -eq 0 ] || { tr '\r' '\n' <"$run/readback.err" | tail -n 5; fail "counterctl.exe ${command%% *} exited $status"; }
  if [ -n "$expected" ]; then
    tr -d '\r' <"$run/readback.out" | grep -qxF "$expected" || { cat "$run/readback.out"; fail "${command%% *} did not say '$expected'"; }
  fi
  echo "${command%% *} over COM7 at real speed: ok"
done
# The port's name in any case: -p Com7 opens COM7.
status=0
wine "$windows" identify -p Com7 >"$run/case.out" 2>"$run/case.err" || status=$?
[ "$status" -eq 0 ] || { cat "$run/case.err"; fail "identify -p Com7 exited $status"; }
echo "identify -p Com7: $(head -n 1 "$run/case.out")"
stop_sim
cmp "$run/read.bin" "$run/flash.bin" || fail "read did not give the flash byte for byte"

# monitor, under both names: the fixed readings; then the counter falls silent
# (stopped) and monitor ends on its idle limit. A second opener meanwhile finds the
# port in use.
expected='denomination 100 | count   25 | amount   2500 | preset 100'
for name in 'COM7' '\\.\COM7'; do
  start_sim --scenario fixed --fixed 100:25:2500:100
  wine "$windows" monitor --link "serial:$name" --idle-exit 1 >"$run/monitor.out" 2>"$run/monitor.err" &
  monitor=$!
  wait_for_line "$run/monitor.out" "$expected" || { kill "$monitor"; cat "$run/monitor.out" "$run/monitor.err"; fail "monitor on $name: no '$expected'"; }
  echo "monitor on $name: $expected"
  if [ "$name" = COM7 ]; then
    status=0
    timeout 60 wine "$windows" monitor --link serial:COM7 --idle-exit 1 >"$run/second.out" 2>"$run/second.err" || status=$?
    [ "$status" -ne 0 ] || fail "a second monitor opened COM7 while the first held it"
    grep -q "in use" "$run/second.err" || { cat "$run/second.err"; fail "the second monitor did not say the port is in use"; }
    echo "second opener: $(head -n 1 "$run/second.err")"
  fi
  kill -STOP "$sim_pid"
  status=0
  wait "$monitor" || status=$?
  [ "$status" -eq 0 ] || { cat "$run/monitor.err"; fail "monitor on $name exited $status"; }
done

# The port drops while monitor reads it (counter-sim ends, its terminal hangs up).
start_sim --scenario fixed --fixed 1:2:3:4
wine "$windows" monitor --link serial:COM7 >"$run/vanish.out" 2>"$run/vanish.err" &
monitor=$!
wait_for_text "$run/vanish.out" "preset   4" || { kill "$monitor"; fail "monitor showed no reading"; }
kill -KILL "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=
status=0
wait "$monitor" || status=$?
[ "$status" -ne 0 ] || fail "monitor did not notice the port going away"
grep -q "vanished" "$run/vanish.err" || { cat "$run/vanish.err"; fail "no word of the port vanishing"; }
echo "port dropped: $(tail -n 1 "$run/vanish.err")"
