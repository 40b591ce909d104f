// The server's version: the help text, --version, the statistics and the package take it
// from here (CMakeLists.txt reads the line below).
#pragma once

#define BRINDLEAF_VERSION "1.06"

constexpr const char* kVersion = BRINDLEAF_VERSION;
