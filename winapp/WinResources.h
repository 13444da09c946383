/* SPDX-License-Identifier: MIT */
/* The numbers of the desktop program's resources and controls, shared by the
   resource script and the code, so neither states an id the other lacks. Plain
   defines: the resource compiler reads this file too. */
#pragma once

#define IDD_ABOUT 100
#define IDS_ABOUT_ENTRY 101
#define IDD_MAIN 102
#define IDD_PORT 103
#define IDI_APPLICATION_ICON 128
#define IDB_BANNER 129
#define IDD_ONLINE_PAGE 130
#define IDD_DOWNLOAD_PAGE 131
/* The glyph pictures: glyph k is bitmap 164 + k, up to 184 (the blank). */
#define IDB_FIRST_GLYPH 164
#define IDB_LAST_GLYPH 184
#define IDC_TAB_CONTROL 1000

#define IDC_LOAD_FILE 1001
#define IDC_UPDATE_CHIP 1002
#define IDC_DUMP 1005
#define IDC_MODEL_LABEL 1016
#define IDC_VERSION_LABEL 1017
#define IDC_CHECKSUM_LABEL 1018
#define IDC_PROGRESS 1025
#define IDC_CHECKSUM_VALUE 1026
#define IDC_MODEL_VALUE 1027
#define IDC_VERSION_VALUE 1028

#define IDC_START_ONLINE 1008
#define IDC_EXIT_ONLINE 1009
#define IDC_NOTE_COUNT_LABEL 1010
#define IDC_NOTE_COUNT_UNIT 1011
#define IDC_DENOMINATION_LABEL 1012
#define IDC_DENOMINATION_UNIT 1013
#define IDC_TOTAL_AMOUNT_LABEL 1014
#define IDC_TOTAL_AMOUNT_UNIT 1015
#define IDC_PRESET_UNIT 1024

/* The About entry of the system menu, and the update log's beside it (the low four
   bits of a system command are the system's own). */
#define IDM_ABOUT 16
#define IDM_UPDATE_LOG 48
#define IDM_PORT 64

/* The Port dialog's controls. */
#define IDC_PORT_LIST 1100
#define IDC_PORT_REFRESH 1101
#define IDC_PORT_LAST_USED 1102
#define IDC_PORT_NOTE 1103
