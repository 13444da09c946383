#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A station of eight fixtures: counterctl flash --station over eight counter-sim
# processes at real speed (no COUNTER_SIM_SPEED), each unit loaded into its fixture (a
# link made at the fixture's path) at a random moment after the one before. Each
# unit's time from its loading to its record's end is compared with a single flash of
# the same unit (goal: at most 1.10 times it), and after the units stay in their
# fixtures well past the removal watch's 2 s, the log must hold one record a unit.
# Usage: bench/Station.sh BUILD_DIR [SEED]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [SEED]}" && pwd)
RANDOM=${2:-1}
work=$(mktemp -d)
sims=()
station=
cleanup() {
  [ -n "$station" ] && kill "$station" 2>/dev/null || true
  for pid in "${sims[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset COUNTER_SIM_SPEED COUNTER_SIM_FAULT COUNTER_LINK
export COUNTER_LANG=en
command -v python3 >/dev/null || { echo "needs python3 to read the records" >&2; exit 1; }

ports=()
for i in $(seq 1 8); do
  COUNTER_SIM_FLASH=$work/flash$i.bin "$build/bin/counter-sim" >"$work/sim$i.out" 2>&1 &
  sims+=("$!")
done
for i in $(seq 1 8); do
  for _ in $(seq 1 100); do
    [ -s "$work/sim$i.out" ] && break
    sleep 0.05
  done
  ports+=("$(head -n 1 "$work/sim$i.out")")
done
fixtures=()
for i in $(seq 1 8); do
  fixtures+=(-p "$work/fixture$i")
done
head -c 16384 /dev/urandom >"$work/image.bin"

"$build/bin/counterctl" flash --station --log "$work/shift.jsonl" "${fixtures[@]}" \
  "$work/image.bin" >"$work/station.out" 2>"$work/station.err" &
station=$!
# Every fixture waits before the first unit comes.
for _ in $(seq 1 200); do
  [ "$(grep -c ': unit 1: waiting for a unit' "$work/station.err" || true)" = 8 ] && break
  sleep 0.05
done
: >"$work/loaded"
for i in $(seq 1 8); do
  sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  ln -s "${ports[$((i - 1))]}" "$work/fixture$i"
  echo "$work/fixture$i $(date +%s%N)" >>"$work/loaded"
done
for _ in $(seq 1 1200); do
  [ "$(grep -c ': unit 1: written' "$work/station.err" || true)" = 8 ] && break
  sleep 0.1
done
# Left in their fixtures well past the removal watch's silence: nothing more is written.
sleep 6
kill -TERM "$station"
wait "$station" || { echo "the station ended with status $?" >&2; exit 1; }
station=
for i in $(seq 1 8); do
  cmp -n 16384 "$work/image.bin" "$work/flash$i.bin"
done

# The same units, one flash each, with an image of its own so that it writes.
: >"$work/single"
for i in $(seq 1 8); do
  head -c 16384 /dev/urandom >"$work/single.bin"
  start=$(date +%s%N)
  "$build/bin/counterctl" -q flash -p "${ports[$((i - 1))]}" "$work/single.bin" >/dev/null
  end=$(date +%s%N)
  echo "$work/fixture$i $(((end - start) / 1000000))" >>"$work/single"
done

python3 - "$work" <<'EOF'
import datetime, json, sys
work = sys.argv[1]
loaded = dict((p, int(t) / 1e9) for p, t in (l.split() for l in open(work + "/loaded")))
single = dict((p, int(ms) / 1e3) for p, ms in (l.split() for l in open(work + "/single")))
records = [json.loads(l) for l in open(work + "/shift.jsonl")]
units = {}
for r in records:
    units.setdefault(r["station"]["fixture"], []).append(r)
worst = 0
print("fixture    station s  single s  ratio")
for fixture in sorted(loaded):
    kept = units.get(fixture, [])
    if len(kept) != 1 or kept[0]["result"] != "written" or kept[0]["station"]["unit"] != 1:
        sys.exit("%s: %d records, not one written unit" % (fixture, len(kept)))
    r = kept[0]
    began = datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()
    took = began + r["seconds"] - loaded[fixture]
    ratio = took / single[fixture]
    worst = max(worst, ratio)
    print("%-10s %9.2f  %8.2f  %5.3f" % (fixture.rsplit("/", 1)[1], took, single[fixture], ratio))
print("records: %d for 8 units, none written twice" % len(records))
print("worst ratio %.3f (goal at most 1.10)" % worst)
EOF
