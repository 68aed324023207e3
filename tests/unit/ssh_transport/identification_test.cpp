// The identification exchange against hostile or odd peers: version lines that are too long, not
// SSH-2.0, preceded by lines a server may send but a client may not, or too many of them. Every case
// is fed at once and byte by byte, which must end the same way.
#include <gtest/gtest.h>

#include "unit/ssh_transport/test_keys.h"
#include "unit/ssh_transport/transport_pair.h"

namespace talvex::ssh {
namespace {

std::string lines(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "welcome line " + std::to_string(i) + "\r\n";
  return out;
}

TEST(Identification, PeerLinesAreBoundedAndChecked) {
  struct Case {
    const char* what;
    Role we;
    std::string input;
    bool accepted;
    std::string peerVersion;
  };
  // The line limit counts the line ending. "SSH-2.0-" is 8 bytes, plus 245 bytes, plus CRLF gives
  // 255 and is accepted; 246 bytes gives 256 and is refused. Only a client may receive preceding
  // lines: up to 64 pass and 65 fail.
  const Case cases[] = {
      {"plain", Role::Server, "SSH-2.0-peer_1.0 comment\r\n", true, "SSH-2.0-peer_1.0 comment"},
      {"LF alone", Role::Server, "SSH-2.0-peer\n", true, "SSH-2.0-peer"},
      {"SSH-1.99 means 2.0 too", Role::Server, "SSH-1.99-old\r\n", true, "SSH-1.99-old"},
      {"longest line", Role::Server, "SSH-2.0-" + std::string(245, 'a') + "\r\n", true,
       "SSH-2.0-" + std::string(245, 'a')},
      {"line one byte too long", Role::Server, "SSH-2.0-" + std::string(246, 'a') + "\r\n", false, ""},
      {"endless line", Role::Server, std::string(4096, 'a'), false, ""},
      {"SSH-1", Role::Server, "SSH-1.5-ancient\r\n", false, ""},
      {"not SSH", Role::Server, "GET / HTTP/1.1\r\n", false, ""},
      {"control character", Role::Server, std::string("SSH-2.0-a\0b\r\n", 13), false, ""},
      {"banner lines to a server", Role::Server, lines(1) + "SSH-2.0-peer\r\n", false, ""},
      {"banner lines to a client", Role::Client, lines(3) + "SSH-2.0-peer\r\n", true, "SSH-2.0-peer"},
      {"as many banner lines as allowed", Role::Client, lines(64) + "SSH-2.0-peer\r\n", true, "SSH-2.0-peer"},
      {"too many banner lines", Role::Client, lines(65) + "SSH-2.0-peer\r\n", false, ""},
  };
  for (const Case& c : cases) {
    // Feeding the input whole and then one byte at a time checks that buffering across receive
    // calls reaches the same outcome.
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << (byteByByte ? ", byte by byte" : ""));
      auto t = Transport::create(c.we == Role::Server ? testing::serverConfig(testing::testHostKey("ssh-ed25519"))
                                                      : testing::clientConfig());
      ASSERT_TRUE(t);
      ByteView input = asBytes(c.input);
      base::Result<void> result;
      if (byteByByte) {
        // The loop stops at the first refusal, so no bytes are fed after an error. It only starts
        // if a default-constructed result counts as success.
        for (size_t i = 0; i < input.size() && result; ++i) result = t->receive(input.subspan(i, 1));
      } else {
        result = t->receive(input);
      }
      EXPECT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error().message());
      // The recorded version excludes the line ending and stays empty whenever the line was
      // refused.
      EXPECT_EQ(t->peerVersion(), c.peerVersion);
      // A refused peer gets no second chance.
      if (!c.accepted) {
        EXPECT_FALSE(t->receive(asBytes("SSH-2.0-again\r\n")));
      }
    }
  }
}

TEST(Identification, OursGoesOutFirstWithCrLfAndIntoTheExchange) {
  TransportConfig client = testing::clientConfig();
  client.version = "SSH-2.0-talvex-client";
  testing::TransportPair pair(std::move(client), testing::serverConfig(testing::testHostKey("ssh-ed25519")));
  // The identification is already queued at construction, before any pump. rfind with position 0
  // serves as a prefix test.
  std::string clientOutput(asText(pair.client.transport.pendingOutput()));
  EXPECT_EQ(clientOutput.rfind("SSH-2.0-talvex-client\r\n", 0), 0u);
  pair.pump();
  ASSERT_TRUE(pair.established());
  EXPECT_EQ(pair.server.transport.peerVersion(), "SSH-2.0-talvex-client");
  EXPECT_EQ(pair.client.transport.peerVersion(), "SSH-2.0-talvex");
}

}  // namespace
}  // namespace talvex::ssh
