// The file side of revoking a machine: which lines of authorized_clients go, and how the file is
// replaced so that readers (every authentication reads it) see the old or the new content, never a
// mix, and a crash right after a revocation cannot bring the machine's key back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvex::server {

// `content` without the key lines whose comment is exactly `name`, however many; every other line
// (blank, "#", unparseable) is kept byte for byte, and line feeds at the very start are dropped.
// Nothing when no line carries the name.
std::optional<std::string> withoutMachine(std::string_view content, std::string_view name);

// Writes `data` to `path` + ".tmp" (mode 0600, also when a stale one was left behind), syncs it and
// renames it over `path`. A failed rename leaves the temporary file; the next rewrite reuses it.
base::Result<void> replaceKeyFile(const std::string& path, std::string_view data);

// Syncs the directory holding `path`, so that a rename in it survives a crash.
base::Result<void> syncDirectoryOf(const std::string& path);

}  // namespace talvex::server
