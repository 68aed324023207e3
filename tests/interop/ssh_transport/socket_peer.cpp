// Loopback listener, socket-pair child processes and the blocking pump of the transport interop tests.
#include "interop/ssh_transport/socket_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace talvex::testing {

namespace {
// The 60-second limit poll() waits in FdPump::step before reporting a silent peer.
constexpr int kStallMilliseconds = 60'000;
}  // namespace

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 from the zeroed address lets the kernel pick a free port, and getsockname below reads
  // it back into port_.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("binding a loopback listener failed");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

// Retries only on EINTR. Any other failure returns -1, including the one stop() causes by shutting
// down the listening socket.
int LoopbackListener::acceptOne() {
  while (true) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Handshake messages are small and each waits for the last: no Nagle delays.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    if (errno != EINTR) return fd;
  }
}

void LoopbackListener::stop() { ::shutdown(fd_, SHUT_RDWR); }

// argv is copied and argp is built before fork(), so the child only duplicates descriptors and
// execs. dup2 gives descriptors 0, 1 and 2 without close-on-exec, while the originals close at
// exec. Exit code 127 means exec failed.
SocketChild::SocketChild(const std::vector<std::string>& argv, const std::string& stderrPath) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair failed");
  int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (errFd < 0) throw std::runtime_error("opening " + stderrPath + " failed");
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(pair[1], 0);
    ::dup2(pair[1], 1);
    ::dup2(errFd, 2);
    ::execvp(argp[0], argp.data());
    ::_exit(127);
  }
  ::close(pair[1]);
  ::close(errFd);
  // Only pair[0] stays with us. With pair[1] closed, reads see end of file once the child exits.
  // Ignoring SIGPIPE turns a write to a dead child into an EPIPE error instead of ending the test
  // process.
  fd_ = pair[0];
  ::signal(SIGPIPE, SIG_IGN);
}

// pid_ is -1 after finish(), so a finished child is neither signalled nor waited for twice.
SocketChild::~SocketChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    finish();
  }
}

// Our end is closed first so the child reads end of file and can exit on its own. waitpid is
// retried on EINTR.
int SocketChild::finish() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A write may take only part of the output, so it loops, and consumeOutput drops exactly the bytes
// written. A zero-byte write counts as an error.
base::Result<void> FdPump::flush() {
  while (!transport_.pendingOutput().empty()) {
    ssh::ByteView out = transport_.pendingOutput();
    ssize_t n = ::write(fd_, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(base::Error::fromErrno("write", errno));
    transport_.consumeOutput(size_t(n));
  }
  return {};
}

base::Result<void> FdPump::step() {
  if (auto ok = flush(); !ok) return ok;
  // A guard against a peer that stops answering, so a broken run fails instead of hanging; no
  // healthy exchange comes near it.
  pollfd readable{fd_, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&readable, 1, kStallMilliseconds)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return base::fail("the peer has stopped answering");
  // A single read per step. The transport is given whatever arrived, which may be part of a packet
  // or several packets.
  uint8_t buffer[65536];
  while (true) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error::fromErrno("read", errno));
    if (n == 0) return base::fail("peer closed the connection");
    return transport_.receive(ssh::ByteView(buffer, size_t(n)));
  }
}

// Queued messages are handled before done() is checked, so nothing that came with the deciding
// message is lost. done() is checked before blocking, so the loop never waits for data after its
// goal is met. The final flush sends any replies onMessage queued.
base::Result<void> FdPump::runUntil(const std::function<bool()>& done,
                                    const std::function<base::Result<void>(const ssh::IncomingMessage&)>& onMessage) {
  while (true) {
    while (auto message = transport_.nextMessage()) {
      if (auto ok = onMessage(*message); !ok) return ok;
    }
    if (done()) return flush();
    if (auto ok = step(); !ok) {
      // Whatever the engine queued on failing (its DISCONNECT) still goes out.
      (void)flush();
      return ok;
    }
  }
}

}  // namespace talvex::testing
