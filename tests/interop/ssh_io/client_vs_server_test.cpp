// Our client against our server, and a scripted hostile client against our server: channels the
// server opens with a type of its own, global requests with payload replies both ways (want-reply
// false among them), refusals with their codes and texts, small windows and packets, the end of a
// connection waking every waiter, a handshake abandoned half-way, failed authentication reported,
// and the connection-protocol rules a peer must keep.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <future>

#include "interop/ssh_io/harness.h"
#include "interop/ssh_io/scripted_peer.h"
#include "ssh/connection/errors.h"
#include "ssh/connection/records.h"
#include "ssh/connection/session_requests.h"
#include "ssh/io/handshake.h"
#include "ssh/io/socket_stream.h"
#include "ssh/keys/private_key.h"
#include "ssh/wire/messages.h"

namespace talvex::testing {
namespace {

using namespace talvex::ssh;
using namespace asio::experimental::awaitable_operators;

// Copies raw bytes into a string byte for byte.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Dials the server on loopback TCP and runs the client handshake over that stream; a dial error is
// passed back unchanged.
asio::awaitable<base::Result<std::shared_ptr<Connection>>> dialOurServer(int port, ClientConfig config) {
  auto stream = co_await dialTcp(co_await asio::this_coro::executor, "127.0.0.1:" + std::to_string(port));
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await clientHandshake(std::move(*stream), std::move(config));
}

class OurClientWithOurServer : public ::testing::Test {
 protected:
  // A client of `server` with a key the server accepts.
  ClientConfig clientConfig(TestServer& server) {
    // One fixed ed25519 signer and a host key pinned to `server`'s; any other host key fails the
    // handshake.
    ClientConfig config;
    config.user = "alice";
    config.signers = fixedSigners({userKey_});
    config.hostKey = [key = server.hostKey()->publicKey()](const PublicKey& offered) -> base::Result<void> {
      if (sameKey(offered, *key)) return {};
      return base::fail("unexpected host key");
    };
    // Side effect: building the config is also what authorises the user key on `server`.
    server.allowKey(*userKey_->publicKey());
    return config;
  }

  std::shared_ptr<Connection> connect(TestServer& server, ClientConfig config) {
    auto connection = io.run(dialOurServer(server.port(), std::move(config)));
    // Throws so a failed connection fails the test with its message.
    if (!connection) throw std::runtime_error("connect: " + connection.error().message());
    return *connection;
  }

  IoRunner io;
  SignerPtr userKey_ = *generateEd25519();
};

// What the server's side saw in the custom-channel exchange.
struct ServerView {
  std::string fromClient;
  // Whether the client answered "ask@test" with success, and the reply payload as text.
  std::pair<bool, std::string> askReply;
  std::vector<std::string> requestsSeen;  // "type/wantReply"
};

TEST_F(OurClientWithOurServer, ServerOpenedChannelAndGlobalRequestsBothWays) {
  // The server's handler runs on the server's side and hands its view back through this promise,
  // which the test waits on.
  auto view = std::make_shared<std::promise<ServerView>>();
  auto seen = std::make_shared<std::vector<std::string>>();
  // `seen` is written by the request loop and read by the handler when it finishes, so both take
  // this mutex.
  auto seenMu = std::make_shared<std::mutex>();
  TestServer server(io, {}, [view, seen, seenMu](std::shared_ptr<Connection> c, TestServer&) -> asio::awaitable<void> {
    auto answer = [](std::shared_ptr<Connection> c, std::shared_ptr<std::vector<std::string>> seen,
                     std::shared_ptr<std::mutex> mu) -> asio::awaitable<void> {
      auto requests = c->globalRequests();
      while (true) {
        auto request = co_await requests.next();
        // The request stream ends when the connection does, which ends the loop.
        if (!request) co_return;
        {
          std::lock_guard lock(*mu);
          seen->push_back(request->type() + (request->wantReply() ? "/reply" : "/noreply"));
        }
        // Only "reverse@test" is answered, with its payload reversed; any other request is dropped
        // unanswered.
        if (request->type() == "reverse@test") {
          std::string payload = text(request->payload());
          request->reply(true, asBytes(std::string(payload.rbegin(), payload.rend())));
        }
      }
    };
    // Detached so the handler can go on opening its channel while requests are being answered.
    asio::co_spawn(co_await asio::this_coro::executor, answer(c, seen, seenMu), asio::detached);
    ServerView result;
    auto channel = co_await c->openChannel("tunnel@example");
    if (channel) {
      co_await (*channel)->write(asBytes("from server"));
      // Closing the write side lets the client's `readAll` reach EOF.
      co_await (*channel)->closeWrite();
      auto back = co_await readAll(**channel);
      if (back) result.fromClient = *back;
    }
    auto ask = co_await c->sendRequest("ask@test", true, asBytes("question"));
    if (ask) result.askReply = {ask->first, text(ask->second)};
    // Waits for the client to close, so every request the client sent has been recorded before
    // `seen` is copied.
    co_await c->wait();
    std::lock_guard lock(*seenMu);
    result.requestsSeen = *seen;
    view->set_value(result);
  });

  auto connection = connect(server, clientConfig(server));
  struct ClientView {
    std::string type;
    // Starts at 99 so that reading 0 proves the open carried no extra data.
    size_t extraSize = 99;
    std::string fromServer;
    std::pair<bool, std::string> reversed, quiet, unknown, again;
  };
  auto client = io.run([](std::shared_ptr<Connection> c) -> asio::awaitable<ClientView> {
    ClientView v;
    auto answer = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto requests = c->globalRequests();
      while (true) {
        auto request = co_await requests.next();
        if (!request) co_return;
        if (request->type() == "ask@test") request->reply(true, asBytes("answer to " + text(request->payload())));
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, answer(c), asio::detached);
    // Takes the server's channel, whose type is one no standard defines.
    auto open = co_await c->incomingChannels().next();
    if (open) {
      v.type = open->type();
      v.extraSize = open->extraData().size();
      auto channel = co_await open->accept();
      if (channel) {
        auto data = co_await readAll(**channel);
        if (data) v.fromServer = *data;
        co_await (*channel)->write(asBytes("from client"));
        co_await (*channel)->closeWrite();
      }
    }
    auto asText = [](const base::Result<std::pair<bool, Bytes>>& r) {
      // An error becomes (false, "error: …"), which can never equal an expected (false, "") pair.
      return r ? std::pair{r->first, text(r->second)} : std::pair{false, "error: " + r.error().message()};
    };
    v.reversed = asText(co_await c->sendRequest("reverse@test", true, asBytes("abc")));
    v.quiet = asText(co_await c->sendRequest("reverse@test", false, asBytes("xyz")));
    v.unknown = asText(co_await c->sendRequest("unknown@test", true, asBytes("?")));
    v.again = asText(co_await c->sendRequest("reverse@test", true, asBytes("last")));
    co_return v;
  }(connection));
  // Closing ends the server's `wait()`, which lets the handler publish its view.
  connection->close();

  EXPECT_EQ(client.type, "tunnel@example");
  EXPECT_EQ(client.extraSize, 0u);
  EXPECT_EQ(client.fromServer, "from server");
  EXPECT_EQ(client.reversed, (std::pair<bool, std::string>{true, "cba"}));
  EXPECT_EQ(client.quiet, (std::pair<bool, std::string>{false, ""}));    // returned at once, no reply
  EXPECT_EQ(client.unknown, (std::pair<bool, std::string>{false, ""}));  // dropped: failure
  EXPECT_EQ(client.again, (std::pair<bool, std::string>{true, "tsal"}));  // replies stayed in order

  auto future = view->get_future();
  // The server's view must arrive within 30 seconds.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ServerView s = future.get();
  EXPECT_EQ(s.fromClient, "from client");
  EXPECT_EQ(s.askReply, (std::pair<bool, std::string>{true, "answer to question"}));
  EXPECT_EQ(s.requestsSeen, (std::vector<std::string>{"reverse@test/reply", "reverse@test/noreply",
                                                      "unknown@test/reply", "reverse@test/reply"}));
}

TEST_F(OurClientWithOurServer, RefusalsCarryTheirCodeAndText) {
  TestServer server(io, {}, [](std::shared_ptr<Connection> c, TestServer&) -> asio::awaitable<void> {
    auto opens = c->incomingChannels();
    while (true) {
      auto open = co_await opens.next();
      if (!open) co_return;
      // Each refusal carries its own code and text back to the opener.
      if (open->type() == "nope@test") open->reject(kOpenUnknownChannelType, "unsupported channel type");
      if (open->type() == "dial@test") open->reject(kOpenConnectFailed, "dial 127.0.0.1:22: connection refused");
      // "drop@test" is dropped unanswered.
    }
  });
  auto connection = connect(server, clientConfig(server));
  struct Case {
    const char* type;
    uint32_t reason;
    const char* message;
  };
  const Case cases[] = {
      {"nope@test", kOpenUnknownChannelType, "unsupported channel type"},
      {"dial@test", kOpenConnectFailed, "dial 127.0.0.1:22: connection refused"},
      {"drop@test", kOpenAdministrativelyProhibited, "channel open not handled"},
  };
  for (const auto& c : cases) {
    auto refusal = io.run([](std::shared_ptr<Connection> conn, std::string type) -> asio::awaitable<std::optional<OpenChannelError>> {
      auto channel = co_await conn->openChannel(type);
      if (channel) co_return std::nullopt;
      // Pulls the reason code and message out of the error; a channel that opened yields nullopt,
      // which fails the assert below.
      co_return openChannelRefusal(channel.error());
    }(connection, c.type));
    ASSERT_TRUE(refusal.has_value()) << c.type;
    EXPECT_EQ(refusal->reason, c.reason) << c.type;
    EXPECT_EQ(refusal->message, c.message) << c.type;
  }
}

TEST_F(OurClientWithOurServer, ChannelRequestsAreAnsweredInOrder) {
  auto seen = std::make_shared<std::promise<std::vector<std::string>>>();
  TestServer server(io, {}, [seen](std::shared_ptr<Connection> c, TestServer&) -> asio::awaitable<void> {
    auto open = co_await c->incomingChannels().next();
    if (!open) co_return;
    auto channel = co_await open->accept();
    if (!channel) co_return;
    std::vector<std::string> types;
    std::vector<ChannelRequest> held;
    auto requests = (*channel)->requests();
    // Exactly the four requests the client sends are collected.
    while (types.size() < 4) {
      auto request = co_await requests.next();
      if (!request) break;
      types.push_back(request->type() + (request->wantReply() ? "/reply" : "/noreply"));
      // "later" is answered only after the ones behind it, which must still wait for it.
      if (request->type() == "later") held.push_back(std::move(*request));
      else if (request->type() == "yes") request->reply(true);
      else if (request->type() == "no") request->reply(false);
      // "drop" is dropped, which answers failure.
    }
    // "later" is answered only now, after "yes" and the dropped "drop" have been handled.
    for (auto& r : held) r.reply(true);
    held.clear();
    seen->set_value(types);
    co_await c->wait();
  });
  auto connection = connect(server, clientConfig(server));
  // Run on a strand so the four requests leave in the order written.
  auto answers = io.run([](std::shared_ptr<Connection> c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto channel = co_await c->openChannel("session");
    if (!channel) co_return std::vector<std::string>{"open: " + channel.error().message()};
    // A result is shown as "true", "false" or the error text.
    auto show = [](const base::Result<bool>& r) { return r ? (*r ? std::string("true") : std::string("false")) : r.error().message(); };
    // The `&&` operator runs the four requests together and waits for all of them, giving their
    // results in the order written.
    auto [later, quiet, yes, drop] =
        co_await ((*channel)->sendRequest("later", true) && (*channel)->sendRequest("quiet", false) &&
                  (*channel)->sendRequest("yes", true) && (*channel)->sendRequest("drop", true));
    out = {show(later), show(quiet), show(yes), show(drop)};
    co_return out;
  }(connection));
  // "yes" was answered first but its reply waited for the held "later", so the answers matched up.
  EXPECT_EQ(answers, (std::vector<std::string>{"true", "false", "true", "false"}));
  auto types = seen->get_future().get();
  // The server saw the requests in order, each with its want-reply flag.
  EXPECT_EQ(types, (std::vector<std::string>{"later/reply", "quiet/noreply", "yes/reply", "drop/reply"}));
}

TEST_F(OurClientWithOurServer, SmallWindowsAndRekeysCarryDataIntact) {
  ServerConfig serverConfig;
  // Windows of a few tens of kilobytes and packets under 1000 bytes force the 4 MiB through many
  // window adjustments.
  serverConfig.channels.limits = {.window = 30000, .maxPacket = 777, .adjustThreshold = 0};
  // The server rekeys by itself every MiB; the client asks for one more in the middle.
  serverConfig.rekeyBytesLimit = 1024 * 1024;
  TestServer server(io, serverConfig);
  ClientConfig config = clientConfig(server);
  config.channels.limits = {.window = 40000, .maxPacket = 1000, .adjustThreshold = 0};
  auto connection = connect(server, config);
  std::string data(4 * 1024 * 1024 + 17, '\0');
  // The byte pattern shifts every 1000 bytes, so a repeated or misplaced block would no longer
  // match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 1000);
  auto echoed = io.run([](std::shared_ptr<Connection> c, std::string data) -> asio::awaitable<std::string> {
    auto channel = co_await c->openChannel("session");
    if (!channel) co_return "open: " + channel.error().message();
    // Built outside the co_await: GCC 12 destroys aggregates made inside one twice.
    Bytes cat = ExecRequest{"cat"}.encode();
    auto exec = co_await (*channel)->sendRequest("exec", true, cat);
    if (!exec || !*exec) co_return std::string("exec refused");
    auto send = [](std::shared_ptr<Connection> c, std::shared_ptr<Channel> ch, std::string data) -> asio::awaitable<void> {
      ByteView bytes = asBytes(data);
      // Half the data, a rekey the client asks for, then the rest, so the exchange happens while
      // data is in flight.
      co_await ch->write(bytes.first(bytes.size() / 2));
      c->requestRekey();
      co_await ch->write(bytes.subspan(bytes.size() / 2));
      // Closing the write side ends cat's input so the echo ends and `readAll` finishes.
      co_await ch->closeWrite();
    };
    // Reading runs alongside writing, since the small windows let only tens of kilobytes of echo
    // wait unread.
    auto back = co_await (send(c, *channel, data) && readAll(**channel));
    co_return back ? *back : "read: " + back.error().message();
  }(connection, data));
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  auto clientKex = io.run(connection->keyExchangeCount());
  connection->close();
  ASSERT_TRUE(clientKex.has_value());
  auto records = server.waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // 4 MiB went each way under a limit of 1 MiB per direction: at least 4 exchanges after the first.
  EXPECT_GE(records[0].keyExchanges, 5u);
  // Both sides must count the same number of key exchanges.
  EXPECT_EQ(*clientKex, records[0].keyExchanges);
}

TEST_F(OurClientWithOurServer, TheEndOfAConnectionWakesEveryWaiter) {
  TestServer server(io, {}, [](std::shared_ptr<Connection> c, TestServer&) -> asio::awaitable<void> {
    auto open = co_await c->incomingChannels().next();
    if (!open) co_return;
    // Accepts the client's channel, then waits for a global request it will never answer.
    auto channel = co_await open->accept();
    auto request = co_await c->globalRequests().next();
    // Closing with the request unanswered: the client's wait for its reply must end too.
    c->close();
    co_await c->wait();
  });
  auto connection = connect(server, clientConfig(server));
  struct Woken {
    std::string read, reply, incoming, wait, openAfter;
  };
  auto woken = io.run([](std::shared_ptr<Connection> c) -> asio::awaitable<Woken> {
    Woken w;
    auto channel = co_await c->openChannel("session");
    if (!channel) {
      w.read = "open: " + channel.error().message();
      co_return w;
    }
    auto read = [](std::shared_ptr<Channel> ch) -> asio::awaitable<std::string> {
      std::vector<uint8_t> buffer(100);
      auto n = co_await ch->read(buffer);
      co_return n ? "read " + std::to_string(*n) : n.error().message();
    };
    auto reply = [](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> {
      auto r = co_await c->sendRequest("close-now@test", true);
      co_return r ? std::string("replied") : r.error().message();
    };
    auto incoming = [](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> {
      auto n = co_await c->incomingChannels().next();
      co_return n ? std::string("a channel") : n.error().message();
    };
    auto waited = [](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> { co_return (co_await c->wait()).message(); };
    // Four waiters block at once: a channel read, a global-request reply, the next incoming
    // channel and the connection's own wait.
    std::tie(w.read, w.reply, w.incoming, w.wait) = co_await (read(*channel) && reply(c) && incoming(c) && waited(c));
    // Opening after the end must fail with the same error.
    auto after = co_await c->openChannel("session");
    w.openAfter = after ? std::string("opened") : after.error().message();
    co_return w;
  }(connection));
  // Every waiter got the connection's end, not data, not EOF, not a reply.
  EXPECT_EQ(woken.read.rfind("read", 0), std::string::npos) << woken.read;
  // A non-empty wait error keeps the equalities below from passing on two empty strings.
  EXPECT_FALSE(woken.wait.empty());
  EXPECT_EQ(woken.read, woken.wait);
  EXPECT_EQ(woken.reply, woken.wait);
  EXPECT_EQ(woken.incoming, woken.wait);
  EXPECT_EQ(woken.openAfter, woken.wait);
}

TEST_F(OurClientWithOurServer, AbandonedHandshakeClosesTheStream) {
  // A peer that accepts and then says nothing.
  asio::ip::tcp::acceptor silent(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
  int port = silent.local_endpoint().port();
  asio::ip::tcp::socket peer(io.context());
  auto accepted = silent.async_accept(peer, asio::use_future);
  // This server is never dialled; it only supplies the host key and user key for the config.
  TestServer unused(io);
  ClientConfig config = clientConfig(unused);
  auto outcome = io.run([](int port, ClientConfig config) -> asio::awaitable<std::string> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    // With `||` the first to finish wins and the other is cancelled, so the deadline winning at
    // 300 ms cancels the stalled handshake.
    auto raced = co_await (dialOurServer(port, std::move(config)) || deadline.async_wait(asio::use_awaitable));
    co_return raced.index() == 1 ? std::string("deadline") : std::string("handshake returned first");
  }(port, config));
  EXPECT_EQ(outcome, "deadline");
  // The client closed its end: the silent peer reads our identification and KEXINIT, then EOF.
  accepted.get();
  // Drains the peer socket until it errors; EOF or reset count as the client closing, with a
  // 30-second guard.
  auto sawEnd = io.run([](asio::ip::tcp::socket& s) -> asio::awaitable<bool> {
    asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(30));
    auto drain = [](asio::ip::tcp::socket& s) -> asio::awaitable<bool> {
      std::vector<uint8_t> buffer(4096);
      while (true) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kAsTuple);
        if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
      }
    };
    auto raced = co_await (drain(s) || guard.async_wait(asio::use_awaitable));
    // True only if the drain finished first and ended at EOF or reset.
    co_return raced.index() == 0 && std::get<0>(raced);
  }(peer));
  EXPECT_TRUE(sawEnd);
}

TEST_F(OurClientWithOurServer, FailedAuthenticationListsTheRejections) {
  TestServer server(io);
  ClientConfig config = clientConfig(server);
  // A fresh key the server was never told about.
  SignerPtr stranger = *generateEd25519();
  config.signers = fixedSigners({stranger});
  auto connection = io.run(dialOurServer(server.port(), config));
  ASSERT_FALSE(connection.has_value());
  auto errors = server.waitForHandshakeErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  // The server's recorded error starts with this text and names the rejected key by fingerprint.
  EXPECT_EQ(errors[0].rfind("[ssh: no auth passed yet", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("unknown key " + fingerprintSha256(*stranger->publicKey())), std::string::npos) << errors[0];
}

// --- a hostile client against our server ---

struct HostileCase {
  const char* name;
  // Whether to log in before sending `messages`.
  bool authenticate;
  // Whether to open a session first, so `messages` gets the server's channel id.
  bool openChannelFirst;
  // What is sent, given the id the server gave our channel (when one was opened).
  std::function<std::vector<Bytes>(uint32_t serverChannel)> messages;
  // A piece of the reason the server gives in its DISCONNECT.
  const char* reason;
};

// Wraps a single message as the list a case returns.
std::vector<Bytes> one(Bytes message) { return {std::move(message)}; }

TEST_F(OurClientWithOurServer, BrokenConnectionProtocolRulesEndTheConnection) {
  TestServer server(io);
  server.allowKey(*userKey_->publicKey());
  // Each case breaks one connection-protocol rule, and the server must answer with a
  // protocol-error DISCONNECT.
  const std::vector<HostileCase> cases = {
      {"channel open before authentication", false, false,
       [](uint32_t) { return one(ChannelOpenMsg{"session", 0, 1 << 20, 32768, {}}.encode()); },
       "before authentication succeeded"},
      {"global request before authentication", false, false,
       [](uint32_t) { return one(GlobalRequestMsg{"keepalive@talvex", true, {}}.encode()); },
       "before authentication succeeded"},
      {"a server's message from a client", true, false, [](uint32_t) { return one(Bytes{kMsgUserauthSuccess}); },
       "after authentication"},
      {"data for a channel never opened", true, false,
       [](uint32_t) { return one(ChannelDataMsg{7, asBytes("x")}.encode()); }, "unknown channel 7"},
      {"a packet over the maximum packet size", true, true,
       [](uint32_t id) { return one(ChannelDataMsg{id, Bytes(32769)}.encode()); }, "exceed the maximum packet"},
      {"data beyond the advertised window", true, true,
       [](uint32_t id) {
         // Nobody reads the session, so 2 MiB (the default window) and one byte more overflow it.
         std::vector<Bytes> messages(64, ChannelDataMsg{id, Bytes(32768)}.encode());
         // 64 × 32768 bytes fill the 2 MiB window exactly, so this single byte is what overflows
         // it.
         messages.push_back(ChannelDataMsg{id, Bytes(1)}.encode());
         return messages;
       },
       "left in the window"},
      {"window adjust past 2^32-1", true, true,
       [](uint32_t id) { return one(WindowAdjustMsg{id, 0xffffffffu}.encode()); }, "overflows a window"},
      {"a reply to no request", true, false, [](uint32_t) { return one(RequestSuccessMsg{}.encode()); },
       "to no request"},
  };
  for (const auto& c : cases) {
    auto ending = io.run([](int port, SignerPtr key, const HostileCase& c) -> asio::awaitable<std::string> {
      // Each case gets a fresh connection.
      auto client = co_await ScriptedClient::connect(port);
      if (!client) co_return "connect: " + client.error().message();
      if (c.authenticate) {
        auto ok = co_await (*client)->authenticate("mallory", key);
        if (!ok) co_return "auth: " + ok.error().message();
      }
      uint32_t serverChannel = 0;
      if (c.openChannelFirst) {
        // A window of 32768 and packets of 32768 bytes from us: the server then sends its id.
        co_await (*client)->send(ChannelOpenMsg{"session", 0, 1 << 20, 32768, {}}.encode());
        auto reply = co_await (*client)->next();
        if (!reply) co_return "open: " + reply.error().message();
        auto confirmation = ChannelOpenConfirmationMsg::decode(*reply);
        if (!confirmation) co_return "open: " + confirmation.error().message();
        // The server's id for the channel, used as the recipient in the case's messages.
        serverChannel = confirmation->senderChannel;
      }
      for (const auto& message : c.messages(serverChannel)) {
        auto sent = co_await (*client)->send(message);
        // Sending stops once it fails, since the server may already have disconnected.
        if (!sent) break;
      }
      // The server must now disconnect; anything it says first is read past.
      while (true) {
        auto message = co_await (*client)->next();
        // The loop ends only when reading fails; that error text is what the case checks.
        if (!message) co_return message.error().message();
      }
    }(server.port(), userKey_, c));
    // The transport reports the DISCONNECT it received: reason 2 is a protocol error.
    EXPECT_NE(ending.find("disconnect, reason 2"), std::string::npos) << c.name << ": " << ending;
    EXPECT_NE(ending.find(c.reason), std::string::npos) << c.name << ": " << ending;
  }
}

}  // namespace
}  // namespace talvex::testing
