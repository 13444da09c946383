#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# counter-updater.exe as a user meets it, under Wine in an Xvfb display of its own
# (WithDisplay.sh; no window manager) and its own prefix: winapp-probe.exe, under the
# same Wine, finds the window, reads its title and every control's rectangle through
# the Windows API, clicks, switches tabs, opens the About box through the system
# menu, and compares every digit cell on the screen with the glyph picture its
# register selects. Message boxes are read through COUNTER_MESSAGE_LOG, field by
# field, questions answered through COUNTER_MESSAGE_ANSWER, the open-file dialog
# through COUNTER_OPEN_FILE. Every wait is on a condition, with a generous bound.
# The last part runs both pages over COM7, which Wine maps to the pseudo-terminal of
# the build machine's counter-sim.
# Usage: WithDisplay.sh DIR WinappUi.sh COUNTER-UPDATER.EXE WINAPP-PROBE.EXE SOURCE-DIR WORK-DIR COUNTER-SIM
set -euo pipefail
app=$1 probe=$2 source=$3 work=$4 sim=${5:-}
rm -rf "$work/run" && mkdir -p "$work/run"
run=$work/run
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'

app_pid=
sim_pid=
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
  wineserver -k 2>/dev/null || true
}
trap finish EXIT
"$source/tests/winapp/MakeWinePrefix.sh"

fail() { echo "FAILED: $*"; exit 1; }
probe() { wine "$probe" "$@"; }

# Starts the program with the given environment (and, after --, arguments) and waits
# for its window.
start_app() {
  local environment=() arguments=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do environment+=("$1"); shift; done
  [ $# -gt 0 ] && shift && arguments=("$@")
  rm -f "$run/messages.log"
  env COUNTER_MESSAGE_LOG="$(winepath -w "$run/messages.log")" "${environment[@]}" \
    wine "$app" "${arguments[@]}" >"$run/app.out" 2>&1 &
  app_pid=$!
  probe wait 120 || fail "no main window"
}
# Closes the window and waits for the process to end: no loop runs after the dialog.
# Every line the message log got has its four fields, none run into another.
close_app() {
  probe close
  for _ in $(seq 1 1200); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
      wait "$app_pid" || true
      app_pid=
      [ ! -e "$run/messages.log" ] || awk -F'\t' 'NF != 4 { exit 1 }' "$run/messages.log" ||
        { cat "$run/messages.log"; fail "a line of the message log without its four fields"; }
      return 0
    fi
    sleep 0.05
  done
  fail "the program did not end when its window closed"
}
# Field FIELD (1 caption, 2 kind, 3 text, 4 detail) of line LINE of the message log, as
# the box would have shown it: \\, \r, \n and \t undone, nothing else touched.
message_field() {
  awk -F'\t' -v line="$1" -v field="$2" 'NR == line {
    text = $field; out = ""; n = length(text)
    for (i = 1; i <= n; i++) {
      c = substr(text, i, 1)
      if (c == "\\" && i < n) {
        c = substr(text, ++i, 1)
        c = c == "r" ? "\r" : c == "n" ? "\n" : c == "t" ? "\t" : c
      }
      out = out c
    }
    printf "%s", out
  }' "$run/messages.log"
}
expect_field() {
  [ "$(message_field "$1" "$2")" = "$3" ] ||
    { cat "$run/messages.log"; fail "field $2 of message $1 is '$(message_field "$1" "$2")', not '$3'"; }
}
wait_for_message() {
  for _ in $(seq 1 1200); do
    grep -qF -- "$1" "$run/messages.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "messages:"; cat "$run/messages.log" 2>/dev/null || true
  return 1
}
wait_for_text() {
  for _ in $(seq 1 600); do
    [ "$(probe text "$1" | tr -d '\r')" = "$2" ] && return 0
    sleep 0.05
  done
  fail "control $1 shows '$(probe text "$1" | tr -d '\r')', not '$2'"
}
stored() { iconv -f UTF-16LE -t UTF-8 "$source/res/texts/$1.scstring" | tr -d '\0'; }
expect_enabled() {
  [ "$(probe enabled "$1" | tr -d '\r')" = "$2" ] || fail "control $1 is not $2"
}
expect_tab() {
  [ "$(probe tab | tr -d '\r')" = "$1" ] || fail "the tab control selects $(probe tab), not $1"
}

# Blank cells, and the last frames of the display sample: a
# denomination of 100, 20 notes, 2000 in all, a preset of 100.
blank=000000,00000000,000000000000,000000
sample=06AFAF,00006DAF,0000B6F5F5F5,06AFAF

echo "== Chinese, over a replayed display stream"
start_app COUNTER_LANG=zh COUNTER_LINK="replay:$(winepath -w "$source/res/samples/display.bin")"
[ "$(probe title | tr -d '\r')" = "$(stored 133)" ] || fail "title '$(probe title)'"
probe layout
probe centred
expect_tab 0
probe cells "$blank" 30
[ "$(probe text 1012 | tr -d '\r')" = "$(stored 139)" ] || fail "the denomination label lost its spaces"
expect_enabled 1008 enabled
expect_enabled 1009 disabled
probe click 1008
probe cells "$sample" 60
# What a screen reader reads: each field's caption and reading.
wait_for_text 2001 "面额 100"
wait_for_text 2002 "点钞张数 20"
wait_for_text 2003 "合计金额累计 2000"
wait_for_text 2004 "预置张数 100"
expect_enabled 1008 disabled
expect_enabled 1009 enabled
probe click 1009
probe cells "$blank" 60
wait_for_text 2002 "点钞张数"
expect_enabled 1008 enabled
probe about 60 | tee "$run/about.out"
grep -qF '關於 Kelvray' "$run/about.out" || fail "the About box's title"
probe visible online
probe next-tab
probe visible download
expect_tab 1
close_app

echo "== English, over the simulated counter"
start_app COUNTER_LANG=en COUNTER_LINK=sim
[ "$(probe title | tr -d '\r')" = "Banknote Counter Updater" ] || fail "English title '$(probe title)'"
# The units, "pcs" with its descender among them, measured with their own font.
probe fits 1011 1013 1015 1024
probe cells "$blank" 30
probe click 1008
probe live 120
wait_for_text 2001 "denomination 100"
probe click 1009
probe cells "$blank" 60
close_app

echo "== Chinese, a start and a load that fail"
# A path with spaces, whose backslashes stand before r, w and e.
mkdir -p "$run/with spaces"
: >"$run/with spaces/empty.bin"
empty=$(winepath -w "$run/with spaces/empty.bin")
start_app COUNTER_LANG=zh COUNTER_LINK=serial:COM42 COUNTER_OPEN_FILE="$empty"
probe click 1008
wait_for_message "$(stored 134)	error	$(stored 162)	" || fail "no start failure box"
expect_field 1 1 "$(stored 134)"
expect_field 1 3 "$(stored 162)"
expect_enabled 1008 enabled
probe next-tab
probe visible download
probe click 1001
wait_for_message "$(stored 133)	error	" || fail "no load failure box"
expect_field 2 1 "$(stored 133)"
expect_field 2 2 error
expect_field 2 3 "$(printf '%s\n%s%s\n%s' '载入文件失败 !' '文件：' "$empty" '文件为空 !')"
expect_field 2 4 ""
expect_enabled 1002 disabled
close_app

echo "== Chinese, an update over the simulated counter"
head -c 6144 /dev/urandom >"$run/A6_V12.bin"
sum=$(od -An -v -tu1 "$run/A6_V12.bin" | tr -s ' ' '\n' | awk 'NF { s += $1 } END { printf "%04X", s % 65536 }')
start_app COUNTER_LANG=zh COUNTER_LINK=sim COUNTER_SIM_FLASH="$run/flash.bin" \
  COUNTER_OPEN_FILE="$(winepath -w "$run/A6_V12.bin")"
probe next-tab
probe visible download
probe click 1001
wait_for_text 1026 "$sum"
wait_for_text 1027 A6
wait_for_text 1028 V12
expect_enabled 1002 enabled
[ "$(probe progress | tr -d '\r')" = "0 0 100" ] || fail "the progress bar before the update: $(probe progress)"
appdata=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')")
records="$appdata/counter-updater/updates.jsonl"
rm -f "$records"
probe click 1002
wait_for_message "$(stored 133)	information	$(stored 159)	" || fail "no success box"
# The bar goes back to 0 after every update.
[ "$(probe progress | tr -d '\r')" = "0 0 100" ] || fail "the progress bar after the update: $(probe progress)"
# The update's record, counterctl's flash record, in the user's log, and no box
# beside the success box.
for _ in $(seq 1 200); do [ -s "$records" ] && break; sleep 0.05; done
tail -n 1 "$records" | grep -qF '"command": "flash"' || fail "no record of the update in $records"
tail -n 1 "$records" | grep -qF '"result": "written"' || fail "the update's record: $(tail -n 1 "$records")"
[ "$(wc -l <"$run/messages.log")" -eq 1 ] || { cat "$run/messages.log"; fail "a box beside the success box"; }
cmp -n 6144 "$run/A6_V12.bin" "$run/flash.bin" || fail "the flash does not hold the image"
close_app

echo "== Chinese, a cut image: a warning, the whole dump, and an update that asks first"
# 3616 bytes more than the chip's 16 KiB.
head -c 20000 /dev/urandom >"$run/A6_V13.bin"
cut_sum=$(head -c 16384 "$run/A6_V13.bin" | od -An -v -tu1 | tr -s ' ' '\n' |
  awk 'NF { s += $1 } END { printf "%04X", s % 65536 }')
last_row="0x3FF0$(od -An -v -tx1 -j 16368 -N 16 "$run/A6_V13.bin" | tr -d '\n' | tr a-f A-F)"
warning="$(stored 133)	warning	已截去 3616 字节	"
question="$(stored 133)	question	"'文件超出芯片容量，已截去 3616 字节 !\n仍要更新目标芯片吗 ?'"	"
start_app COUNTER_LANG=zh COUNTER_LINK=sim COUNTER_SIM_FLASH="$run/cut-flash.bin" \
  COUNTER_MESSAGE_ANSWER=no COUNTER_OPEN_FILE="$(winepath -w "$run/A6_V13.bin")"
probe next-tab
probe visible download
probe click 1001
wait_for_text 1026 "$cut_sum"
wait_for_message "$warning" || fail "no warning of the cut"
# The dump holds every row, up to the chip's last 16 bytes.
probe text 1005 | tr -d '\r' >"$run/dump.txt"
[ "$(grep -c '^0x' "$run/dump.txt")" = 1024 ] || fail "the dump has $(grep -c '^0x' "$run/dump.txt") rows, not 1024"
case "$(tail -n 1 "$run/dump.txt")" in
  "$last_row "*) ;;
  *) fail "the dump's last row is '$(tail -n 1 "$run/dump.txt")', not '$last_row ...'" ;;
esac
probe click 1002
wait_for_message "$question" || fail "no question before the update of a cut image"
close_app
# No: the chip was never touched, and no result followed the question.
[ ! -e "$run/cut-flash.bin" ] || fail "No wrote the chip"
[ "$(wc -l <"$run/messages.log")" = 2 ] || { cat "$run/messages.log"; fail "boxes after No"; }
# Yes, the file named on the command line: the window opens on the download tab.
start_app COUNTER_LANG=zh COUNTER_LINK=sim COUNTER_SIM_FLASH="$run/cut-flash.bin" \
  COUNTER_MESSAGE_ANSWER=yes -- "$(winepath -w "$run/A6_V13.bin")"
probe visible download
expect_tab 1
wait_for_text 1026 "$cut_sum"
wait_for_message "$warning" || fail "no warning of the cut"
probe click 1002
wait_for_message "$question" || fail "no question before the update of a cut image"
wait_for_message "$(stored 133)	information	$(stored 159)	" || fail "no success box after Yes"
close_app
cmp -n 16384 "$run/A6_V13.bin" "$run/cut-flash.bin" || fail "the flash does not hold the cut image"

# Starts counter-sim with the given options and maps COM7 to its terminal; the
# registry takes effect with a new wineserver.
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
  [ -n "$pty" ] || { cat "$run/sim.err"; fail "counter-sim printed no terminal"; }
  wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /t REG_SZ /d "$pty" /f >/dev/null 2>&1
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

if [ -n "$sim" ]; then
  echo "== Chinese, the online page over COM7"
  start_sim --scenario fixed --fixed 100:25:2500:100
  start_app COUNTER_LANG=zh COUNTER_LINK=serial:COM7
  probe click 1008
  probe cells 06AFAF,00006DCB,0000B6D3F5F5,06AFAF 60
  # Closed while the reader runs: the reader ends and the link closes, within bounds.
  close_app

  echo "== Chinese, an update over COM7"
  start_sim --speed 50 --flash "$run/com-flash.bin"
  # The file named on the command line: the window opens on the download page with it.
  start_app COUNTER_LANG=zh COUNTER_LINK=serial:COM7 -- "$(winepath -w "$run/A6_V12.bin")"
  probe visible download
  expect_tab 1
  wait_for_text 1026 "$sum"
  probe click 1002
  wait_for_message "$(stored 133)	information	$(stored 159)	" || fail "no success box over COM7"
  close_app
  stop_sim
  cmp -n 6144 "$run/A6_V12.bin" "$run/com-flash.bin" || fail "the flash does not hold the image"
fi
echo "all passed"
