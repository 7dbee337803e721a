// The identity of this build, for the usage banner.
#pragma once

namespace grenlow {

extern const char* const kBuildVersion;
extern const char* const kBuildRevision;

}  // namespace grenlow
