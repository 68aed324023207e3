// Test helper for the key interop tests: running a program (ssh-keygen) to completion with its
// output captured, and a temporary directory that removes itself.
#pragma once

#include <string>
#include <vector>

namespace talvex::ssh::interop {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the program could not run or was killed
  std::string out;
  std::string err;
};

// Runs argv (argv[0] looked up in PATH) with `input` on its standard input and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "");

// Whether `program` can be found in PATH.
bool haveProgram(const std::string& program);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// Creates or replaces `path` with mode `mode`.
void writeFile(const std::string& path, const std::string& content, int mode = 0600);

}  // namespace talvex::ssh::interop
