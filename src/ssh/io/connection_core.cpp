// ConnectionCore's life: construction, the reader and writer loops, output and backpressure, and
// the one way a connection ends.
#include "ssh/io/connection_core.h"

#include <algorithm>

#include "ssh/auth/auth_error.h"
#include "ssh/connection/errors.h"
#include "ssh/wire/messages.h"

namespace talvex::ssh {

ChannelCore::ChannelCore(const Strand& strand, std::string channelType)
    : type(std::move(channelType)),
      readable(strand),
      changed(strand),
      requests(std::make_shared<AsyncQueue<ChannelRequest>>(strand, kChannelRequestQueueCapacity)) {}

namespace {

// A stream made on a strand (an accepted socket whose task runs there) lends the connection that
// strand; any other stream gets a new one.
Strand strandFor(const asio::any_io_executor& executor) {
  if (const Strand* strand = executorAs<Strand>(executor)) return *strand;
  return asio::make_strand(executor);
}

}  // namespace

ConnectionCore::ConnectionCore(std::unique_ptr<Stream> stream, Transport transport, ChannelSettings channels)
    : strand_(strandFor(stream->executor())),
      stream_(std::move(stream)),
      transport_(std::move(transport)),
      settings_(channels),
      table_(channels.maxChannels),
      incomingChannels_(std::make_shared<AsyncQueue<NewChannel>>(strand_, kIncomingQueueCapacity)),
      globalRequests_(std::make_shared<AsyncQueue<GlobalRequest>>(strand_, kIncomingQueueCapacity)),
      outputReady_(strand_),
      outputSpace_(strand_),
      stateChanged_(strand_),
      closeTimer_(strand_) {
  info_.role = transport_.role();
  info_.remoteAddress = stream_->remoteAddress();
  info_.ourVersion = transport_.ourVersion();
}

ConnectionCore::~ConnectionCore() = default;

void ConnectionCore::startLoops() {
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self] { return self->readLoop(); }, asio::detached);
  asio::co_spawn(strand_, [self] { return self->writeLoop(); }, asio::detached);
}

asio::awaitable<void> ConnectionCore::readLoop() {
  auto self = shared_from_this();
  while (phase_ != Phase::closed) {
    if (unwrittenOutput() >= kReadPauseLimit) {
      co_await outputSpace_.wait();
      continue;
    }
    // Straight into the transport's input: nothing is copied between the socket and the decryption.
    auto n = co_await stream_->readSome(transport_.inputSpace(readSize_));
    if (phase_ == Phase::closed) break;
    if (!n) {
      fail(base::Error::wrap("ssh: connection lost: ", n.error()));
      break;
    }
    if (*n == 0) {
      fail(base::Error("ssh: connection closed by peer", ConnErrc::connectionClosed));
      break;
    }
    auto received = transport_.receiveAppended(*n);
    wakeWriter();
    if (*n == readSize_ && readSize_ < kReadBufferSize) {
      readSize_ = std::min(readSize_ * 8, kReadBufferSize);
    } else if (quietAfter(*n)) {
      releaseIdleBuffers();
    }
    if (!received) {
      // The transport has queued its own DISCONNECT, or the peer sent one.
      fail(received.error());
      break;
    }
    if (!authStarted_ && transport_.keysReady()) startAuthentication();
    while (phase_ != Phase::closed) {
      auto message = transport_.nextMessage();
      if (!message) break;
      if (auto handled = dispatchOrDefer(std::move(*message)); !handled) {
        disconnect(handled.error());
        break;
      }
      // A stream the application is slow to drain holds the reader, and with it the peer.
      while (blockedOn_ && blockedOn_->full() && !blockedOn_->closed() && phase_ != Phase::closed) {
        co_await blockedOn_->space().wait();
      }
      blockedOn_.reset();
    }
  }
}

asio::awaitable<void> ConnectionCore::writeLoop() {
  auto self = shared_from_this();
  while (true) {
    ByteView pending = transport_.pendingOutput();
    if (pending.empty()) {
      if (phase_ == Phase::closed) break;
      co_await outputReady_.wait();
      continue;
    }
    // The transport appends to its buffer while this write is out, so the bytes are taken out of it:
    // everything sealed so far goes in one write.
    transport_.takeOutput(writeBuffer_);
    inFlight_ = writeBuffer_.size();
    auto written = co_await stream_->write(writeBuffer_);
    inFlight_ = 0;
    if (quietAfter(writeBuffer_.size())) Bytes().swap(writeBuffer_);
    outputSpace_.notify();
    if (!written) {
      fail(base::Error::wrap("ssh: connection lost: ", written.error()));
      break;
    }
  }
  closeStream();
}

asio::awaitable<void> ConnectionCore::closeGuard() {
  auto self = shared_from_this();
  auto [ec] = co_await closeTimer_.async_wait(kAsTuple);
  if (!ec) closeStream();
}

void ConnectionCore::closeStream() {
  closeTimer_.cancel();
  if (streamClosed_) return;
  streamClosed_ = true;
  stream_->close();
}

bool ConnectionCore::quietAfter(size_t size) {
  const auto now = std::chrono::steady_clock::now();
  if (size >= kBulkIo) {
    lastBulkIo_ = now;
    return false;
  }
  return now - lastBulkIo_ >= kQuietBeforeRelease;
}

void ConnectionCore::releaseIdleBuffers() {
  readSize_ = kReadBufferIdle;
  if (inFlight_ == 0) Bytes().swap(writeBuffer_);
  transport_.releaseIdleBuffers();
  for (auto& channel : channels_) {
    if (!channel) continue;
    channel->data.releaseIfEmpty();
    channel->stderrData.releaseIfEmpty();
  }
}

size_t ConnectionCore::unwrittenOutput() const {
  return inFlight_ + transport_.pendingOutput().size() + transport_.heldBytes();
}

asio::awaitable<base::Result<void>> ConnectionCore::waitForOutputSpace() {
  while (true) {
    if (phase_ == Phase::closed) co_return std::unexpected(closedError());
    if (!outputCongested()) co_return base::Result<void>{};
    auto cancelState = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
    co_await outputSpace_.wait();
  }
}

base::Result<void> ConnectionCore::send(ByteView payload) {
  if (phase_ == Phase::closed) return std::unexpected(closedError());
  auto sent = transport_.send(payload);
  wakeWriter();
  if (!sent) {
    fail(sent.error());
    return sent;
  }
  return {};
}

base::Error ConnectionCore::closedError() const {
  if (closeError_) return *closeError_;
  return base::Error("ssh: connection closed", ConnErrc::connectionClosed);
}

void ConnectionCore::disconnect(const base::Error& error) {
  if (phase_ == Phase::closed) return;
  // Auth errors carry a reason and a description fit for the peer; their own text is for our log.
  std::string text = error.message();
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code().category() == authCategory()) {
      text = e->code().message();
      break;
    }
  }
  transport_.disconnect(disconnectReason(error), text);
  wakeWriter();
  fail(error);
}

void ConnectionCore::close(base::Error reason, uint32_t disconnectReason, std::string_view disconnectText) {
  if (phase_ == Phase::closed) return;
  transport_.disconnect(disconnectReason, disconnectText);
  wakeWriter();
  fail(std::move(reason));
}

void ConnectionCore::fail(base::Error error) {
  if (phase_ == Phase::closed) return;
  if (phase_ == Phase::handshake) error = handshakeError(error);
  phase_ = Phase::closed;
  closeError_ = error;
  for (auto& channel : channels_) {
    if (channel) endChannel(*channel, error);
  }
  channels_.clear();
  for (auto& waiter : globalWaiters_) waiter->result = std::unexpected(error);
  globalWaiters_.clear();
  incomingChannels_->close(error);
  globalRequests_->close(error);
  deferred_.clear();
  stateChanged_.notify();
  outputSpace_.notify();
  wakeWriter();
  // The writer flushes what is queued and closes the stream; a peer that does not read gets this long.
  closeTimer_.expires_after(kCloseFlushTime);
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->closeGuard(); }, asio::detached);
}

void ConnectionCore::endChannel(ChannelCore& channel, const base::Error& error) {
  if (!channel.failure) channel.failure = error;
  channel.inTable = false;
  for (auto& waiter : channel.replyWaiters) waiter->result = std::unexpected(error);
  channel.replyWaiters.clear();
  channel.requests->close(error);
  channel.readable.notify();
  channel.changed.notify();
}

asio::awaitable<base::Result<void>> ConnectionCore::waitClosed() {
  while (phase_ != Phase::closed) {
    auto cancelState = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
    co_await stateChanged_.wait();
  }
  co_return std::unexpected(*closeError_);
}

void ConnectionCore::requestRekey() {
  if (phase_ != Phase::established) return;
  transport_.requestRekey();
  wakeWriter();
}

}  // namespace talvex::ssh
