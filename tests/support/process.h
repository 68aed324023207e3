// Test support: running a program to completion with its standard output and standard error
// captured separately, and temporary directories that remove themselves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvex::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> setEnv = {};   // added to (or replacing in) the inherited environment
  std::vector<std::string> unsetEnv = {};         // removed from it
  std::optional<std::string> input = {};          // written to standard input, then closed
  std::string workingDirectory = {};              // empty: inherit
};

// Runs argv[0] (looked up in PATH when it has no slash) with the arguments and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The talvex binary built alongside the tests.
std::string talvexBinary();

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

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& content, int mode = 0600);
// Permission bits of a file, or -1 when it does not exist.
int fileMode(const std::string& path);

}  // namespace talvex::testing
