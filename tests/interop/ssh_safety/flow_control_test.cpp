// Flow control held against a peer that breaks it or exploits it: data past the window we
// advertised and a window adjust past 2^32-1 end the connection; a peer that never opens its
// window stalls our writer without our side buffering what it may not send; and a flood of global
// requests while our key exchange holds the replies slows the reader instead of queueing them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "interop/ssh_safety/hostile_peer.h"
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
constexpr uint32_t kOurWindow = 64 * 1024;

ServerConfig acceptingServer() {
  return serverConfig([](const AuthMetadata&, const PublicKey&) -> AuthVerdict { return Permissions{}; });
}

// Our client opens a session on a hand-driven server that then breaks the window rules.
TEST(FlowControl, OurClientDropsAServerThatBreaksTheWindow) {
  SafetyIo io;
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(uint32_t ourId)> messages;
  };
  const std::vector<Case> cases = {
      {"data one byte past our window",
       [](uint32_t id) {
         std::vector<Bytes> messages(kOurWindow / 16384, ChannelDataMsg{id, Bytes(16384, 'd')}.encode());
         messages.push_back(ChannelDataMsg{id, Bytes(1, 'd')}.encode());
         return messages;
       }},
      {"extended data one byte past our window",
       [](uint32_t id) {
         std::vector<Bytes> messages(kOurWindow / 16384, ChannelDataMsg{id, Bytes(16384, 'd')}.encode());
         messages.push_back(ChannelExtendedDataMsg{id, 1, Bytes(1, 'e')}.encode());
         return messages;
       }},
      // The server granted 1 MiB at the open: this adjust takes the window to 2^32.
      {"window adjust past 2^32-1",
       [](uint32_t id) { return std::vector<Bytes>{WindowAdjustMsg{id, 0xffffffffu - (1u << 20) + 1}.encode()}; }},
  };
  for (const auto& c : cases) {
    auto link = makeLink(io.context());
    auto peer = HostilePeer::create(std::move(link.peer), peerConfig(Role::Server));
    ASSERT_TRUE(peer.has_value());
    auto script = [](HostilePeer& peer, const Case& c) -> asio::awaitable<std::string> {
      if (auto kex = co_await peer.completeKex(); !kex) co_return "kex: " + kex.error().message();
      if (auto auth = co_await peer.acceptAuthentication(); !auth) co_return "auth: " + auth.error().message();
      auto open = co_await peer.next();
      if (!open) co_return "open: " + open.error().message();
      auto request = ChannelOpenMsg::decode(*open);
      if (!request) co_return "open: " + request.error().message();
      if (request->initialWindow != kOurWindow) co_return "unexpected window " + std::to_string(request->initialWindow);
      co_await peer.send(ChannelOpenConfirmationMsg{request->senderChannel, 0, 1u << 20, 32768, {}}.encode());
      for (const auto& message : c.messages(request->senderChannel)) {
        if (auto sent = co_await peer.send(message); !sent) break;
      }
      co_return co_await peer.readUntilEnd();
    };
    auto [ours, ending] = io.run(
        [](Link link, std::unique_ptr<HostilePeer> peer, decltype(script) script,
           const Case& c) -> asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> {
          auto config = clientConfig(newKey());
          config.channels.limits.window = kOurWindow;
          config.channels.limits.maxPacket = 16384;
          auto client = [](std::unique_ptr<Stream> stream, ClientConfig config) -> asio::awaitable<std::string> {
            auto connection = co_await clientHandshake(std::move(stream), std::move(config));
            if (!connection) co_return "handshake: " + connection.error().message();
            auto channel = co_await (*connection)->openChannel("session");
            if (!channel) co_return "open: " + channel.error().message();
            // Nobody reads the channel: what the server sends must fit the window.
            auto ended = co_await (*connection)->wait();
            co_return "ended: " + ended.message();
          };
          auto [ours, ending] = co_await (withTimeout(client(std::move(link.ours), std::move(config)), kLimit) &&
                                          withTimeout(script(*peer, c), kLimit));
          co_return std::make_pair(std::move(ours), std::move(ending));
        }(std::move(link), std::move(*peer), script, c));
    ASSERT_TRUE(ours.has_value()) << c.name << ": our client kept the connection";
    // The breach may land while the open is still being answered: either way the connection ends.
    EXPECT_NE(ours->rfind("handshake: ", 0), 0u) << c.name << ": " << *ours;
    ASSERT_TRUE(ending.has_value()) << c.name << ": the connection stayed open";
    EXPECT_NE(ending->find("disconnect, reason 2"), std::string::npos) << c.name << ": " << *ending;
  }
}

// What the hand-driven client saw of a channel whose window it would not open, and after it did.
struct StallReport {
  std::string error;
  uint64_t dataAtStall = 0;
  bool writeDoneAtStall = false;
  uint64_t ourBytesOnTheWireDuringStall = 0;
  uint64_t dataAtEnd = 0;
  bool intact = false;
};

TEST(FlowControl, AWriterWaitsForThePeersWindowWithoutBufferingAhead) {
  SafetyIo io;
  constexpr uint32_t kPeerWindow = 48 * 1024;
  constexpr uint32_t kPeerPacket = 16 * 1024;
  constexpr size_t kTotal = 4 * 1024 * 1024;
  Bytes data(kTotal);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 4096);

  auto link = makeLink(io.context());
  auto counters = link.counters;
  auto writeDone = std::make_shared<std::atomic<bool>>(false);
  auto peer = HostilePeer::create(std::move(link.peer), peerConfig(Role::Client));
  ASSERT_TRUE(peer.has_value());

  auto server = [](std::unique_ptr<Stream> stream, const Bytes& data,
                   std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<std::string> {
    auto connection = co_await serverHandshake(std::move(stream), acceptingServer());
    if (!connection) co_return "handshake: " + connection.error().message();
    auto incoming = (*connection)->incomingChannels();
    auto open = co_await incoming.next();
    if (!open) co_return "no channel: " + open.error().message();
    auto channel = co_await open->accept();
    if (!channel) co_return "accept: " + channel.error().message();
    auto written = co_await (*channel)->write(data);
    *done = true;
    if (!written) co_return "write: " + written.error().message();
    (*channel)->close();
    co_await (*connection)->wait();
    co_return "";
  };
  auto client = [](HostilePeer& peer, const Bytes& expected, std::shared_ptr<StreamCounters> counters,
                   std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<StallReport> {
    StallReport report;
    if (auto kex = co_await peer.completeKex(); !kex) {
      report.error = "kex: " + kex.error().message();
      co_return report;
    }
    if (auto auth = co_await peer.authenticate("mallory", newKey()); !auth) {
      report.error = "auth: " + auth.error().message();
      co_return report;
    }
    co_await peer.send(ChannelOpenMsg{"session", 5, kPeerWindow, kPeerPacket, {}}.encode());
    auto reply = co_await peer.next();
    auto confirmation = reply ? ChannelOpenConfirmationMsg::decode(*reply) : base::Result<ChannelOpenConfirmationMsg>(
                                                                                 std::unexpected(reply.error()));
    if (!confirmation) {
      report.error = "open: " + confirmation.error().message();
      co_return report;
    }
    uint32_t serverId = confirmation->senderChannel;
    uint64_t wireAtOpen = counters->bytesWritten;
    Bytes received;
    bool adjusted = false;
    while (received.size() < expected.size()) {
      // Once the window is used up, nothing more may come: a short wait that ends in silence
      // shows the stall, and then the window opens for the rest.
      auto limit = !adjusted && received.size() >= kPeerWindow ? 500ms : std::chrono::milliseconds(kLimit);
      auto message = co_await withTimeout(peer.next(), limit);
      if (!message) {
        if (adjusted || received.size() < kPeerWindow) {
          report.error = "no data for " + std::to_string(limit.count()) + " ms";
          break;
        }
        report.dataAtStall = received.size();
        report.writeDoneAtStall = *done;
        report.ourBytesOnTheWireDuringStall = counters->bytesWritten - wireAtOpen;
        adjusted = true;
        co_await peer.send(WindowAdjustMsg{serverId, uint32_t(expected.size())}.encode());
        continue;
      }
      if (!*message) {
        report.error = "read: " + message->error().message();
        break;
      }
      if ((**message)[0] != kMsgChannelData) continue;
      auto chunk = ChannelDataMsg::decode(**message);
      if (!chunk) {
        report.error = chunk.error().message();
        break;
      }
      received.insert(received.end(), chunk->data.begin(), chunk->data.end());
    }
    report.dataAtEnd = received.size();
    report.intact = received == expected;
    peer.close();
    co_return report;
  };
  auto [serverEnd, report] = io.run(
      [](Link link, std::unique_ptr<HostilePeer> peer, decltype(server) server, decltype(client) client, const Bytes& data,
         std::shared_ptr<std::atomic<bool>> done,
         std::shared_ptr<StreamCounters> counters) -> asio::awaitable<std::pair<std::optional<std::string>, std::optional<StallReport>>> {
        auto [s, r] = co_await (withTimeout(server(std::move(link.ours), data, done), 30s) &&
                                withTimeout(client(*peer, data, counters, done), 30s));
        co_return std::make_pair(std::move(s), std::move(r));
      }(std::move(link), std::move(*peer), server, client, data, writeDone, counters));
  ASSERT_TRUE(report.has_value()) << "the scripted client hung";
  EXPECT_EQ(report->error, "");
  EXPECT_EQ(report->dataAtStall, kPeerWindow) << "our writer sent past the window the peer granted";
  EXPECT_FALSE(report->writeDoneAtStall) << "the write completed while the peer's window was closed";
  // The window's worth of data and the packets' framing, and nothing sent ahead.
  EXPECT_LE(report->ourBytesOnTheWireDuringStall, kPeerWindow + 4096);
  EXPECT_EQ(report->dataAtEnd, kTotal);
  EXPECT_TRUE(report->intact) << "the data arrived altered";
  EXPECT_TRUE(*writeDone) << "the write never completed after the window opened";
}

TEST(FlowControl, AGlobalRequestFloodDuringAKeyExchangeIsReadNoFasterThanAnswered) {
  SafetyIo io;
  constexpr uint64_t kFlood = 48ull * 1024 * 1024;
  constexpr uint64_t kBound = 8ull * 1024 * 1024;
  auto link = makeLink(io.context());
  auto counters = link.counters;
  auto peer = HostilePeer::create(std::move(link.peer), peerConfig(Role::Client));
  ASSERT_TRUE(peer.has_value());
  auto connection = io.run(
      [](Link link, HostilePeer& peer) -> asio::awaitable<base::Result<std::shared_ptr<Connection>>> {
        auto client = [](HostilePeer& peer) -> asio::awaitable<base::Result<void>> {
          if (auto kex = co_await peer.completeKex(); !kex) co_return kex;
          co_return co_await peer.authenticate("mallory", newKey());
        };
        auto [ours, theirs] = co_await (withTimeout(serverHandshake(std::move(link.ours), acceptingServer()), kLimit) &&
                                        withTimeout(client(peer), kLimit));
        if (!ours) co_return base::fail("our handshake hung");
        if (!theirs || !*theirs) co_return base::fail("the scripted client failed");
        co_return std::move(*ours);
      }(std::move(link), **peer));
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto conn = *connection;
  // The application answers every request at once: only the held replies can pile up.
  asio::co_spawn(asio::make_strand(io.context()), [](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
    auto requests = conn->globalRequests();
    while (true) {
      auto request = co_await requests.next();
      if (!request) co_return;
      request->reply(false);
    }
  }(conn), asio::detached);

  auto flooded = std::make_shared<std::atomic<uint64_t>>(0);
  conn->requestRekey();
  auto flood = asio::co_spawn(
      asio::make_strand(io.context()),
      [](HostilePeer& peer, std::shared_ptr<std::atomic<uint64_t>> flooded) -> asio::awaitable<std::string> {
        // Wait for our KEXINIT without handing it to the transport, which would then hold the flood.
        if (auto kexInit = co_await peer.readRaw(); !kexInit) co_return kexInit.error().message();
        while (*flooded < kFlood) {
          for (int i = 0; i < 1024; ++i) {
            auto sent = peer.transport().send(GlobalRequestMsg{"flood@test", true, {}}.encode());
            if (!sent) co_return "send: " + sent.error().message();
          }
          Bytes out = peer.takeOutput();
          if (auto written = co_await peer.writeRaw(out); !written) co_return written.error().message();
          *flooded += out.size();
        }
        co_return "flood complete";
      }(**peer, flooded),
      asio::use_future);

  // The reader must stop: wait until what our side reads stays put, or the flood has all gone in.
  // A pause is only taken for one once the flood is well under way (past 1 MiB, where the held
  // replies cannot yet fill our bound): on a loaded machine the first packets can be slow to come.
  uint64_t lastRead = 0;
  int quiet = 0;
  for (int polls = 0; polls < 300 && quiet < 10; ++polls) {
    if (flood.wait_for(100ms) == std::future_status::ready) break;
    uint64_t read = counters->bytesRead;
    quiet = read == lastRead && read > (1ull << 20) ? quiet + 1 : 0;
    lastRead = read;
  }
  bool floodCompleted = flood.wait_for(0ms) == std::future_status::ready;
  uint64_t read = counters->bytesRead;
  // Replies held during a key exchange must count what they cost: a 1-byte REQUEST_FAILURE held
  // as its own buffer costs tens of bytes, so counting payload bytes alone lets ~2 million of them
  // (over 100 MB of flood) in before the reader pauses.
  EXPECT_FALSE(floodCompleted) << "our side took the whole flood of " << *flooded
                               << " bytes while its replies could not be written (replies held during a key "
                                  "exchange are not bounded by what they cost)";
  EXPECT_GT(read, 1ull << 20) << "the flood never got going";
  EXPECT_LT(read, kBound) << "our side read " << read << " bytes of requests whose replies it could not send";
  // Our side's end lets the flood's writes fail (the scripted peer is busy on the io threads).
  conn->close();
  EXPECT_EQ(flood.wait_for(15s), std::future_status::ready);
}

}  // namespace
}  // namespace talvex::testing
