// Connection's methods: each hops to the connection's strand and runs there.
#include "ssh/io/connection.h"

#include "ssh/connection/errors.h"
#include "ssh/io/connection_core.h"
#include "ssh/wire/messages.h"

namespace talvex::ssh {

// info_ is copied from the core once, here. The getters read this copy without hopping to the
// strand.
Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)), info_(core_->info()) {}

Connection::~Connection() { close(); }

asio::awaitable<base::Result<std::shared_ptr<Channel>>> Connection::openChannel(std::string_view type, ByteView extra) {
  // A named lambda: see onStrand about temporaries inside co_await.
  auto open = [core = core_, type = std::string(type), data = Bytes(extra.begin(), extra.end())]() mutable {
    // `type` and `extra` are moved out of owned copies made before the hop, because the caller's
    // views may not outlive it.
    return core->openChannel(std::move(type), std::move(data));
  };
  auto opened = co_await onStrand(core_->strand(), std::move(open));
  if (!opened) co_return std::unexpected(opened.error());
  // The core only returns channel state. The application-facing Channel is built back on the
  // caller's side and shares core_, so the channel keeps the connection alive.
  co_return std::make_shared<Channel>(core_, std::move(*opened));
}

asio::awaitable<base::Result<std::pair<bool, Bytes>>> Connection::sendRequest(std::string_view type, bool wantReply,
                                                                              ByteView payload) {
  return onStrand(core_->strand(), [core = core_, type = std::string(type), wantReply,
                                    data = Bytes(payload.begin(), payload.end())]() mutable {
    return core->sendGlobalRequest(std::move(type), wantReply, std::move(data));
  });
}

IncomingChannels Connection::incomingChannels() { return IncomingChannels(core_->incomingChannels()); }

GlobalRequests Connection::globalRequests() { return GlobalRequests(core_->globalRequests()); }

void Connection::close() {
  // post so close() returns at once and works from the destructor. The task holds its own core
  // reference.
  asio::post(core_->strand(), [core = core_] {
    core->close(base::Error("ssh: connection closed", ConnErrc::connectionClosed), kDisconnectByApplication,
                "closed by application");
  });
}

asio::awaitable<base::Error> Connection::wait() {
  auto waitClosed = [core = core_] { return core->waitClosed(); };
  auto ended = co_await onStrand(core_->strand(), std::move(waitClosed));
  // A success from waitClosed would mean nothing ended, so it becomes a "still open" error.
  // Otherwise the result's error is the one that ended the connection.
  co_return ended ? base::Error("ssh: connection still open") : ended.error();
}

void Connection::requestRekey() {
  asio::post(core_->strand(), [core = core_] { core->requestRekey(); });
}

asio::awaitable<base::Result<uint64_t>> Connection::keyExchangeCount() {
  return onStrand(core_->strand(), [core = core_]() -> asio::awaitable<base::Result<uint64_t>> {
    // keyExchangeCount is synchronous. The coroutine wrapper only fits onStrand's form.
    co_return core->keyExchangeCount();
  });
}

// This is the strand's inner executor, not the strand itself, unlike Channel::executor().
asio::any_io_executor Connection::executor() const { return core_->strand().get_inner_executor(); }

}  // namespace talvex::ssh
