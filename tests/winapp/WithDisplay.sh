#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with an X display of its own: an Xvfb server (no window manager)
# that picks a free display number, ended when the command ends. Exits 77 (skipped)
# without Xvfb.
# Usage: WithDisplay.sh WORK-DIR COMMAND [ARGS...]
set -euo pipefail
work=$1
shift
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }
mkdir -p "$work"
rm -f "$work/display"
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 5>&-
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 400); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || { echo "Xvfb gave no display"; cat "$work/xvfb.log"; exit 1; }
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY
unset WAYLAND_DISPLAY
status=0
"$@" || status=$?
exit "$status"
