// The About page's facts.
#include "cpanel/model/about_page.h"

#include "cpanel/model/applet_start.h"
#include "platform/file_version.h"
#include "platform/registry.h"

namespace kvc {

AboutFacts readAboutFacts() {
  AboutFacts facts;
  std::string path;
  // A path longer than 260 bytes is treated like a missing one: both texts stay empty.
  if (kvp::regReadString(serverKeyPath(), "InstallPath", path) != kvp::RegError::None || path.size() > 260) {
    return facts;
  }
  // Set before the version is read, so the path is still shown when the version cannot be found.
  facts.serverPath = path;
  facts.serverVersion = kvp::fileVersionText(path);
  return facts;
}

}  // namespace kvc
