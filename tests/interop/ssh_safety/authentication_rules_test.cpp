// Authentication rules held through a real server handshake: the permissions belong to the key
// whose signature was verified, and a client that sends what only a server may, or the connection
// protocol before it has authenticated, is dropped with no callback asked and no connection made.
#include <gtest/gtest.h>

#include <atomic>

#include "interop/ssh_safety/hostile_peer.h"
#include "ssh/auth/auth_wire.h"
#include "ssh/connection/records.h"
#include "ssh/io/handshake.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/writer.h"

namespace talvex::testing {
namespace {

using namespace talvex::ssh;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

std::string keyName(const PublicKey& key, const SignerPtr& a, const SignerPtr& b) {
  if (key.blob() == a->publicKey()->blob()) return "A";
  if (key.blob() == b->publicKey()->blob()) return "B";
  return "?";
}

Bytes publicKeyRequest(const std::string& user, const SignerPtr& key, std::optional<Bytes> signature) {
  Writer out;
  out.byte(kMsgUserauthRequest).string(user).string("ssh-connection").string("publickey");
  out.boolean(signature.has_value()).string("ssh-ed25519").string(key->publicKey()->blob());
  if (signature) out.string(*signature);
  return out.take();
}

asio::awaitable<base::Result<void>> startUserauth(HostilePeer& peer) {
  if (auto kex = co_await peer.completeKex(); !kex) co_return kex;
  Writer request;
  request.byte(kMsgServiceRequest).string("ssh-userauth");
  if (auto sent = co_await peer.send(request.bytes()); !sent) co_return sent;
  auto accept = co_await peer.next();
  if (!accept) co_return std::unexpected(accept.error());
  if (accept->empty() || (*accept)[0] != kMsgServiceAccept) co_return base::fail("no SERVICE_ACCEPT");
  co_return base::Result<void>{};
}

struct BoundCase {
  const char* name;
  bool acceptB;
};

// Asks about key A (which the server would take), then proves key B: whatever the server grants
// must be B's verdict, never the cached one for A.
TEST(AuthenticationRules, PermissionsBelongToTheKeyThatSigned) {
  SafetyIo io;
  const auto keyA = newKey();
  const auto keyB = newKey();
  for (const BoundCase c : {BoundCase{"B accepted", true}, BoundCase{"B refused", false}}) {
    auto link = makeLink(io.context());
    auto config = serverConfig([&, c](const AuthMetadata&, const PublicKey& key) -> AuthVerdict {
      auto name = keyName(key, keyA, keyB);
      if (name == "B" && !c.acceptB) return std::unexpected(std::string("B is refused"));
      return Permissions{{"key", name}};
    });
    auto peer = HostilePeer::create(std::move(link.peer), peerConfig(Role::Client));
    ASSERT_TRUE(peer.has_value());

    auto script = [](HostilePeer& peer, SignerPtr a, SignerPtr b) -> asio::awaitable<std::string> {
      if (auto started = co_await startUserauth(peer); !started) co_return "start: " + started.error().message();
      co_await peer.send(publicKeyRequest("mallory", a, std::nullopt));
      auto pkOk = co_await peer.next();
      if (!pkOk || (*pkOk)[0] != kMsgUserauthPkOk) co_return "the query for A was not answered with PK_OK";
      auto data = auth_detail::publicKeySignedData(peer.transport().sessionId(), "mallory", "ssh-connection",
                                                   "ssh-ed25519", b->publicKey()->blob());
      auto signature = b->sign(data, "ssh-ed25519");
      if (!signature) co_return "sign: " + signature.error().message();
      co_await peer.send(publicKeyRequest("mallory", b, *signature));
      auto answer = co_await peer.next();
      if (!answer) co_return "answer: " + answer.error().message();
      if ((*answer)[0] == kMsgUserauthSuccess) co_return "success";
      if ((*answer)[0] == kMsgUserauthFailure) {
        peer.close();  // ends the handshake, which would wait for another attempt
        co_return "failure";
      }
      co_return "message " + std::to_string((*answer)[0]);
    };
    auto [server, peerSaw] = io.run(
        [](Link link, ServerConfig config, std::unique_ptr<HostilePeer> peer, decltype(script) script, SignerPtr a,
           SignerPtr b) -> asio::awaitable<std::pair<std::optional<base::Result<std::shared_ptr<Connection>>>,
                                                      std::optional<std::string>>> {
          auto [server, saw] = co_await (withTimeout(serverHandshake(std::move(link.ours), std::move(config)), kLimit) &&
                                         withTimeout(script(*peer, a, b), kLimit));
          co_return std::make_pair(std::move(server), std::move(saw));
        }(std::move(link), std::move(config), std::move(*peer), script, keyA, keyB));
    ASSERT_TRUE(peerSaw.has_value()) << c.name << ": the scripted client never got its answer";
    if (c.acceptB) {
      EXPECT_EQ(*peerSaw, "success") << c.name;
      ASSERT_TRUE(server.has_value() && server->has_value()) << c.name << ": no connection";
      EXPECT_EQ((**server)->permissions(), (Permissions{{"key", "B"}}))
          << c.name << ": the connection carries the permissions of a key that never signed";
      (**server)->close();
    } else {
      EXPECT_EQ(*peerSaw, "failure") << c.name << ": B's refusal was overridden by A's acceptance";
      EXPECT_FALSE(server.has_value() && server->has_value()) << c.name;
    }
  }
}

struct OutOfTurnCase {
  const char* name;
  bool serviceFirst;  // SERVICE_REQUEST before the hostile message
  bool failFirst;     // one refused attempt before it
  Bytes message;
};

TEST(AuthenticationRules, OutOfTurnMessagesEndTheHandshakeWithoutSideEffects) {
  SafetyIo io;
  const std::vector<OutOfTurnCase> cases = {
      {"USERAUTH_SUCCESS from a client", true, false, Bytes{kMsgUserauthSuccess}},
      {"USERAUTH_SUCCESS before the service request", false, false, Bytes{kMsgUserauthSuccess}},
      {"CHANNEL_OPEN before authentication", true, false,
       ChannelOpenMsg{"session", 0, 1 << 20, 32768, {}}.encode()},
      {"CHANNEL_OPEN before the service request", false, false,
       ChannelOpenMsg{"session", 0, 1 << 20, 32768, {}}.encode()},
      {"CHANNEL_OPEN after a refused attempt", true, true, ChannelOpenMsg{"session", 0, 1 << 20, 32768, {}}.encode()},
      {"GLOBAL_REQUEST before authentication", true, false, GlobalRequestMsg{"tcpip-forward", true, {}}.encode()},
  };
  const auto key = newKey();
  for (const auto& c : cases) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto link = makeLink(io.context());
    auto config = serverConfig([calls](const AuthMetadata&, const PublicKey&) -> AuthVerdict {
      ++*calls;
      return std::unexpected(std::string("nobody is let in"));
    });
    auto peer = HostilePeer::create(std::move(link.peer), peerConfig(Role::Client));
    ASSERT_TRUE(peer.has_value());
    auto script = [](HostilePeer& peer, const OutOfTurnCase& c, SignerPtr key) -> asio::awaitable<std::string> {
      if (c.serviceFirst) {
        if (auto started = co_await startUserauth(peer); !started) co_return "start: " + started.error().message();
      } else if (auto kex = co_await peer.completeKex(); !kex) {
        co_return "kex: " + kex.error().message();
      }
      if (c.failFirst) {
        co_await peer.send(publicKeyRequest("mallory", key, std::nullopt));
        auto failure = co_await peer.next();
        if (!failure || (*failure)[0] != kMsgUserauthFailure) co_return "the first attempt was not refused";
      }
      co_await peer.send(c.message);
      co_return co_await peer.readUntilEnd();
    };
    auto [server, ending] = io.run(
        [](Link link, ServerConfig config, std::unique_ptr<HostilePeer> peer, decltype(script) script,
           const OutOfTurnCase& c, SignerPtr key)
            -> asio::awaitable<std::pair<std::optional<base::Result<std::shared_ptr<Connection>>>,
                                         std::optional<std::string>>> {
          auto [server, ending] = co_await (withTimeout(serverHandshake(std::move(link.ours), std::move(config)), kLimit) &&
                                            withTimeout(script(*peer, c, key), kLimit));
          co_return std::make_pair(std::move(server), std::move(ending));
        }(std::move(link), std::move(config), std::move(*peer), script, c, key));
    ASSERT_TRUE(server.has_value()) << c.name << ": the server handshake did not end";
    EXPECT_FALSE(server->has_value()) << c.name << ": a connection was made";
    ASSERT_TRUE(ending.has_value()) << c.name << ": the server did not drop the client";
    EXPECT_NE(ending->find("disconnect, reason 2"), std::string::npos) << c.name << ": " << *ending;
    EXPECT_EQ(*calls, c.failFirst ? 1 : 0) << c.name << ": the public-key callback was asked";
  }
}

}  // namespace
}  // namespace talvex::testing
