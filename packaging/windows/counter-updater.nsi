; SPDX-License-Identifier: MIT
; The Windows installer: counter-updater.exe, counterctl.exe and the two libraries in
; one folder, a Start-menu entry for the tool and for its uninstaller, an optional
; desktop shortcut, the tool in Explorer's "Open with" list of firmware files, and the
; entry of the system's list of installed programs. It speaks Simplified Chinese, or
; English when Windows' display language is English, as the tool itself does.
; Installs and uninstalls silently with /S.
; makensis -INPUTCHARSET UTF8 -DBIN=FOLDER -DOUTFILE=FILE -DVERSION=1.0.0.1 -DLICENSE=FILE \
;   counter-updater.nsi
; LICENSE is the project's licence with CRLF line ends, as the licence page shows it.
Unicode true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh

!define PRODUCT "Kelvray Counter Updater"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KelvrayCounterUpdater"
!define EXE "counter-updater.exe"
; The tool's own names, the title of its window in either language (texts/).
!define NAME_ZH "智能点验钞机升级程序"
!define NAME_EN "Banknote Counter Updater"
!define UNINSTALL_ZH "卸载${NAME_ZH}"
!define UNINSTALL_EN "Uninstall ${NAME_EN}"
; The install is per machine, so the file types are registered for every user.
!define CLASSES "Software\Classes"
!define APP_KEY "${CLASSES}\Applications\${EXE}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "Kelvray Application"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (c) 2026 Kelvray, MIT"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "$(RunTool)"

!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one NSIS falls back on; the choice below makes it explicit.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

LangString ToolName ${LANG_SIMPCHINESE} "${NAME_ZH}"
LangString ToolName ${LANG_ENGLISH} "${NAME_EN}"
LangString UninstallName ${LANG_SIMPCHINESE} "${UNINSTALL_ZH}"
LangString UninstallName ${LANG_ENGLISH} "${UNINSTALL_EN}"
LangString RunTool ${LANG_SIMPCHINESE} "运行${NAME_ZH}"
LangString RunTool ${LANG_ENGLISH} "Start ${NAME_EN}"
LangString SectionProgram ${LANG_SIMPCHINESE} "程序"
LangString SectionProgram ${LANG_ENGLISH} "Program"
LangString SectionDesktop ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString SectionDesktop ${LANG_ENGLISH} "Desktop shortcut"
LangString DescribeProgram ${LANG_SIMPCHINESE} "${NAME_ZH}、counterctl 和两个库，开始菜单项，以及 .hex、.ihx、.ihex 和 .bin 文件的“打开方式”。"
LangString DescribeProgram ${LANG_ENGLISH} "${NAME_EN}, counterctl and the two libraries, the Start-menu entries and the $\"Open with$\" entry of .hex, .ihx, .ihex and .bin files."
LangString DescribeDesktop ${LANG_SIMPCHINESE} "在所有用户的桌面上放一个${NAME_ZH}的快捷方式。"
LangString DescribeDesktop ${LANG_ENGLISH} "A shortcut to ${NAME_EN} on every user's desktop."

; Chinese, or English when Windows' display language is English, the tool's own rule,
; without a question: a technician gets the language their Windows speaks, and a silent
; install has no one to ask. COUNTER_LANG beginning en or zh chooses, as for the tool.
!macro ChooseLanguage
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  IntOp $0 $0 & 0x3FF
  ${If} $0 = 0x09
    StrCpy $LANGUAGE ${LANG_ENGLISH}
  ${Else}
    StrCpy $LANGUAGE ${LANG_SIMPCHINESE}
  ${EndIf}
  ReadEnvStr $0 COUNTER_LANG
  StrCpy $0 $0 2
  ${If} $0 S== "en"
    StrCpy $LANGUAGE ${LANG_ENGLISH}
  ${ElseIf} $0 S== "zh"
    StrCpy $LANGUAGE ${LANG_SIMPCHINESE}
  ${EndIf}
!macroend

; Explorer's "Open with" for one firmware extension, beside whatever opens it by
; default, which stays as it is.
!macro AddOpenWith EXT
  WriteRegStr HKLM "${APP_KEY}\SupportedTypes" "${EXT}" ""
  WriteRegStr HKLM "${CLASSES}\${EXT}\OpenWithList\${EXE}" "" ""
!macroend

; Takes away only the tool's entry, and the keys it made if nothing else is in them.
!macro RemoveOpenWith EXT
  DeleteRegKey HKLM "${CLASSES}\${EXT}\OpenWithList\${EXE}"
  DeleteRegKey /ifnosubkeys /ifnovalues HKLM "${CLASSES}\${EXT}\OpenWithList"
  DeleteRegKey /ifnosubkeys /ifnovalues HKLM "${CLASSES}\${EXT}"
!macroend

; The names of the first installer's Start-menu entries, before they spoke the
; user's language: an install over it would leave them beside the new ones.
!macro RemoveOldShortcuts
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
!macroend

Function .onInit
  !insertmacro ChooseLanguage
FunctionEnd

Function un.onInit
  !insertmacro ChooseLanguage
FunctionEnd

Section "$(SectionProgram)" SecProgram
  SectionIn RO
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BIN}/${EXE}"
  File "${BIN}/counterctl.exe"
  File "${BIN}/BridgeMini.dll"
  File "${BIN}/UARTISP.dll"
  File /oname=LICENSE.txt "${LICENSE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  !insertmacro RemoveOldShortcuts
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(ToolName).lnk" "$INSTDIR\${EXE}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(UninstallName).lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${APP_KEY}" "FriendlyAppName" "$(ToolName)"
  WriteRegStr HKLM "${APP_KEY}\DefaultIcon" "" "$INSTDIR\${EXE},0"
  WriteRegStr HKLM "${APP_KEY}\shell\open\command" "" '"$INSTDIR\${EXE}" "%1"'
  !insertmacro AddOpenWith ".hex"
  !insertmacro AddOpenWith ".ihx"
  !insertmacro AddOpenWith ".ihex"
  !insertmacro AddOpenWith ".bin"
  ; SHCNE_ASSOCCHANGED: Explorer reads the "Open with" lists again.
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kelvray"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Off unless ticked: the install is per machine, so the shortcut would land on every
; user's desktop, and the Start menu has the tool already.
Section /o "$(SectionDesktop)" SecDesktop
  SetShellVarContext all
  CreateShortcut "$DESKTOP\$(ToolName).lnk" "$INSTDIR\${EXE}"
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "$(DescribeProgram)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "$(DescribeDesktop)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; The "Open with" entries go first, so Explorer never offers a program that is gone.
; The shortcuts are named in the language of the install, which may not be the
; uninstaller's: both names go.
Section "Uninstall"
  SetShellVarContext all
  !insertmacro RemoveOpenWith ".hex"
  !insertmacro RemoveOpenWith ".ihx"
  !insertmacro RemoveOpenWith ".ihex"
  !insertmacro RemoveOpenWith ".bin"
  DeleteRegKey HKLM "${APP_KEY}"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'

  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\counterctl.exe"
  Delete "$INSTDIR\BridgeMini.dll"
  Delete "$INSTDIR\UARTISP.dll"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}\${NAME_ZH}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\${NAME_EN}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\${UNINSTALL_ZH}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\${UNINSTALL_EN}.lnk"
  !insertmacro RemoveOldShortcuts
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$DESKTOP\${NAME_ZH}.lnk"
  Delete "$DESKTOP\${NAME_EN}.lnk"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
