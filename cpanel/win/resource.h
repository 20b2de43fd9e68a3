// Resource and control identifiers of kvncfg.cpl (shared by kvncfg.rc and
// the pages).
#pragma once

#define IDI_APPLET 101        // applet and sheet icon
#define IDS_APPLET 101        // "name\ndescription\nhelp file\n"
#define IDS_CAPTION 102       // sheet caption
#define IDD_PORT 130
#define IDD_SECURITY 131
#define IDD_SERVICE 132
#define IDD_ABOUT 133
#define IDB_BANNER 158

// Port page
#define IDC_PORT 1009
// Permissions page
#define IDC_READONLY 1000
#define IDC_DENIED 1001
#define IDC_ADD 1022
#define IDC_UPDATE 1023
#define IDC_REMOVE 1024
#define IDC_USER 1011
#define IDC_COMPANY 1010
#define IDC_DICTIONARIES 1020
#define IDC_SETTINGS 1021
#define IDC_ENTRIES 1042
// Service page
#define IDC_INSTALL 1010
#define IDC_UNINSTALL 1011
#define IDC_STATUS 1044
// About page
#define IDC_SERVER_VERSION 1049
#define IDC_MAKER 1004
#define IDC_SUPPORT 1005

// Strings: link targets (by control identifier) and the service status texts.
#define IDS_MAKER_LINK 1004
#define IDS_SUPPORT_LINK 1005
#define IDS_INSTALLED 1010
#define IDS_UNINSTALLED 1011
#define IDS_INSTALL_FAILED 1012
#define IDS_STILL_RUNNING 1013
#define IDS_UNINSTALL_FAILED 1014
#define IDS_RUNNING 1015
