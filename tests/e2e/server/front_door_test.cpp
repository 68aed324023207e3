// What the daemon does before anyone has authenticated: a peer address with five failed handshakes
// is turned away before the banner while other addresses are served, and a peer that says nothing
// is cut off at the handshake's time limit (shortened here through the daemon's test hook).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/server/daemon.h"

namespace talvex::testing {
namespace {

// A raw TCP connection from `source` (a loopback address) to the daemon.
class RawPeer {
 public:
  RawPeer(const Daemon& daemon, const char* source) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(daemon.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~RawPeer() { ::close(fd_); }

  // Everything the daemon sends until it closes the connection.
  std::string readToEnd() {
    std::string got;
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return got;
      got.append(buffer, size_t(n));
    }
  }
  void send(const std::string& text) { EXPECT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }

 private:
  int fd_;
};

TEST(FrontDoor, FiveFailedHandshakesBlockTheAddress) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  for (int i = 1; i <= 5; ++i) {
    RawPeer peer(daemon, "127.0.0.1");
    peer.send("SSH-1.5-old\r\n");
    peer.readToEnd();
    ASSERT_TRUE(daemon.waitForLog("handshake from 127.0.0.1:", i)) << daemon.log();
  }

  RawPeer blocked(daemon, "127.0.0.1");
  EXPECT_EQ(blocked.readToEnd(), "") << "a blocked address must not see the banner";
  // Another address is served as usual.
  RawPeer other(daemon, "127.0.0.2");
  other.send("SSH-1.5-old\r\n");
  EXPECT_TRUE(other.readToEnd().starts_with("SSH-2.0-talvex\r\n"));
  EXPECT_TRUE(daemon.waitForLog("handshake from 127.0.0.2:"));
  // Turning an address away is not logged, nor counted as a failure.
  EXPECT_EQ(occurrences(daemon.log(), "handshake from 127.0.0.1:"), 5) << daemon.log();
}

TEST(FrontDoor, SilentPeerIsCutOffAtTheHandshakeLimit) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start({{"TALVEX_TEST_TIMERS", "300,30000,90000"}})) << daemon.log();
  RawPeer silent(daemon, "127.0.0.1");
  EXPECT_TRUE(silent.readToEnd().starts_with("SSH-2.0-talvex\r\n"));
  EXPECT_TRUE(daemon.waitForLog("failed: i/o timeout")) << daemon.log();
  EXPECT_NE(daemon.log().find("handshake from 127.0.0.1:"), std::string::npos) << daemon.log();
}

}  // namespace
}  // namespace talvex::testing
