// Dispatch of everything the peer sends once authenticated: connection-protocol messages go through
// the channel table's rules to the channels and the application's streams; anything else is either
// ignored as RFC 4252 asks, refused as a protocol error, or answered with UNIMPLEMENTED.
#include "ssh/connection/errors.h"
#include "ssh/connection/records.h"
#include "ssh/io/connection_core.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

namespace {

// A record that failed to decode is the peer's protocol error.
template <typename T>
base::Result<T> decoded(base::Result<T> record) {
  // A record the decoder rejected becomes the peer's protocol error through asProtocolError, so
  // the reader, which passes any failed dispatch to disconnect(), ends the connection for it; a
  // good record passes through as it came.
  if (!record) return std::unexpected(asProtocolError(record.error()));
  return record;
}

// Given to the waiters and request stream of a channel the peer closed, while the connection stays
// up; fail() gives out the connection's own error instead.
base::Error channelClosedError() { return base::Error("ssh: channel closed", ConnErrc::channelClosed); }

}  // namespace

// Until authentication has succeeded every message belongs to it. Afterwards a message is handled
// as connection protocol, ignored (a late USERAUTH_REQUEST reaching a server), refused as a
// protocol error (any other number below the connection range), or answered with UNIMPLEMENTED
// (anything above it).
base::Result<void> ConnectionCore::dispatch(const IncomingMessage& message) {
  if (phase_ == Phase::handshake) return handleAuthMessage(message);
  const uint8_t type = message.payload[0];
  // Numbers inside this range that have no case in handleConnectionMessage still end there as a
  // protocol error.
  if (type >= kMsgGlobalRequest && type <= kMsgChannelFailure) return handleConnectionMessage(message.payload);
  if (type == kMsgUserauthRequest && info_.role == Role::Server) return {};  // RFC 4252 section 5.1
  // This includes a USERAUTH_REQUEST sent to a client, since only the server ignores it.
  if (type < kMsgGlobalRequest) {
    return std::unexpected(protocolErrorf("{} after authentication", messageName(type)));
  }
  // Numbers no one assigned us (RFC 4253 section 11.4).
  Writer reply(5);
  reply.byte(kMsgUnimplemented).u32(message.sequence);
  return send(reply.bytes());
}

base::Result<void> ConnectionCore::handleConnectionMessage(ByteView payload) {
  switch (payload[0]) {
    case kMsgGlobalRequest:
      return onGlobalRequest(payload);
    case kMsgRequestSuccess:
      return onGlobalReply(payload, true);
    case kMsgRequestFailure:
      return onGlobalReply(payload, false);
    case kMsgChannelOpen:
      return onChannelOpen(payload);
    case kMsgChannelOpenConfirmation:
      return onOpenConfirmation(payload);
    case kMsgChannelOpenFailure:
      return onOpenFailure(payload);
    case kMsgChannelWindowAdjust:
      return onWindowAdjust(payload);
    case kMsgChannelData:
      return onData(payload);
    case kMsgChannelExtendedData:
      return onExtendedData(payload);
    case kMsgChannelEof:
      return onEof(payload);
    case kMsgChannelClose:
      return onClose(payload);
    case kMsgChannelRequest:
      return onChannelRequest(payload);
    case kMsgChannelSuccess:
      return onChannelReply(payload, true);
    case kMsgChannelFailure:
      return onChannelReply(payload, false);
  }
  // Reached only by numbers inside the connection range that no case above names.
  return std::unexpected(protocolErrorf("unexpected {}", messageName(payload[0])));
}

// The request goes to the application through globalRequests_. Once that queue is full,
// backpressure() makes the reader wait for space before it handles the next message, so a peer
// flooding requests is slowed.
base::Result<void> ConnectionCore::onGlobalRequest(ByteView payload) {
  auto msg = decoded(GlobalRequestMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  GlobalRequest request;
  request.core_ = weak_from_this();
  request.type_ = std::string(msg->type);
  request.wantReply_ = msg->wantReply;
  request.payload_.assign(msg->data.begin(), msg->data.end());
  // Replies must leave in the order the requests came. The ticket is this request's place in
  // globalReplyOrder_, and answerGlobalRequest drains it.
  if (msg->wantReply) {
    request.ticket_ = globalReplyOrder_.ticket();
    request.pending_ = true;
  }
  globalRequests_->push(std::move(request));
  if (globalRequests_->full()) backpressure(globalRequests_);
  return {};
}

// The peer answers our requests in the order we sent them, so each reply goes to the oldest
// waiter. stateChanged_ wakes whoever waits on that slot. A failure carries no data, so its pair
// holds an empty payload.
base::Result<void> ConnectionCore::onGlobalReply(ByteView payload, bool ok) {
  Bytes data;
  if (ok) {
    auto msg = decoded(RequestSuccessMsg::decode(payload));
    if (!msg) return std::unexpected(msg.error());
    data.assign(msg->data.begin(), msg->data.end());
  } else if (auto msg = decoded(RequestFailureMsg::decode(payload)); !msg) {
    return std::unexpected(msg.error());
  }
  // Decoding comes first, so a malformed reply is reported as malformed even when no request is
  // outstanding.
  if (globalWaiters_.empty()) return std::unexpected(protocolErrorf("{} to no request", messageName(payload[0])));
  auto waiter = std::move(globalWaiters_.front());
  globalWaiters_.pop_front();
  waiter->result = std::pair{ok, std::move(data)};
  stateChanged_.notify();
  return {};
}

// This does nothing once the connection has ended or when answer() refuses the ticket. Otherwise
// each reply that next() releases is sent, and the loop stops at the first failed send, which has
// already ended the connection through fail().
void ConnectionCore::answerGlobalRequest(uint64_t ticket, bool ok, Bytes payload) {
  if (phase_ != Phase::established) return;
  if (!globalReplyOrder_.answer(ticket, {ok, std::move(payload)})) return;
  while (auto reply = globalReplyOrder_.next()) {
    // A failure message has no payload, so the application's payload is dropped for a refusal.
    Bytes message = reply->first ? RequestSuccessMsg{reply->second}.encode() : RequestFailureMsg{}.encode();
    if (!send(message)) return;
  }
}

// Opens go to the application as NewChannel and take no table slot until acceptChannel. So several
// queued opens can pass the full() check here, and acceptRemote refuses any that no longer fit.
base::Result<void> ConnectionCore::onChannelOpen(ByteView payload) {
  auto msg = decoded(ChannelOpenMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  // Refusals the application need not see.
  if (msg->maxPacket == 0) {
    return send(ChannelOpenFailureMsg{msg->senderChannel, kOpenConnectFailed, "maximum packet size of 0", ""}.encode());
  }
  if (table_.full()) {
    return send(ChannelOpenFailureMsg{msg->senderChannel, kOpenResourceShortage, "too many channels", ""}.encode());
  }
  NewChannel open;
  open.core_ = weak_from_this();
  open.type_ = std::string(msg->type);
  open.extra_.assign(msg->extra.begin(), msg->extra.end());
  open.peerId_ = msg->senderChannel;
  open.peerWindow_ = msg->initialWindow;
  open.peerMaxPacket_ = msg->maxPacket;
  open.pending_ = true;
  incomingChannels_->push(std::move(open));
  if (incomingChannels_->full()) backpressure(incomingChannels_);
  return {};
}

// The channel is placed before the confirmation goes out, so every id the table holds has a core
// in channels_, which channelAt relies on. If the send fails, fail() finds the channel there and
// ends it with the connection's error.
base::Result<std::shared_ptr<ChannelCore>> ConnectionCore::acceptChannel(const std::string& type, uint32_t peerId,
                                                                         uint32_t peerWindow, uint32_t peerMaxPacket) {
  if (phase_ != Phase::established) return std::unexpected(closedError());
  auto state = table_.acceptRemote(peerId, peerWindow, peerMaxPacket, settings_.limits);
  if (!state) {
    // The peer's open is refused with resource shortage, carrying the table's own message, and the
    // application gets the error.
    rejectChannel(peerId, kOpenResourceShortage, state.error().message());
    return std::unexpected(state.error());
  }
  auto channel = std::make_shared<ChannelCore>(strand_, type);
  channel->localId = (*state)->localId;
  placeChannel(channel);
  auto sent = send(ChannelOpenConfirmationMsg{peerId, channel->localId, settings_.limits.window,
                                              settings_.limits.maxPacket, {}}
                       .encode());
  if (!sent) return std::unexpected(sent.error());
  return channel;
}

// Once the connection has ended, nothing is sent. A failed send has already ended the connection,
// so its result is not needed here.
void ConnectionCore::rejectChannel(uint32_t peerId, uint32_t reason, std::string_view message) {
  if (phase_ != Phase::established) return;
  send(ChannelOpenFailureMsg{peerId, reason, message, ""}.encode());
}

// Local ids index channels_ directly. For example, localId 3 with a size of 2 resizes to 4, and
// slot 2 stays empty until an id lands there.
void ConnectionCore::placeChannel(const std::shared_ptr<ChannelCore>& channel) {
  if (channels_.size() <= channel->localId) channels_.resize(channel->localId + 1);
  channels_[channel->localId] = channel;
}

// inTable makes this idempotent. Resetting the slot drops only the core's reference; the
// application's Channel may still hold the ChannelCore.
void ConnectionCore::detach(ChannelCore& channel) {
  if (!channel.inTable) return;
  channel.inTable = false;
  // Keep the table's slot vector and ours the same length; the slot is free for reuse.
  channels_[channel.localId].reset();
}

// table_.onOpenConfirmation has vouched for the id, so channelAt cannot reach an empty slot.
base::Result<void> ConnectionCore::onOpenConfirmation(ByteView payload) {
  auto msg = decoded(ChannelOpenConfirmationMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  auto state = table_.onOpenConfirmation(*msg);
  if (!state) return std::unexpected(state.error());
  ChannelCore& channel = channelAt(msg->recipientChannel);
  channel.openState = ChannelCore::OpenState::open;
  if (channel.abandoned) {
    // Its opener gave up waiting: nobody will use it.
    channel.closedLocally = true;
    // The CLOSE is addressed by the peer's id, which the confirmation just supplied. The id stays
    // in the table until the peer's own CLOSE arrives and onClose detaches it.
    auto sent = send(ChannelCloseMsg{msg->senderChannel}.encode());
    if (!sent) return sent;
    table_.markCloseSent(channel.localId);
    return {};
  }
  channel.changed.notify();
  return {};
}

// The table frees the id on a failure. The opener is woken before detach(), and it finds openError
// set and the channel marked refused.
base::Result<void> ConnectionCore::onOpenFailure(ByteView payload) {
  auto msg = decoded(ChannelOpenFailureMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  auto freed = table_.onOpenFailure(msg->recipientChannel);
  if (!freed) return std::unexpected(freed.error());
  ChannelCore& channel = channelAt(msg->recipientChannel);
  channel.openState = ChannelCore::OpenState::refused;
  channel.openError = openChannelRefused(msg->reason, std::string(msg->description));
  channel.changed.notify();
  detach(channel);
  return {};
}

base::Result<void> ConnectionCore::onWindowAdjust(ByteView payload) {
  auto msg = decoded(WindowAdjustMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  auto state = table_.onWindowAdjust(msg->recipientChannel, msg->bytesToAdd);
  if (!state) return std::unexpected(state.error());
  // Wakes writers waiting on the peer's window, which the table has just grown.
  channelAt(msg->recipientChannel).changed.notify();
  return {};
}

base::Result<void> ConnectionCore::onData(ByteView payload) {
  auto msg = decoded(ChannelDataMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  return takeData(msg->recipientChannel, msg->data, DataStream::data, true);
}

base::Result<void> ConnectionCore::onExtendedData(ByteView payload) {
  auto msg = decoded(ChannelExtendedDataMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  // Only stderr has a reader; other types still count against the window and are dropped.
  return takeData(msg->recipientChannel, msg->data, DataStream::stderrData, msg->dataType == kExtendedDataStderr);
}

// The table checks the bytes against the window before anything else, so data overrunning the
// window is an error even on a channel we closed. Bytes that are dropped because nobody will read
// them are credited back at once. Bytes that are kept earn no window here.
base::Result<void> ConnectionCore::takeData(uint32_t localId, ByteView data, DataStream stream, bool keep) {
  auto state = table_.onData(localId, data.size(), stream);
  if (!state) return std::unexpected(state.error());
  ChannelCore& channel = channelAt(localId);
  if (channel.closedLocally) return {};  // in flight when we closed; nobody reads it
  if (!keep) {
    releaseWindow(channel, data.size());
    return {};
  }
  (stream == DataStream::data ? channel.data : channel.stderrData).append(data);
  channel.readable.notify();
  return {};
}

// consume() returns how much window to grant, which is 0 until an adjust is due. Nothing is
// granted after the connection has ended or after a CLOSE either way. A failed send has already
// ended the connection.
void ConnectionCore::releaseWindow(ChannelCore& channel, size_t consumed) {
  if (!channel.inTable || phase_ != Phase::established) return;
  ChannelState* state = table_.find(channel.localId);
  if (state == nullptr || state->closeSent || state->closeReceived) return;
  uint32_t adjust = state->receiveWindow.consume(uint32_t(consumed));
  // After the peer's EOF no more data comes, so more window would be wasted on it.
  if (adjust > 0 && !state->eofReceived) send(WindowAdjustMsg{state->peerId, adjust}.encode());
}

base::Result<void> ConnectionCore::onEof(ByteView payload) {
  auto msg = decoded(ChannelEofMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  auto state = table_.onEof(msg->recipientChannel);
  if (!state) return std::unexpected(state.error());
  ChannelCore& channel = channelAt(msg->recipientChannel);
  channel.eof = true;
  // Wakes a blocked reader, which finishes the buffered bytes and then sees eof.
  channel.readable.notify();
  return {};
}

base::Result<void> ConnectionCore::onClose(ByteView payload) {
  auto msg = decoded(ChannelCloseMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  auto state = table_.onClose(msg->recipientChannel);
  if (!state) return std::unexpected(state.error());
  // The shared_ptr is copied before detach() empties the slot, which could otherwise drop the last
  // reference while the channel is still in use below.
  std::shared_ptr<ChannelCore> channel = channels_[msg->recipientChannel];
  // A state handed back by the table means our CLOSE is still owed. Once it is sent and marked,
  // the exchange is complete.
  if (*state != nullptr) {
    // RFC 4254 section 5.3: answer with our own CLOSE, which frees the id.
    auto sent = send(ChannelCloseMsg{(*state)->peerId}.encode());
    if (!sent) return sent;
    table_.markCloseSent(msg->recipientChannel);
  }
  detach(*channel);
  channel->eof = true;
  base::Error closed = channelClosedError();
  // Requests of ours still awaiting replies fail with channelClosedError; the peer will not answer
  // them now.
  for (auto& waiter : channel->replyWaiters) waiter->result = std::unexpected(closed);
  channel->replyWaiters.clear();
  channel->requests->close(closed);
  channel->readable.notify();
  channel->changed.notify();
  return {};
}

base::Result<void> ConnectionCore::onChannelRequest(ByteView payload) {
  auto msg = decoded(ChannelRequestMsg::decode(payload));
  if (!msg) return std::unexpected(msg.error());
  auto state = table_.onRequest(msg->recipientChannel);
  if (!state) return std::unexpected(state.error());
  // The request holds the channel itself, so answerChannelRequest can reach it after the slot is
  // reused or reset.
  std::shared_ptr<ChannelCore> channel = channels_[msg->recipientChannel];
  // After our CLOSE nothing more may be sent on the channel, answers included.
  if (channel->closedLocally || (*state)->closeSent) return {};
  ChannelRequest request;
  request.core_ = weak_from_this();
  request.channel_ = channel;
  request.type_ = std::string(msg->type);
  request.wantReply_ = msg->wantReply;
  request.payload_.assign(msg->data.begin(), msg->data.end());
  if (msg->wantReply) {
    request.ticket_ = channel->replyOrder.ticket();
    request.pending_ = true;
  }
  channel->requests->push(std::move(request));
  if (channel->requests->full()) backpressure(channel->requests);
  return {};
}

// The state is looked up once. closeSent is checked before each reply, because a CLOSE sent
// between answers ends the right to reply.
void ConnectionCore::answerChannelRequest(ChannelCore& channel, uint64_t ticket, bool ok) {
  if (phase_ != Phase::established || !channel.inTable || channel.closedLocally) return;
  if (!channel.replyOrder.answer(ticket, ok)) return;
  ChannelState* state = table_.find(channel.localId);
  while (auto reply = channel.replyOrder.next()) {
    if (state == nullptr || state->closeSent) return;
    Bytes message = *reply ? ChannelSuccessMsg{state->peerId}.encode() : ChannelFailureMsg{state->peerId}.encode();
    if (!send(message)) return;
  }
}

// Both messages carry only the recipient id. The table checks that a reply is expected on that
// channel before the oldest waiter takes it.
base::Result<void> ConnectionCore::onChannelReply(ByteView payload, bool ok) {
  uint32_t id = 0;
  if (ok) {
    auto msg = decoded(ChannelSuccessMsg::decode(payload));
    if (!msg) return std::unexpected(msg.error());
    id = msg->recipientChannel;
  } else {
    auto msg = decoded(ChannelFailureMsg::decode(payload));
    if (!msg) return std::unexpected(msg.error());
    id = msg->recipientChannel;
  }
  auto state = table_.onReply(id);
  if (!state) return std::unexpected(state.error());
  ChannelCore& channel = channelAt(id);
  // Waiters given up by close() leave replies nobody wants.
  if (channel.replyWaiters.empty()) return {};
  auto waiter = std::move(channel.replyWaiters.front());
  channel.replyWaiters.pop_front();
  waiter->result = ok;
  channel.changed.notify();
  return {};
}

}  // namespace talvex::ssh
