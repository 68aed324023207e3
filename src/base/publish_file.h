// publishNewFile: creates a file with its complete content in one visible step, or not at all.
// The content goes to a temporary file beside the target, which is then hard-linked to the target
// name; link(2) refuses an existing name, so of two processes publishing the same path exactly one
// wins and the other gets an error carrying EEXIST, and no reader ever sees a half-written file.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace talvex::base {

Result<void> publishNewFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace talvex::base
