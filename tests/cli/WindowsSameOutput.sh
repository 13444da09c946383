#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# counterctl.exe under Wine prints what the Linux counterctl prints, byte for byte,
# with the same exit status: inspect and dump of every sample and fixture (good,
# cut and broken ones), decode of the display sample, a shift's log summed up, and a
# file whose name only UTF-16 holds; on Windows '\' separates the folders of a path as '/' does.
# Usage: WindowsSameOutput.sh WINE-RUN COUNTERCTL.EXE LINUX-COUNTERCTL SOURCE-DIR WORK-DIR
set -euo pipefail
# Wine turns the arguments into UTF-16 by the locale's character set.
export LC_ALL=C.UTF-8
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
mkdir -p "$work/files/版本"
cp "$source/res/samples/A6_V12.hex" "$work/files/版本/型号_V1.hex"
check "$work/files" inspect "版本/型号_V1.hex"
check "$work/files" dump "版本/型号_V1.hex"
# A shift's log: records of two layouts, a failed unit, a tag, a garbage line and a
# cut last line.
cat >"$work/files/shift.jsonl" <<'EOF'
{"schema": 3, "time": "2027-01-05T08:00:00.000Z", "host": "bench", "port": "COM7", "resolved": "COM7", "command": "flash", "attempt": 1, "chip": {"name": "MG82FE216"}, "image": {"path": "A6_V12.hex", "absolute": "C:\\fw\\A6_V12.hex", "sha256": "ab"}, "status": 0, "result": "written", "tags": {"lot": "7"}}
{"schema": 3, "time": "2027-01-05T08:01:00.000Z", "host": "bench", "port": "COM8", "command": "flash", "image": {"path": "A6_V12.hex", "sha256": "ab"}, "status": 5, "result": "failed", "message": "verify failed (0xE8)", "where": "failed while verifying", "tags": {"lot": "7"}}
{"time": "2027-01-05T07:59:00.000Z", "port": "COM7", "command": "verify", "status": 0, "result": "same"}
not a record
{"schema": 3, "time": "2027-01-05T08:02:00.000Z", "port": "CO
EOF
check "$work/files" summary shift.jsonl
check "$work/files" summary --json shift.jsonl
(cd "$work/files" && "$wine_run" "$windows" inspect '版本\型号_V1.hex' >"$work/backslash.out" 2>&1) || true
(cd "$work/files" && "$linux" inspect "版本/型号_V1.hex" >"$work/slash.out" 2>&1) || true
compared=$((compared + 1))
if ! cmp -s "$work/backslash.out" "$work/slash.out"; then
  failures=$((failures + 1))
  echo "DIFFERENT: inspect with '\\' as the separator on Windows"
  cat "$work/backslash.out"
fi
echo "$compared runs compared, $failures different"
[ "$failures" -eq 0 ]
