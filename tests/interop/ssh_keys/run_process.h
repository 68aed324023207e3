// The key interop tests' names for the shared test support: running ssh-keygen with its output
// captured, temporary directories, whole-file reads and writes.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace talvex::ssh::interop {

using testing::ProcessResult;
using testing::TempDir;

inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "") {
  return testing::runProcess(argv, {.input = input});
}
inline std::string readFile(const std::string& path) { return testing::readWholeFile(path); }
inline void writeFile(const std::string& path, const std::string& content, int mode = 0600) {
  testing::writeWholeFile(path, content, mode);
}

}  // namespace talvex::ssh::interop
