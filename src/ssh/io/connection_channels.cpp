// What the application asks of a connection and its channels, run on the strand: opening channels,
// global and channel requests with their replies, reading with window release, writing within the
// peer's window, EOF and close.
#include "ssh/connection/errors.h"
#include "ssh/connection/records.h"
#include "ssh/io/connection_core.h"
#include "ssh/wire/messages.h"

namespace talvex::ssh {

namespace {

// The channelClosed code separates a local close from a failure carried over from the connection.
base::Error closedChannelError() { return base::Error("ssh: channel closed", ConnErrc::channelClosed); }

// Why `channel` can take no more requests or data from us, if it cannot.
std::optional<base::Error> unusable(const ChannelCore& channel) {
  // A recorded failure is reported before a local close, so the cause of a broken channel wins
  // even if close() came later.
  if (channel.failure) return *channel.failure;
  if (channel.closedLocally || !channel.inTable) return closedChannelError();
  return std::nullopt;
}

}  // namespace

// The order is: wait for output space, take a local id from the table, register the core, send
// CHANNEL_OPEN with our window and maximum packet, then wait until the reader moves openState off
// `opening`.
asio::awaitable<base::Result<std::shared_ptr<ChannelCore>>> ConnectionCore::openChannel(std::string type, Bytes extra) {
  auto space = co_await waitForOutputSpace();
  if (!space) co_return std::unexpected(space.error());
  auto state = table_.openLocal(settings_.limits);
  // The table's refusal is returned as is; nothing has been sent yet.
  if (!state) co_return std::unexpected(state.error());
  auto channel = std::make_shared<ChannelCore>(strand_, type);
  channel->localId = (*state)->localId;
  channel->openState = ChannelCore::OpenState::opening;
  // The channel is placed before the open is sent, so the reader can find it by local id when the
  // answer arrives.
  placeChannel(channel);
  auto sent = send(ChannelOpenMsg{type, channel->localId, settings_.limits.window, settings_.limits.maxPacket, extra}.encode());
  if (!sent) co_return std::unexpected(sent.error());
  while (channel->openState == ChannelCore::OpenState::opening) {
    if (channel->failure) co_return std::unexpected(*channel->failure);
    auto cancelState = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancelState)) {
      // On cancellation the channel is flagged `abandoned`, not removed: the peer's answer is
      // still expected for this local id.
      channel->abandoned = true;
      co_return std::unexpected(cancelledError());
    }
    co_await channel->changed.wait();
  }
  // A refusal is checked before `failure`, so the peer's reason code and text reach the caller
  // rather than a generic error.
  if (channel->openState == ChannelCore::OpenState::refused) co_return std::unexpected(*channel->openError);
  if (channel->failure) co_return std::unexpected(*channel->failure);
  co_return channel;
}

asio::awaitable<base::Result<std::pair<bool, Bytes>>> ConnectionCore::sendGlobalRequest(std::string type, bool wantReply,
                                                                                        Bytes payload) {
  auto space = co_await waitForOutputSpace();
  if (!space) co_return std::unexpected(space.error());
  if (auto sent = send(GlobalRequestMsg{type, wantReply, payload}.encode()); !sent) co_return std::unexpected(sent.error());
  if (!wantReply) co_return std::pair{false, Bytes{}};
  // The slot is shared with the queue, so whoever answers can fill it after this coroutine
  // suspends.
  auto waiter = std::make_shared<ReplySlot<std::pair<bool, Bytes>>>();
  globalWaiters_.push_back(waiter);
  while (!waiter->result) {
    // A waiter that gives up stays queued: replies are matched to requests by their order.
    auto cancelState = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
    // stateChanged_ is connection-wide. Every wakeup rechecks this request's own slot and sleeps
    // again if it is still empty.
    co_await stateChanged_.wait();
  }
  co_return std::move(*waiter->result);
}

asio::awaitable<base::Result<size_t>> ConnectionCore::channelRead(std::shared_ptr<ChannelCore> channel,
                                                                  std::span<uint8_t> buffer, DataStream stream) {
  ByteQueue& queue = stream == DataStream::data ? channel->data : channel->stderrData;
  while (true) {
    if (channel->closedLocally) co_return std::unexpected(closedChannelError());
    // An empty buffer returns 0 at once. Otherwise whatever is queued is copied: with 10 bytes
    // queued and a 4-byte buffer, 4 are returned and 6 stay.
    if (!queue.empty() || buffer.empty()) {
      size_t n = queue.read(buffer);
      // Only the bytes just consumed are released. Buffered data therefore never exceeds the
      // window we advertised, and a stalled reader stops the peer.
      releaseWindow(*channel, n);
      co_return n;
    }
    // EOF is checked only once the queue is empty, so data sent before EOF is still delivered.
    if (channel->eof) co_return size_t(0);
    // A failure is checked after EOF, so an ending that follows the peer's EOF still reads as 0.
    if (channel->failure) co_return std::unexpected(*channel->failure);
    auto cancelState = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
    co_await channel->readable.wait();
  }
}

asio::awaitable<base::Result<void>> ConnectionCore::channelWrite(std::shared_ptr<ChannelCore> channel, ByteView data,
                                                                 DataStream stream) {
  while (!data.empty()) {
    // Rechecked on every pass, because the channel may be closed or fail during any of the waits
    // below.
    if (auto reason = unusable(*channel)) co_return std::unexpected(*reason);
    // Before taking window, wait until the connection's output is no longer congested. Otherwise
    // reserved window would sit behind a backlog.
    if (outputCongested()) {
      auto cancelState = co_await asio::this_coro::cancellation_state;
      if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
      co_await outputSpace_.wait();
      continue;
    }
    auto granted = table_.reserveSend(channel->localId, data.size());
    if (!granted) co_return std::unexpected(granted.error());
    // Zero granted means the peer's window is used up. The loop waits on `changed` and asks again.
    if (*granted == 0) {
      auto cancelState = co_await asio::this_coro::cancellation_state;
      if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
      co_await channel->changed.wait();
      continue;
    }
    const uint32_t peerId = table_.find(channel->localId)->peerId;
    if (stream == DataStream::data) {
      // One packet of `granted` bytes. If a 10000-byte write is granted 4000, this sends 4000 and
      // the loop goes on with the last 6000.
      ChannelDataMsg{peerId, data.first(*granted)}.encodeInto(scratch_);
    } else {
      ChannelExtendedDataMsg{peerId, kExtendedDataStderr, data.first(*granted)}.encodeInto(scratch_);
    }
    // scratch_ is reused for every packet of every write.
    if (auto sent = send(scratch_); !sent) co_return std::unexpected(sent.error());
    data = data.subspan(*granted);
  }
  co_return base::Result<void>{};
}

base::Result<void> ConnectionCore::channelCloseWrite(ChannelCore& channel) {
  if (auto reason = unusable(channel)) return std::unexpected(*reason);
  ChannelState* state = table_.find(channel.localId);
  // A repeated EOF succeeds without sending. After our CLOSE, EOF is refused instead.
  if (state->eofSent) return {};
  if (state->closeSent) return std::unexpected(closedChannelError());
  auto sent = send(ChannelEofMsg{state->peerId}.encode());
  if (!sent) return sent;
  // EOF is marked only after a successful send, so a failed send can be retried.
  table_.markEofSent(channel.localId);
  return {};
}

void ConnectionCore::channelClose(ChannelCore& channel) {
  // Idempotent: a second close, or the destructor after close(), returns here.
  if (channel.closedLocally) return;
  channel.closedLocally = true;
  channel.data.clear();
  channel.stderrData.clear();
  // CLOSE is sent only when established, still in the table, not yet sent and no longer opening.
  // While opening, the peer's channel number is not yet known.
  if (phase_ == Phase::established && channel.inTable) {
    ChannelState* state = table_.find(channel.localId);
    if (state != nullptr && !state->closeSent && !state->opening) {
      // The channel is detached only if the send and the table update both succeed.
      if (send(ChannelCloseMsg{state->peerId}.encode()) && table_.markCloseSent(channel.localId)) detach(channel);
    }
  }
  base::Error closed = closedChannelError();
  // Pending request waiters get the closed error. Notifying both events then wakes blocked reads,
  // writes and requests, which see closedLocally.
  for (auto& waiter : channel.replyWaiters) waiter->result = std::unexpected(closed);
  channel.replyWaiters.clear();
  // Closing the queue still hands out requests already queued, then reports the error.
  channel.requests->close(closed);
  channel.readable.notify();
  channel.changed.notify();
}

asio::awaitable<base::Result<bool>> ConnectionCore::channelRequest(std::shared_ptr<ChannelCore> channel, std::string type,
                                                                   bool wantReply, Bytes payload) {
  auto space = co_await waitForOutputSpace();
  if (!space) co_return std::unexpected(space.error());
  if (auto reason = unusable(*channel)) co_return std::unexpected(*reason);
  ChannelState* state = table_.find(channel->localId);
  // unusable() does not look at closeSent, so that is checked here. Once we have sent CLOSE, no
  // request may follow.
  if (state->closeSent) co_return std::unexpected(closedChannelError());
  auto sent = send(ChannelRequestMsg{state->peerId, type, wantReply, payload}.encode());
  if (!sent) co_return std::unexpected(sent.error());
  if (!wantReply) co_return false;
  // Counts the replies owed on this channel. The waiter is queued in the same order as its
  // request.
  ++state->repliesExpected;
  auto waiter = std::make_shared<ReplySlot<bool>>();
  channel->replyWaiters.push_back(waiter);
  while (!waiter->result) {
    auto cancelState = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
    co_await channel->changed.wait();
  }
  // The slot holds either the peer's answer or the error set when the channel closed.
  co_return *waiter->result;
}

}  // namespace talvex::ssh
