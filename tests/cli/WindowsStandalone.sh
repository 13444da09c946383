#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The three Windows files need nothing beside them on a clean Windows: they import
# only the system's own DLLs (counterctl.exe also the two libraries), so no
# compiler runtime is left to ship, and the libraries export the vendor's
# undecorated names.
# Usage: WindowsStandalone.sh OBJDUMP COUNTERCTL.EXE BRIDGEMINI.DLL UARTISP.DLL
set -euo pipefail
objdump=$1 counterctl=$2 bridge=$3 isp=$4
system='^(KERNEL32|USER32|ADVAPI32|SHELL32|SETUPAPI|msvcrt)\.dll$'
failures=0
imports() { "$objdump" -p "$1" | awk '/DLL Name:/ {print $3}'; }
exports() { "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\]/ {print $NF}' | sed 1d; }
for file in "$counterctl" "$bridge" "$isp"; do
  while read -r dll; do
    if ! [[ $dll =~ $system ]] && ! { [ "$file" = "$counterctl" ] && [[ $dll =~ ^(BridgeMini|UARTISP)\.dll$ ]]; }; then
      echo "$(basename "$file") needs $dll"
      failures=$((failures + 1))
    fi
  done < <(imports "$file")
  echo "$(basename "$file"): $(imports "$file" | tr '\n' ' ')"
done
check_exports() {  # file, then the names it must export and nothing else
  local file=$1
  shift
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=$(exports "$file" | sort)
  if [ "$want" != "$got" ]; then
    echo "$(basename "$file") exports:"; echo "$got"
    failures=$((failures + 1))
  fi
}
check_exports "$bridge" MA101_ClearBridgeBuffer MA101_ClearDevBuffer MA101_ConnectBridge \
  MA101_DisconnectBridge MA101_GetLastErrorDetail MA101_GetStreamState MA101_ReadData MA101_SetMode
check_exports "$isp" GetChipInfo UARTISP_Cancel UARTISP_Erase UARTISP_GetLastErrorDetail UARTISP_GetLastIdentity UARTISP_GetLastLinkCause UARTISP_GetUpdateDetail \
  UARTISP_Identify \
  UARTISP_ReadFlash UARTISP_SetPhaseCallback UARTISP_Verify UpdateMCU
[ "$failures" -eq 0 ]
