// Child processes with captured output, and self-removing temporary directories, for tests.
#include "support/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, read by buildEnvironment.
extern char** environ;

namespace talvex::testing {

namespace {

// Removals are applied before additions, so a name in both unsetEnv and setEnv ends up set to the
// setEnv value.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.setEnv) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

// All three pipes are close-on-exec, so only the copies that dup2 puts on descriptors 0, 1 and 2
// survive into the program.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // A failed chdir exits with 127, the same code as a failed exec.
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent must close the child's ends; while outPipe[1] or errPipe[1] stay open here, the
  // reads below would never see end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // With SIGPIPE ignored, writing to a child that exits without reading its input fails with an
  // error instead of killing the test process, and the write loop then stops. The setting stays in
  // effect for the rest of the test process.
  signal(SIGPIPE, SIG_IGN);
  if (options.input) {
    const std::string& in = *options.input;
    size_t written = 0;
    while (written < in.size()) {
      ssize_t n = write(inPipe[1], in.data() + written, in.size() - written);
      if (n <= 0) break;
      written += size_t(n);
    }
  }
  // Closing the write end gives the child end of file on standard input, even when there was no
  // input.
  close(inPipe[1]);

  ProcessResult result;
  // Both pipes are polled together, so a child filling one stream while the other is idle cannot
  // stall on a full pipe.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A descriptor set to -1 marks a finished stream; poll ignores negative descriptors.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // A read of 0 (end of file) or an error closes that stream; the loop ends once both are
      // closed.
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // The child is reaped only after both streams are drained, retrying when a signal interrupts the
  // wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Returns the TALVEX_BINARY value fixed when the tests were compiled.
std::string talvexBinary() { return TALVEX_BINARY; }

// mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvex-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Uses the error_code overload so removal failures never throw from the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened yields an empty string rather than an error.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The open mode only applies to a new file and passes through the umask; fchmod then sets exactly
// `mode`, on new and existing files alike. A single write that stores fewer bytes than given
// counts as a failure.
void writeWholeFile(const std::string& path, const std::string& content, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  if (::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
    ::close(fd);
    throw std::runtime_error("write " + path + " failed");
  }
  ::fchmod(fd, mode_t(mode));
  ::close(fd);
}

// Keeps the permission bits plus setuid, setgid and sticky: a regular file with st_mode 0100644
// gives 0644.
int fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

}  // namespace talvex::testing
