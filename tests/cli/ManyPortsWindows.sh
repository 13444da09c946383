#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# counterctl.exe under Wine on several ports at once: one child process a port
# (CreateProcessW with pipes), its record and the summary on stdout, each child's
# lines after its port, the worst status; and COM3 and \\.\com3, Com7 and COM7 as one port.
# Usage: ManyPortsWindows.sh WINE-RUN COUNTERCTL.EXE WORK-DIR
set -euo pipefail
wine_run=$1 windows=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
export COUNTER_LANG=en COUNTER_SIM_SPEED=100
unset COUNTER_LINK COUNTER_SIM_FAULT COUNTER_SIM_FLASH
fail() {
  echo "FAILED: $*"
  for f in "$work"/*.out "$work"/*.err; do
    echo "--- $f" && cat "$f"
  done
  exit 1
}
status=0
"$wine_run" "$windows" identify -p sim -p 'sim:seed=2' --json >"$work/json.out" 2>"$work/json.err" ||
  status=$?
[ "$status" = 0 ] || fail "identify on two ports: exit $status"
[ "$(grep -c '^{"schema": 3, "time": .*"command": "identify".*"chip": {"name": "MG82FE216"' "$work/json.out")" = 2 ] || fail "one record a port"
tail -n 1 "$work/json.out" | grep -q '^{"summary": {"command": "identify", "ports": \[{"port": "sim", "chip": "MG82FE216", "result": "identified", "status": 0, ' ||
  fail "the summary"
grep -qv '^sim: \|^sim:seed=2: ' "$work/json.err" && fail "a line of no port on stderr"

status=0
"$wine_run" "$windows" identify -p COM3 -p '\\.\com3' >"$work/twice.out" 2>"$work/twice.err" ||
  status=$?
[ "$status" = 2 ] || fail "a port named twice: exit $status"
grep -qx "counterctl: the port 'COM3' is named twice (again as '\\\\\\\\.\\\\com3'); give each port once" \
  "$work/twice.err" || fail "the refusal"
# Com7 is COM7: named with it, refused as one port.
status=0
"$wine_run" "$windows" identify -p Com7 -p COM7 >"$work/case.out" 2>"$work/case.err" ||
  status=$?
[ "$status" = 2 ] || fail "Com7 beside COM7: exit $status"
grep -qx "counterctl: the port 'Com7' is named twice (again as 'COM7'); give each port once" \
  "$work/case.err" || fail "the refusal of Com7 beside COM7"
echo "several ports under Wine: as on Linux"
