// Background child processes for tests.
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, read by environmentWith to build the child's.
extern char** environ;

namespace talvex::testing {

namespace {

// Parses each inherited "NAME=value" at its first '=', drops entries without one, then lets setEnv
// override. Because a map collects them, each name appears once and the result is sorted by name:
// inherited PATH=/bin plus setEnv {PATH: /opt/bin} gives "PATH=/opt/bin".
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& setEnv) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : setEnv) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

// Every string the child needs is built first, because the char* arrays point into envStrings and
// args, which stay alive until after the child has called exec.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  std::vector<std::string> envStrings = environmentWith(options.setEnv);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  // Everything the child needs is prepared before fork: the child only duplicates and execs.
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // With no stderrPath, errFd is the /dev/null descriptor itself; this is why the parent later
  // closes errFd only when it differs from devNull. O_APPEND lets several children add to one log
  // file.
  int errFd = options.stderrPath.empty() ? devNull
                                         : ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Thrown before fork, so no child exists when this fails.
  if (devNull < 0 || errFd < 0) throw std::runtime_error("opening the child's files failed");
  // A negative descriptor in the options means /dev/null; the caller's own descriptors are only
  // duplicated, never closed here.
  int in = options.stdinFd >= 0 ? options.stdinFd : devNull;
  int out = options.stdoutFd >= 0 ? options.stdoutFd : devNull;

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies; the same descriptor twice is fine.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(errFd, 2) < 0) _exit(126);
    if (in == 0 || out == 1) {
      // dup2 onto itself keeps the flag: clear it explicitly.
      ::fcntl(0, F_SETFD, 0);
      ::fcntl(1, F_SETFD, 0);
    }
    ::signal(SIGPIPE, SIG_DFL);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent closes only the files it opened itself; stdinFd and stdoutFd stay with the caller.
  if (errFd != devNull) ::close(errFd);
  ::close(devNull);
}

// Without an earlier wait(), the child gets SIGTERM and is polled every 20 ms up to 50 times,
// about one second, before SIGKILL and a blocking wait. A child that never started, or was already
// reaped, is left alone.
ChildProcess::~ChildProcess() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    // With WNOHANG, waitpid returns 0 while the child is still running.
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) return;
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  // Retries only when a signal interrupted the wait.
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
}

// The status is cached after the first reap, because a second waitpid on a reaped pid would fail.
int ChildProcess::wait() {
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with code 3 gives 3; death by SIGTERM or any other signal gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    reaped_ = true;
  }
  return status_;
}

int ChildProcess::stop() {
  // No signal after reaping, so a pid the system may have reused is never hit.
  if (!reaped_) ::kill(pid_, SIGTERM);
  return wait();
}

}  // namespace talvex::testing
