/*
 * Decides whether the system is NT-platform Windows below major version 6. A positive test
 * override answers at once; otherwise GetVersionExA is asked, with the registry as an extra source
 * when the extended structure is rejected.
 */
#include "cpanel/win/nt_family.h"

#include <windows.h>

#include <string>

#include "platform/registry.h"
#include "platform/text_case.h"

namespace kvw {

namespace {
int gMajorForTesting = 0;
}

void setWindowsMajorForTesting(int major) { gMajorForTesting = major; }

bool ntFamilyBelowVersion6() {
  if (gMajorForTesting > 0) return gMajorForTesting < 6;
  OSVERSIONINFOEXA extended{};
  extended.dwOSVersionInfoSize = sizeof extended;
  bool haveExtended = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&extended)) != FALSE;
  OSVERSIONINFOA basic{};
  if (haveExtended) {
    basic.dwPlatformId = extended.dwPlatformId;
    basic.dwMajorVersion = extended.dwMajorVersion;
  } else {
    // Second try with the smaller structure, for systems that reject the extended one; if this
    // fails too, the answer is false.
    basic.dwOSVersionInfoSize = sizeof basic;
    if (!GetVersionExA(&basic)) return false;
  }
  if (basic.dwPlatformId != VER_PLATFORM_WIN32_NT) return false;
  if (haveExtended) return basic.dwMajorVersion < 6;
  std::string product;
  if (kvp::regReadString("SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", product) ==
      kvp::RegError::None) {
    // Either product type settles the answer without looking at the major version.
    if (kvp::sameTextIgnoringCase(product, "SERVERNT") || kvp::sameTextIgnoringCase(product, "WINNT")) return true;
  }
  return basic.dwMajorVersion < 6;
}

}  // namespace kvw
