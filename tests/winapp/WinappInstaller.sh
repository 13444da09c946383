#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows installer under Wine: a silent install (/S) in English puts the two
# programs, the two libraries and the uninstaller in one folder with a Start-menu entry
# under the tool's English name, no desktop shortcut (off unless ticked) and the tool in
# the "Open with" list of the firmware extensions; the installed program starts and
# shows its window; a silent uninstall takes it all away.
# Usage: WithDisplay.sh DIR WinappInstaller.sh SETUP.EXE WINAPP-PROBE.EXE SOURCE-DIR WORK-DIR
set -euo pipefail
setup=$1 probe=$2 source=$3 work=$4
[ -f "$setup" ] || { echo "no installer (makensis missing): skipped"; exit 77; }
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
app_pid=
finish() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
}
trap finish EXIT
"$source/tests/winapp/MakeWinePrefix.sh"
fail() { echo "FAILED: $*"; exit 1; }

folder=$WINEPREFIX/drive_c/Kelvray
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kelvray Counter Updater"
rm -rf "$folder"
has_key() { wine reg query "HKLM\Software\Classes\$1" >/dev/null 2>&1; }
COUNTER_LANG=en wine "$setup" /S '/D=C:\Kelvray'
wineserver -w
for file in counter-updater.exe counterctl.exe BridgeMini.dll UARTISP.dll uninstall.exe; do
  [ -f "$folder/$file" ] || fail "$file is not installed"
done
[ -f "$menu/Banknote Counter Updater.lnk" ] || fail "no Start-menu entry under the English name"
[ ! -e "$WINEPREFIX/drive_c/users/Public/Desktop/Banknote Counter Updater.lnk" ] ||
  fail "a desktop shortcut nobody asked for"
wine reg query 'HKLM\Software\Classes\Applications\counter-updater.exe\shell\open\command' |
  grep -qF '"C:\Kelvray\counter-updater.exe" "%1"' || fail "no open command passing the file"
for ext in .hex .ihx .ihex .bin; do
  has_key "$ext\OpenWithList\counter-updater.exe" || fail "$ext: not in its Open-with list"
done
echo "installed: $(cd "$folder" && ls | tr '\n' ' ')"

COUNTER_LANG=en COUNTER_LINK=sim wine 'C:\Kelvray\counter-updater.exe' >"$work/app.out" 2>&1 &
app_pid=$!
wine "$probe" wait 120 || fail "the installed program shows no window"
[ "$(wine "$probe" title | tr -d '\r')" = "Banknote Counter Updater" ] || fail "the installed program's title"
wine "$probe" close
wait "$app_pid" || true
app_pid=

wine 'C:\Kelvray\uninstall.exe' /S
# The uninstaller runs again from a copy of itself and returns at once.
for _ in $(seq 1 1200); do
  [ ! -e "$folder/counter-updater.exe" ] && [ ! -e "$menu" ] && break
  sleep 0.05
done
[ ! -e "$folder/counter-updater.exe" ] || fail "the uninstaller left the program"
[ ! -e "$menu" ] || fail "the uninstaller left the Start-menu entry"
! has_key 'Applications\counter-updater.exe' || fail "the uninstaller left the application's key"
for ext in .hex .ihx .ihex .bin; do
  ! has_key "$ext\OpenWithList\counter-updater.exe" || fail "$ext: the uninstaller left its entry"
done
echo "all passed"
