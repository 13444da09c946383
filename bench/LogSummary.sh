#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# counterctl summary over a shift's log: RECORDS unit records (100,000 by default) in
# the layout flash --log writes, over eight ports, four images and a serial-number tag
# each, one in ten failed, then a truncated last line. Prints the wall time and the
# peak resident memory of the text and the --json summary (goal: under 1 s and
# 64 MiB each).
# Usage: bench/LogSummary.sh BUILD_DIR [RECORDS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [RECORDS]}" && pwd)
records=${2:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk -v n="$records" 'BEGIN {
  for (i = 0; i < n; i++) {
    port = "/dev/kelvray-counter-path-1-" (i % 8)
    image = i % 4
    failed = i % 10 == 9
    printf "{\"schema\": 2, \"time\": \"2027-01-05T%02d:%02d:%02d.%03dZ\", \"host\": \"line-3\", ", \
      int(i / 3600000) % 24, int(i / 60000) % 60, int(i / 1000) % 60, i % 1000
    printf "\"port\": \"%s\", \"resolved\": \"/dev/ttyUSB%d\", \"command\": \"flash\", \"attempt\": 1, ", \
      port, i % 8
    printf "\"chip\": {\"name\": \"MG82FE216\", \"capacity\": 16384, \"blockSize\": 512, \"identity\": \"82 F2 16\", \"protocolVersion\": 3, \"maxBaud\": 57600}, "
    printf "\"image\": {\"path\": \"A6_V1%d.hex\", \"absolute\": \"/srv/images/A6_V1%d.hex\", \"length\": 16384, \"checksum\": \"0x1234\", \"sha256\": \"%064d\"}, ", \
      image, image, image
    if (failed) {
      printf "\"baud\": 57600, \"code\": \"0xE7\", \"message\": \"Programming failed. (0xE7)\", \"status\": 5, \"result\": \"failed\", \"phase\": \"programming\", \"seconds\": 3.120, \"version\": \"1.0.0.1\", \"where\": \"failed while programming, at the block at 0x0200\", "
    } else {
      printf "\"baud\": 57600, \"code\": \"0x00\", \"message\": \"The chip was updated. (0x00)\", \"status\": 0, \"result\": \"written\", \"phase\": \"done\", \"seconds\": 6.250, \"version\": \"1.0.0.1\", "
    }
    printf "\"phases\": [\"connecting\", \"erasing\", \"programming\", \"verifying\", \"leaving\", \"done\"], \"tags\": {\"batch\": \"B%d\", \"serial\": \"SN%08d\"}}\n", \
      int(i / 1000), i
  }
  printf "{\"schema\": 2, \"time\": \"2027-01-0"
}' >"$work/units.jsonl"
echo "log: $records records, $(($(stat -c %s "$work/units.jsonl") / 1024)) KiB"

for mode in text --json; do
  args=("$work/units.jsonl")
  [ "$mode" = --json ] && args=(--json "${args[@]}")
  /usr/bin/time -f '%e %M' -o "$work/time" "$build/bin/counterctl" summary "${args[@]}" >"$work/out"
  read -r seconds kib <"$work/time"
  echo "summary ($mode): ${seconds} s, peak $((kib / 1024)) MiB ($kib KiB)"
done
