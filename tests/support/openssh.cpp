// OpenSSH peer helpers for tests.
#include "support/openssh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"

namespace talvex::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// The mkdir result is ignored, so an existing directory is not an error.
void ensurePrivsepDirectory() { ::mkdir("/run/sshd", 0755); }

// -N "" gives an unencrypted key and -q silences progress output. With bits 0, -b is left out and
// ssh-keygen uses the default size for the type.
void generateKeyFile(const std::string& path, const std::string& type, int bits, const std::string& comment) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", comment, "-f", path};
  if (bits > 0) {
    argv.push_back("-b");
    argv.push_back(std::to_string(bits));
  }
  auto result = runProcess(argv);
  // The exception carries ssh-keygen's standard error so the cause shows in the test failure.
  if (result.status != 0) throw std::runtime_error("ssh-keygen failed: " + result.err);
}

// Binds port 0 so the kernel picks a free port, reads it back with getsockname, then closes the
// socket. The port is free only at that moment; another process may take it before the caller
// binds it.
int freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Retries every 50 ms for seconds * 20 attempts; the default of 10 gives 200 attempts. A new
// socket is used for each attempt because a socket whose connect failed is not reused.
bool waitUntilListening(int port, int seconds) {
  for (int attempt = 0; attempt < seconds * 20; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    ::usleep(50000);
  }
  return false;
}

}  // namespace talvex::testing
