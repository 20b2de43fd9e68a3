// Whether the sheet shows the NT Service page: a system of the NT family
// below major version 6.
#pragma once

namespace kvw {

bool ntFamilyBelowVersion6();
// Tests: answer as if the system's major version were `major` on the NT
// platform (0: ask the system again).
void setWindowsMajorForTesting(int major);

}  // namespace kvw
