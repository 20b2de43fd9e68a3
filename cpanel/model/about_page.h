// The About page: the applet's version, the server's version read from the
// program InstallPath names, and the maker's links.
#pragma once

#include <string>

namespace kvc {

constexpr const char* kAboutPageTitle = "&About";
constexpr const char* kAppletVersionLabel = "Korvane ODBC Applet v.";
constexpr const char* kAppletVersion = " 3.33.1000";
constexpr const char* kServerVersionLabel = "Korvane ODBC Server v.";
constexpr const char* kMakerName = "Ostrel Ltd.";     // control 1004
constexpr const char* kSupportAddress = "support@ostrel.example";  // control 1005

// Link targets (string resources 1004 and 1005; settings of this build).
constexpr const char* kMakerWebAddress = "https://www.ostrel.example/";
constexpr const char* kSupportMailLink = "mailto:support@ostrel.example";

// Link colours (red, green, blue): not yet followed, followed.
constexpr unsigned kLinkColour[3] = {0, 0, 255};
constexpr unsigned kFollowedLinkColour[3] = {128, 0, 128};

struct AboutFacts {
  std::string serverPath;     // InstallPath ("" when missing)
  std::string serverVersion;  // the program's file version ("" on any failure)
};

// Reads InstallPath and the file version of that program
// (platform/file_version.h). Any failure leaves the text empty.
AboutFacts readAboutFacts();

}  // namespace kvc
