// Rules of the wire held through real handshakes in both roles: strict kex (nothing but the kex in
// the first exchange), hostile packet lengths and overlong strings inside a packet (an error, never
// a crash or a hang), and a bit altered after the first kex (a MAC error, for every cipher and, for
// CTR, every MAC).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "interop/ssh_safety/hostile_peer.h"
#include "ssh/io/handshake.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/writer.h"

namespace talvex::testing {
namespace {

using namespace talvex::ssh;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Each side of a handshake race gets this long before it counts as hung.
constexpr auto kLimit = 10s;
using HandshakeOutcome = std::optional<base::Result<std::shared_ptr<Connection>>>;
using Script = std::function<asio::awaitable<std::string>(HostilePeer&)>;

struct Outcome {
  // Both fields empty is also what face returns when the peer could not be created.
  HandshakeOutcome ours;               // nullopt: our handshake never ended
  std::optional<std::string> ending;  // what the peer saw last; nullopt: its script never ended
};

// Runs our handshake in `role` against a hand-driven peer of the other role playing `script`.
Outcome face(SafetyIo& io, Role role, Script script, TransportConfig peerConfig = {}) {
  // Every call gets a fresh socket pair, so no case sees bytes left over from an earlier one.
  auto link = makeLink(io.context());
  // The peer always plays the role opposite ours, whatever role the given configuration named.
  peerConfig.role = role == Role::Server ? Role::Client : Role::Server;
  // A server peer gets a fresh host key, replacing any that the configuration carried.
  if (peerConfig.role == Role::Server) peerConfig.hostKeys = {newKey()};
  auto peer = HostilePeer::create(std::move(link.peer), std::move(peerConfig));
  // With no peer, both results stay nullopt, which the tests report as a hang.
  if (!peer) return {};
  auto [ours, ending] = io.run(
      [](Role role, Link link, std::unique_ptr<HostilePeer> peer,
         Script script) -> asio::awaitable<std::pair<HandshakeOutcome, std::optional<std::string>>> {
        auto handshake = role == Role::Server
                             ? serverHandshake(std::move(link.ours),
                                               serverConfig([](const AuthMetadata&, const PublicKey&) -> AuthVerdict {
                                                 return Permissions{};
                                               }))
                             : clientHandshake(std::move(link.ours), clientConfig(newKey()));
        // Both run at the same time on the one strand, each bounded by kLimit, and the pair is
        // returned only once both have ended or timed out.
        auto [ours, ending] = co_await (withTimeout(std::move(handshake), kLimit) && withTimeout(script(*peer), kLimit));
        co_return std::make_pair(std::move(ours), std::move(ending));
      }(role, std::move(link), std::move(*peer), std::move(script)));
  return Outcome{std::move(ours), std::move(ending)};
}

const char* roleName(Role role) { return role == Role::Server ? "our server" : "our client"; }

// The peer's identification line and first KEXINIT packet, taken apart.
std::pair<Bytes, Bytes> identificationAndKexInit(HostilePeer& peer) {
  // Right after create, the output holds the identification line and then the KEXINIT packet; the
  // split falls just after the first CRLF.
  Bytes out = peer.takeOutput();
  auto end = std::search(out.begin(), out.end(), "\r\n", "\r\n" + 2) + 2;
  return {Bytes(out.begin(), end), Bytes(end, out.end())};
}

// Variadic rather than an initializer list: GCC 12 cannot keep one in a coroutine frame.
template <typename... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

TEST(WireRules, StrictKexRefusesAnythingElseInTheFirstExchange) {
  SafetyIo io;
  struct Case {
    const char* name;
    bool beforeKexInit;
    Bytes message;
  };
  const std::vector<Case> cases = {
      {"IGNORE before KEXINIT", true, Bytes{kMsgIgnore, 0, 0, 0, 0}},
      {"IGNORE after KEXINIT", false, Bytes{kMsgIgnore, 0, 0, 0, 0}},
      {"DEBUG after KEXINIT", false, Bytes{kMsgDebug, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // Each case runs against our server and our client.
  for (Role role : {Role::Server, Role::Client}) {
    for (const auto& c : cases) {
      auto outcome = face(io, role, [&c](HostilePeer& peer) -> asio::awaitable<std::string> {
        auto parts = identificationAndKexInit(peer);
        const Bytes identification = std::move(parts.first), kexInit = std::move(parts.second);
        // There are no keys yet, so an unencrypted packet is what the other side can parse.
        Bytes packet = plainPacket(c.message);
        // Built before the co_await: GCC 12 destroys a conditional's temporary there twice.
        Bytes bytes = c.beforeKexInit ? concat(identification, packet, kexInit) : concat(identification, kexInit, packet);
        // Written raw so that the peer's own Transport, which would keep to strict kex, cannot
        // hold back or reorder the extra packet.
        co_await peer.writeRaw(bytes);
        co_return co_await peer.readUntilEnd();
      });
      ASSERT_TRUE(outcome.ours.has_value()) << roleName(role) << ", " << c.name << ": the handshake hung";
      // Our handshake must end with an error; succeeding or hanging both fail the case.
      ASSERT_FALSE(outcome.ours->has_value()) << roleName(role) << ", " << c.name;
      EXPECT_NE(outcome.ours->error().message().find("strict key exchange"), std::string::npos)
          << roleName(role) << ", " << c.name << ": " << outcome.ours->error().message();
      ASSERT_TRUE(outcome.ending.has_value()) << roleName(role) << ", " << c.name << ": the connection stayed open";
      // Reason 2 is SSH_DISCONNECT_PROTOCOL_ERROR.
      EXPECT_NE(outcome.ending->find("disconnect, reason 2"), std::string::npos)
          << roleName(role) << ", " << c.name << ": " << *outcome.ending;
    }
  }
}

// The padding byte counts as the first body byte, so length - 1 filler bytes follow it. For length
// 12 that makes 4 + 1 + 11 = 16 bytes. The body is capped so that huge lengths (2^31, 2^32-1) send
// about 256 KiB instead of gigabytes, and length 0 still sends 16 bytes.
Bytes rawPacket(uint32_t length, std::optional<uint8_t> padding) {
  Writer out;
  out.u32(length).byte(padding.value_or(4));
  // Enough of the body to complete any packet our side may accept, and a little more.
  size_t body = std::min<size_t>(length, 256 * 1024 + 64);
  out.raw(Bytes(body > 0 ? body - 1 : 16, 0x41));
  return out.take();
}

TEST(WireRules, HostileLengthsEndTheConnectionInBothRoles) {
  SafetyIo io;
  struct Case {
    const char* name;
    Bytes afterIdentification;
  };
  // A KEXINIT with a 16-byte cookie whose first name-list declares the given length but carries
  // only the 17 characters of "curve25519-sha256". Declaring 18 overruns the payload by one byte;
  // 0xffffff00 overruns the packet.
  auto kexInitWith = [](uint32_t firstListLength) {
    Writer payload;
    payload.byte(kMsgKexInit).raw(Bytes(16, 7)).u32(firstListLength).raw("curve25519-sha256");
    return plainPacket(payload.bytes());
  };
  const std::vector<Case> cases = {
      {"length 0", rawPacket(0, std::nullopt)},
      {"length 1", rawPacket(1, std::nullopt)},
      {"length 4", rawPacket(4, 3)},
      {"length 5", rawPacket(5, std::nullopt)},
      {"length 35000", rawPacket(35000, std::nullopt)},
      {"length 256 KiB", rawPacket(256 * 1024, std::nullopt)},
      {"length 256 KiB + 1", rawPacket(256 * 1024 + 1, std::nullopt)},
      {"length 2^31", rawPacket(0x80000000u, std::nullopt)},
      {"length 2^32-1", rawPacket(0xffffffffu, std::nullopt)},
      {"padding under 4", rawPacket(12, 3)},
      {"padding over the length", rawPacket(12, 200)},
      {"length not a block multiple", rawPacket(13, 4)},
      {"name-list past the packet's end", kexInitWith(0xffffff00u)},
      {"name-list one byte past the payload's end", kexInitWith(uint32_t(std::string_view("curve25519-sha256").size() + 1))},
  };
  for (Role role : {Role::Server, Role::Client}) {
    for (const auto& c : cases) {
      auto outcome = face(io, role, [&c](HostilePeer& peer) -> asio::awaitable<std::string> {
        auto parts = identificationAndKexInit(peer);
        const Bytes identification = std::move(parts.first), kexInit = std::move(parts.second);
        Bytes bytes = concat(identification, c.afterIdentification);
        co_await peer.writeRaw(bytes);
        co_return co_await peer.readUntilEnd();
      });
      ASSERT_TRUE(outcome.ours.has_value()) << roleName(role) << ", " << c.name << ": the handshake hung";
      // Here only failure and an ended connection are required, with no particular reason code
      // checked.
      EXPECT_FALSE(outcome.ours->has_value()) << roleName(role) << ", " << c.name;
      EXPECT_TRUE(outcome.ending.has_value()) << roleName(role) << ", " << c.name << ": the connection stayed open";
    }
  }
  // A string inside a kex message: the client's ephemeral key claims more than the packet holds.
  Writer ecdhInit;
  // The string length claims 0xfffffff0 bytes while only 32 follow.
  ecdhInit.byte(kMsgKexEcdhInit).u32(0xfffffff0u).raw(Bytes(32, 9));
  // Only against our server, since KEX_ECDH_INIT is the client's message.
  auto outcome = face(io, Role::Server, [&ecdhInit](HostilePeer& peer) -> asio::awaitable<std::string> {
    auto parts = identificationAndKexInit(peer);
        const Bytes identification = std::move(parts.first), kexInit = std::move(parts.second);
    Bytes bytes = concat(identification, kexInit, plainPacket(ecdhInit.bytes()));
    co_await peer.writeRaw(bytes);
    co_return co_await peer.readUntilEnd();
  });
  ASSERT_TRUE(outcome.ours.has_value()) << "overlong string in KEX_ECDH_INIT: the handshake hung";
  EXPECT_FALSE(outcome.ours->has_value());
  ASSERT_TRUE(outcome.ending.has_value());
  // The overlong string must be reported as a protocol error, reason 2.
  EXPECT_NE(outcome.ending->find("disconnect, reason 2"), std::string::npos) << *outcome.ending;
}

struct Suite {
  std::string cipher;
  // An AEAD cipher carries its own tag, so no MAC is negotiated for it.
  std::string mac;  // empty for the AEAD ciphers
};

// Our server is tested with 3 AEAD suites plus 3 CTR ciphers times 2 MACs, 9 in all; our client
// with 3 + 3 × 5 = 18.
std::vector<Suite> suitesFor(Role ours) {
  std::vector<Suite> suites = {{"chacha20-poly1305@openssh.com", ""},
                               {"aes256-gcm@openssh.com", ""},
                               {"aes128-gcm@openssh.com", ""}};
  std::vector<std::string> macs = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"};
  // Our client also accepts the older encrypt-and-MAC forms.
  if (ours == Role::Client) macs.insert(macs.end(), {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha1"});
  for (const char* cipher : {"aes256-ctr", "aes192-ctr", "aes128-ctr"}) {
    for (const auto& mac : macs) suites.push_back({cipher, mac});
  }
  return suites;
}

TEST(WireRules, OneFlippedBitAfterTheFirstKexIsAMacError) {
  SafetyIo io;
  enum class Where { firstBodyByte, middle, lastByte };
  for (Role role : {Role::Server, Role::Client}) {
    for (const auto& suite : suitesFor(role)) {
      for (Where where : {Where::firstBodyByte, Where::middle, Where::lastByte}) {
        // The peer offers only this cipher and MAC, so a successful kex has to settle on them.
        TransportConfig peerConfig;
        peerConfig.ciphers = {suite.cipher};
        if (!suite.mac.empty()) peerConfig.macs = {suite.mac};
        // Shared so that the value written inside the coroutine can still be read in the failure
        // message after face returns.
        auto negotiated = std::make_shared<std::string>();
        auto outcome = face(
            io, role,
            [role, where, negotiated](HostilePeer& peer) -> asio::awaitable<std::string> {
              if (auto kex = co_await peer.completeKex(); !kex) co_return "kex: " + kex.error().message();
              *negotiated = peer.transport().algorithms().cipherServerToClient + " " +
                            peer.transport().algorithms().macServerToClient;
              Writer message;
              // When ours is the server the peer acts as a client and sends SERVICE_REQUEST;
              // otherwise the peer waits for our client's request and answers it.
              if (role == Role::Server) {
                message.byte(kMsgServiceRequest).string("ssh-userauth");
              } else {
                auto request = co_await peer.next();
                if (!request) co_return "no SERVICE_REQUEST: " + request.error().message();
                message.byte(kMsgServiceAccept).string("ssh-userauth");
              }
              // Queued without a flush, so the sealed packet stays in output to be altered before
              // it goes out.
              if (auto sent = peer.transport().send(message.bytes()); !sent) co_return "send: " + sent.error().message();
              // One packet, just sealed under the new keys: alter one bit of it past the length.
              Bytes packet = peer.takeOutput();
              // Byte 4 is the first one past the 4-byte length field, the middle lies inside the
              // payload, and the last byte falls within the MAC or tag.
              size_t at = where == Where::firstBodyByte ? 4 : where == Where::middle ? packet.size() / 2 : packet.size() - 1;
              // Flips a single bit, bit 4, of the chosen byte.
              packet[at] ^= 0x10;
              co_await peer.writeRaw(packet);
              co_return co_await peer.readUntilEnd();
            },
            peerConfig);
        // The actually negotiated algorithms go into the name, so a failure shows what was really
        // in use.
        std::string name = fmt::format("{}, {} {} (negotiated {}), bit at {}", roleName(role), suite.cipher, suite.mac,
                                       *negotiated, int(where));
        ASSERT_TRUE(outcome.ours.has_value()) << name << ": the handshake hung";
        EXPECT_FALSE(outcome.ours->has_value()) << name;
        ASSERT_TRUE(outcome.ending.has_value()) << name << ": the connection stayed open";
        // Reason 5 is SSH_DISCONNECT_MAC_ERROR.
        EXPECT_NE(outcome.ending->find("disconnect, reason 5"), std::string::npos) << name << ": " << *outcome.ending;
      }
    }
  }
}

}  // namespace
}  // namespace talvex::testing
