// Channel's methods: each hops to the connection's strand and runs there.
#include "ssh/io/channel.h"

#include "ssh/connection/session_requests.h"
#include "ssh/io/connection_core.h"

namespace talvex::ssh {

// Both shared pointers are kept for the Channel's whole life. The methods below copy them into
// their strand tasks, so a pending task still holds the core and channel state if the Channel is
// destroyed meanwhile.
Channel::Channel(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<ChannelCore> channel)
    : connection_(std::move(connection)), channel_(std::move(channel)) {}

// close() only posts to the strand, so destruction never waits. The posted task holds its own
// references, so CLOSE goes out after this object is gone.
Channel::~Channel() { close(); }

const std::string& Channel::type() const { return channel_->type; }

asio::awaitable<base::Result<size_t>> Channel::read(std::span<uint8_t> buffer) {
  // The strand task captures copies of the shared pointers, not `this`. `buffer` is a span, so the
  // caller's memory must stay valid until the co_await completes.
  return onStrand(connection_->strand(), [core = connection_, channel = channel_, buffer] {
    return core->channelRead(channel, buffer, DataStream::data);
  });
}

asio::awaitable<base::Result<size_t>> Channel::readStderr(std::span<uint8_t> buffer) {
  return onStrand(connection_->strand(), [core = connection_, channel = channel_, buffer] {
    // Same path as read(), but drains the stderr buffer, which shares the channel's one receive
    // window with data.
    return core->channelRead(channel, buffer, DataStream::stderrData);
  });
}

asio::awaitable<base::Result<void>> Channel::write(ByteView data) {
  return onStrand(connection_->strand(), [core = connection_, channel = channel_, data] {
    return core->channelWrite(channel, data, DataStream::data);
  });
}

asio::awaitable<base::Result<void>> Channel::writeStderr(ByteView data) {
  return onStrand(connection_->strand(), [core = connection_, channel = channel_, data] {
    return core->channelWrite(channel, data, DataStream::stderrData);
  });
}

asio::awaitable<base::Result<void>> Channel::closeWrite() {
  return onStrand(connection_->strand(),
                  [core = connection_, channel = channel_]() -> asio::awaitable<base::Result<void>> {
                    // channelCloseWrite is synchronous. Wrapping it in a coroutine gives onStrand
                    // the awaitable shape it expects.
                    co_return core->channelCloseWrite(*channel);
                  });
}

void Channel::close() {
  // post rather than onStrand: close() returns at once and can run in the destructor. Repeated
  // calls are harmless because channelClose returns early once closedLocally is set.
  asio::post(connection_->strand(), [core = connection_, channel = channel_] { core->channelClose(*channel); });
}

asio::awaitable<base::Result<bool>> Channel::sendRequest(std::string_view type, bool wantReply, ByteView payload) {
  // `type` and the payload are copied into an owned string and Bytes, since the caller's views may
  // not outlive the hop. `mutable` lets them be moved into channelRequest.
  return onStrand(connection_->strand(), [core = connection_, channel = channel_, type = std::string(type), wantReply,
                                          data = Bytes(payload.begin(), payload.end())]() mutable {
    return core->channelRequest(channel, std::move(type), wantReply, std::move(data));
  });
}

// The wrapper shares the channel's request queue, so requests that arrive later are still taken
// through it.
ChannelRequests Channel::requests() { return ChannelRequests(channel_->requests); }

asio::any_io_executor Channel::executor() const { return connection_->strand(); }

asio::awaitable<base::Result<bool>> requestPty(Channel& channel, std::string_view term, uint32_t columns, uint32_t rows) {
  // Pixel sizes as OpenSSH's client sends them when it does not know better, and no terminal modes
  // but the end marker.
  PtyRequest pty{std::string(term), columns, rows, columns * 8, rows * 8, Bytes{0}};
  // For an 80x24 terminal this sends 640x192 pixels. wantReply is true, so the caller learns
  // whether the server granted the pty.
  return channel.sendRequest("pty-req", true, pty.encode());
}

asio::awaitable<base::Result<bool>> requestShell(Channel& channel) { return channel.sendRequest("shell", true); }

asio::awaitable<base::Result<bool>> requestExec(Channel& channel, std::string_view command) {
  return channel.sendRequest("exec", true, ExecRequest{std::string(command)}.encode());
}

asio::awaitable<base::Result<void>> sendWindowChange(Channel& channel, uint32_t columns, uint32_t rows) {
  // Without a reply, sendRequest yields false once the request is sent. That bool is discarded;
  // only a failure to send is passed on, which turns Result<bool> into Result<void>.
  auto sent = co_await channel.sendRequest("window-change", false, WindowChange{columns, rows, columns * 8, rows * 8}.encode());
  if (!sent) co_return std::unexpected(sent.error());
  co_return base::Result<void>{};
}

}  // namespace talvex::ssh
