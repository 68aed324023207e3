// Test support: a program running in the background while the test talks to it — an sshd serving
// a socket pair, an `ssh -L` holding a forward open, an ssh-agent. Standard input and output are
// given descriptors (or /dev/null); standard error goes to a file the test can read when something
// fails. The destructor ends the program (SIGTERM, then SIGKILL) and reaps it.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace talvex::testing {

struct ChildOptions {
  std::map<std::string, std::string> setEnv;  // added to (or replacing in) the inherited environment
  int stdinFd = -1;                           // -1: /dev/null
  int stdoutFd = -1;                          // -1: /dev/null
  std::string stderrPath;                     // empty: /dev/null
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no slash). The descriptors in `options` are
  // duplicated into the child; the caller keeps and closes its own.
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit; the exit status, or -1 when a signal ended it.
  int wait();
  // Sends SIGTERM and waits.
  int stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

}  // namespace talvex::testing
