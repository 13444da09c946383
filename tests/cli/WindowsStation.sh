#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# counterctl.exe flash --station under Wine on a COM port: COM7 is mapped to a link
# of our own, which the script points at one counter-sim's pseudo-terminal after
# another, so units are loaded into the fixture and taken out again while the
# station runs. Each unit is written once and recorded with the fixture and its
# number; a unit left in the fixture is not written again; a failed unit is
# counted and the fixture goes on.
# Usage: WindowsStation.sh COUNTERCTL.EXE COUNTER-SIM WORK-DIR
set -euo pipefail
windows=$1 sim=$2 work=$3
rm -rf "$work/run" && mkdir -p "$work/run"
run=$work/run
# A prefix of its own: the registry change needs its wineserver restarted, which
# must not stop the other suites' programs.
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
export COUNTER_LANG=en
unset DISPLAY WAYLAND_DISPLAY COUNTER_LINK COUNTER_SIM_FAULT COUNTER_SIM_FLASH COUNTER_SIM_SPEED
if [ ! -f "$WINEPREFIX/.counter-ready" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.counter-ready"
fi

fixture=$run/fixture
sims=()
station=
cleanup() {
  [ -n "$station" ] && kill "$station" 2>/dev/null || true
  for pid in "${sims[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  for f in "$run"/station.out "$run"/station.err "$run"/shift.jsonl; do
    [ -f "$f" ] && { echo "--- $f" && cat "$f"; }
  done
  exit 1
}

# Waits until the file holds the text (the station got that far), at most two minutes.
wait_for_text() {
  for _ in $(seq 1 2400); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Starts counter-sim with the chip's fault (or none) and the given options; its
# terminal's path in $pty.
start_sim() {
  local fault=$1 out=$run/sim${#sims[@]}.out
  shift
  COUNTER_SIM_FAULT=$fault "$sim" --speed 50 "$@" >"$out" 2>"$out.err" &
  sims+=($!)
  pty=
  for _ in $(seq 1 400); do
    pty=$(head -n 1 "$out" 2>/dev/null || true)
    [ -n "$pty" ] && break
    sleep 0.05
  done
  [ -n "$pty" ] || fail "counter-sim printed no terminal"
}

# COM7 leads to the fixture's link, whatever it points at; with no link the port is
# gone, as a fixture's bridge unplugged.
wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /t REG_SZ /d "$fixture" /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

head -c 12288 /dev/urandom >"$run/image.bin"
wine "$windows" flash --station --log "$run/shift.jsonl" --tag lot=7 -p COM7 "$run/image.bin" \
  >"$run/station.out" 2>"$run/station.err" &
station=$!
wait_for_text "$run/station.err" "COM7: unit 1: waiting for a unit" || fail "no wait for unit 1"

start_sim "" --flash "$run/unit1.bin"
ln -s "$pty" "$fixture"
wait_for_text "$run/station.err" "COM7: unit 1: written" || fail "unit 1 not written"
cmp -s <(head -c 12288 "$run/unit1.bin") "$run/image.bin" || fail "unit 1 does not hold the image"
# Saved once; a second write would save it again. The unit stays well past the
# station's two seconds of silence for a unit taken out.
rm "$run/unit1.bin"
sleep 5
[ -e "$run/unit1.bin" ] && fail "the unit left in its fixture was written again"
grep -qF "COM7: unit 1: taken out" "$run/station.err" && fail "a unit that answered was taken for out"

rm "$fixture"
wait_for_text "$run/station.err" "COM7: unit 1: taken out" || fail "unit 1 never taken out"
wait_for_text "$run/station.err" "COM7: unit 2: waiting for a unit" || fail "no wait for unit 2"
start_sim verify:3 --flash "$run/unit2.bin"
ln -s "$pty" "$fixture"
wait_for_text "$run/station.err" "COM7: unit 2: failed, status 5" || fail "unit 2 not failed"

[ "$(wc -l <"$run/shift.jsonl")" = 2 ] || fail "not one record a unit"
sed -n 1p "$run/shift.jsonl" | grep -q '"result": "written".*"station": {"fixture": "COM7", "unit": 1}' ||
  fail "unit 1's record"
sed -n 2p "$run/shift.jsonl" | grep -q '"result": "failed".*"station": {"fixture": "COM7", "unit": 2}' ||
  fail "unit 2's record"
[ "$(grep -c '"tags": {"lot": "7"}' "$run/shift.jsonl")" = 2 ] || fail "the tags"
echo "a station under Wine on a COM port: each unit once, with its fixture and number"
