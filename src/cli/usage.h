// The program's usage text and version.
#pragma once

#include <string>

namespace talvex::cli {

inline constexpr const char* kVersion = TALVEX_VERSION;

// The usage text with the version filled in.
std::string usageText();

}  // namespace talvex::cli
