#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up of counter-updater.exe under Wine: from the process's start to its first
# painted window, beside a bare Win32 dialog with the same kinds of controls. Each is
# started RUNS times, alternately, in the tests' prefix and an Xvfb display of its
# own; prints the medians and their ratio (goal: at most 1.5).
# Usage: bench/WinappStartup.sh WINDOWS_BUILD_DIR [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 WINDOWS_BUILD_DIR [RUNS]}" && pwd)
runs=${2:-9}
export WINEPREFIX=$build/tests/winapp/ui/wineprefix WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
measure() {
  "$here/tests/winapp/MakeWinePrefix.sh"
  wineserver -p5  # a running server, so neither start pays for it
  local app=() bare=()
  for _ in $(seq 1 "$runs"); do
    app+=("$(COUNTER_LINK=sim wine "$build/bin/winapp-probe.exe" startup "$(winepath -w "$build/bin/counter-updater.exe")" | tr -d '\r')")
    bare+=("$(wine "$build/bin/winapp-probe.exe" startup "$(winepath -w "$build/bin/winapp-bare-dialog.exe")" | tr -d '\r')")
  done
  median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
  local a b
  a=$(median "${app[@]}")
  b=$(median "${bare[@]}")
  echo "counter-updater.exe: median $a ms (${app[*]})"
  echo "bare dialog:         median $b ms (${bare[*]})"
  awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio %.2f (goal at most 1.50)\n", a / b }'
  wineserver -k
}
export -f measure
export here build runs
"$here/tests/winapp/WithDisplay.sh" "$(mktemp -d)" bash -c measure
