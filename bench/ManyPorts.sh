#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One counter against eight: counterctl flash of a 16 KiB image to eight counter-sim
# processes on pseudo-terminals at real speed (no COUNTER_SIM_SPEED), each port in a
# process of its own, against the same flash to one of them. The two are run RUNS
# times, alternately; prints the medians and their ratio (goal: at most 1.10).
# Usage: bench/ManyPorts.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
work=$(mktemp -d)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset COUNTER_SIM_SPEED COUNTER_SIM_FAULT COUNTER_LINK
export COUNTER_LANG=en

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
many=()
for port in "${ports[@]}"; do
  many+=(-p "$port")
done
# Milliseconds of one run of counterctl with these arguments; a failed run ends the
# benchmark, since its time would mean nothing. Each run has an image of its own: an
# update writes only what differs, so the same image again would time a comparison.
measure() {
  local start end
  head -c 16384 /dev/urandom >"$work/image.bin"
  start=$(date +%s%N)
  "$build/bin/counterctl" -q flash "$@" "$work/image.bin" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
one=()
eight=()
for _ in $(seq 1 "$runs"); do
  one+=("$(measure -p "${ports[0]}")")
  eight+=("$(measure "${many[@]}")")
done
for i in $(seq 1 8); do
  cmp -n 16384 "$work/image.bin" "$work/flash$i.bin"
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
a=$(median "${one[@]}")
b=$(median "${eight[@]}")
echo "one counter:    median $a ms (${one[*]})"
echo "eight counters: median $b ms (${eight[*]})"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio %.3f (goal at most 1.10)\n", b / a }'
