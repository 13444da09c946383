#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Wine prefix named by WINEPREFIX once, for the desktop program's tests and
# screenshots: Debian's Noto Sans CJK (fonts-noto-cjk) goes into the prefix's Fonts
# folder and is linked behind the dialog faces, so the Chinese texts render as text
# beside Wine's own Tahoma, whose metrics keep the Latin text as it was.
set -euo pipefail
font=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
if [ ! -f "$WINEPREFIX/.counter-ready" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  if [ -f "$font" ]; then
    ln -sf "$font" "$WINEPREFIX/drive_c/windows/Fonts/$(basename "$font")"
    for face in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" "PMingLiU" "新細明體"; do
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
        /v "$face" /t REG_MULTI_SZ /d "$(basename "$font"),Noto Sans CJK SC" /f >/dev/null 2>&1
    done
    wineserver -w
  fi
  touch "$WINEPREFIX/.counter-ready"
fi
