#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# counterctl.exe under Wine prints what the Linux counterctl prints, byte for byte,
# with the same exit status: inspect and dump of every sample and fixture (good,
# cut and broken ones), and decode of the display sample.
# Usage: WindowsSameOutput.sh WINE-RUN COUNTERCTL.EXE LINUX-COUNTERCTL SOURCE-DIR WORK-DIR
set -euo pipefail
wine_run=$1 windows=$2 linux=$3 source=$4 work=$5
rm -rf "$work" && mkdir -p "$work"
failures=0
compared=0
check() {  # folder, then counterctl's arguments
  local folder=$1
  shift
  local status_linux=0 status_windows=0
  (cd "$folder" && "$linux" "$@" >"$work/linux.out" 2>"$work/linux.err") || status_linux=$?
  (cd "$folder" && "$wine_run" "$windows" "$@" >"$work/windows.out" 2>"$work/windows.err") ||
    status_windows=$?
  compared=$((compared + 1))
  if [ "$status_linux" != "$status_windows" ] || ! cmp -s "$work/linux.out" "$work/windows.out" ||
     ! cmp -s "$work/linux.err" "$work/windows.err"; then
    failures=$((failures + 1))
    echo "DIFFERENT: counterctl $* in $folder (exit $status_linux on Linux, $status_windows on Windows)"
    diff <(od -An -c "$work/linux.out") <(od -An -c "$work/windows.out") | head -n 10 || true
    diff "$work/linux.err" "$work/windows.err" | head -n 10 || true
  fi
}
for folder in "$source/res/samples" "$source/tests/download/fixtures"; do
  for file in "$folder"/*.hex "$folder"/*.bin; do
    [ -f "$file" ] || continue
    name=$(basename "$file")
    check "$folder" inspect "$name"
    check "$folder" dump "$name"
    check "$folder" inspect --capacity 16 "$name"
  done
done
check "$source/res/samples" decode display.bin
check "$source/res/samples" inspect no-such-file.hex
echo "$compared runs compared, $failures different"
[ "$failures" -eq 0 ]
