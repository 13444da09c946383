#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Wine prefix named by WINEPREFIX once, for the desktop program's tests.
set -euo pipefail
if [ ! -f "$WINEPREFIX/.counter-ready" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.counter-ready"
fi
