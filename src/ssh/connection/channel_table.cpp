// The channel table's bookkeeping and the rules it enforces on the peer.
#include "ssh/connection/channel_table.h"

#include <algorithm>

#include "ssh/connection/errors.h"
#include "ssh/wire/messages.h"

namespace talvex::ssh {

// Reuses the most recently released id before extending slots_, so ids stay small and index slots_
// directly. Every allocation gets a fresh ChannelState, so nothing carries over from an id's
// previous channel.
base::Result<ChannelState*> ChannelTable::allocate() {
  if (full()) return base::failf("ssh: too many channels ({})", maxChannels_);
  uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = uint32_t(slots_.size());
    slots_.emplace_back();
  }
  slots_[id] = std::make_unique<ChannelState>();
  slots_[id]->localId = id;
  ++live_;
  return slots_[id].get();
}

// In this file it is reached only after the slot was found live: from onOpenFailure, onClose and
// markCloseSent. The freed id is the next one allocate hands out.
void ChannelTable::release(uint32_t localId) {
  slots_[localId].reset();
  free_.push_back(localId);
  --live_;
}

// Returns nullptr both for an id past the end of slots_ and for a released slot, whose pointer was
// reset.
ChannelState* ChannelTable::find(uint32_t localId) {
  return localId < slots_.size() ? slots_[localId].get() : nullptr;
}

// Checks run in this order: unknown id, then closed by the peer, then still opening. EOF is not
// checked here; onData and onEof check it themselves.
base::Result<ChannelState*> ChannelTable::live(uint32_t localId, const char* what) {
  ChannelState* ch = find(localId);
  if (ch == nullptr) return base::fail(protocolErrorf("{} for unknown channel {}", what, localId));
  if (ch->closeReceived) return base::fail(protocolErrorf("{} for channel {} after its close", what, localId));
  if (ch->opening) return base::fail(protocolErrorf("{} for channel {} before it was confirmed", what, localId));
  return ch;
}

// peerId, peerWindow and peerMaxPacket stay zero until onOpenConfirmation fills them; while
// opening is set, reserveSend refuses the channel.
base::Result<ChannelState*> ChannelTable::openLocal(const ChannelLimits& limits) {
  auto ch = allocate();
  if (!ch) return ch;
  (*ch)->opening = true;
  (*ch)->receiveWindow = ReceiveWindow(limits.window, limits.adjustThreshold);
  (*ch)->localMaxPacket = limits.maxPacket;
  return ch;
}

base::Result<ChannelState*> ChannelTable::acceptRemote(uint32_t peerId, uint32_t peerWindow, uint32_t peerMaxPacket,
                                                       const ChannelLimits& limits) {
  // Checked before allocate, so a refused open consumes no id.
  if (peerMaxPacket == 0) return base::fail("ssh: peer's maximum packet size is 0");
  auto ch = allocate();
  if (!ch) return ch;
  (*ch)->peerId = peerId;
  (*ch)->peerWindow = Window(peerWindow);
  (*ch)->peerMaxPacket = peerMaxPacket;
  (*ch)->receiveWindow = ReceiveWindow(limits.window, limits.adjustThreshold);
  (*ch)->localMaxPacket = limits.maxPacket;
  return ch;
}

base::Result<ChannelState*> ChannelTable::onOpenConfirmation(const ChannelOpenConfirmationMsg& msg) {
  ChannelState* ch = find(msg.recipientChannel);
  // Does not use live(), which rejects opening channels; requiring opening means a second
  // confirmation for the same id fails.
  if (ch == nullptr || !ch->opening) {
    return base::fail(protocolErrorf("open confirmation for channel {}, which is not opening", msg.recipientChannel));
  }
  if (msg.maxPacket == 0) return base::fail(protocolError("open confirmation with a maximum packet size of 0"));
  ch->opening = false;
  ch->peerId = msg.senderChannel;
  ch->peerWindow = Window(msg.initialWindow);
  ch->peerMaxPacket = msg.maxPacket;
  return ch;
}

base::Result<void> ChannelTable::onOpenFailure(uint32_t localId) {
  ChannelState* ch = find(localId);
  if (ch == nullptr || !ch->opening) {
    return base::fail(protocolErrorf("open failure for channel {}, which is not opening", localId));
  }
  release(localId);
  return {};
}

base::Result<ChannelState*> ChannelTable::onData(uint32_t localId, size_t bytes, DataStream stream) {
  const char* what = stream == DataStream::data ? "data" : "extended data";
  auto ch = live(localId, what);
  if (!ch) return ch;
  ChannelState* c = *ch;
  if (c->eofReceived) return base::fail(protocolErrorf("{} on channel {} after its EOF", what, localId));
  // Checking against localMaxPacket first keeps the later uint32_t cast exact. With localMaxPacket
  // 32768, 40000 bytes fail here before the receive window is charged.
  if (bytes > c->localMaxPacket) {
    return base::fail(protocolErrorf("{} bytes of {} on channel {} exceed the maximum packet of {}", bytes, what,
                                     localId, c->localMaxPacket));
  }
  auto ok = c->receiveWindow.receive(uint32_t(bytes));
  if (!ok) return base::fail(ok.error());
  return c;
}

base::Result<ChannelState*> ChannelTable::onWindowAdjust(uint32_t localId, uint32_t bytes) {
  auto ch = live(localId, "window adjust");
  if (!ch) return ch;
  // Any error from the window is passed on unchanged and leaves the channel as it was.
  auto ok = (*ch)->peerWindow.add(bytes);
  if (!ok) return base::fail(ok.error());
  return ch;
}

base::Result<ChannelState*> ChannelTable::onEof(uint32_t localId) {
  auto ch = live(localId, "EOF");
  if (!ch) return ch;
  if ((*ch)->eofReceived) return base::fail(protocolErrorf("second EOF on channel {}", localId));
  (*ch)->eofReceived = true;
  return ch;
}

base::Result<ChannelState*> ChannelTable::onClose(uint32_t localId) {
  auto ch = live(localId, "close");
  if (!ch) return ch;
  (*ch)->closeReceived = true;
  // When our CLOSE went first, both sides are done and the id is freed. The nullptr result tells
  // the caller no state remains.
  if ((*ch)->closeSent) {
    release(localId);
    return nullptr;
  }
  return ch;
}

base::Result<ChannelState*> ChannelTable::onRequest(uint32_t localId) { return live(localId, "request"); }

base::Result<ChannelState*> ChannelTable::onReply(uint32_t localId) {
  auto ch = live(localId, "request reply");
  if (!ch) return ch;
  // A reply with no outstanding request is a protocol error, and it never drives the counter below
  // zero.
  if ((*ch)->repliesExpected == 0) {
    return base::fail(protocolErrorf("reply on channel {} to no request", localId));
  }
  --(*ch)->repliesExpected;
  return ch;
}

base::Result<uint32_t> ChannelTable::reserveSend(uint32_t localId, size_t want) {
  ChannelState* ch = find(localId);
  if (ch == nullptr || ch->opening) return base::fail(base::Error("ssh: channel is not open", ConnErrc::channelClosed));
  if (ch->closeSent || ch->closeReceived) return base::fail(base::Error("ssh: channel closed", ConnErrc::channelClosed));
  if (ch->eofSent) return base::fail(base::Error("ssh: write after end of data", ConnErrc::writeClosed));
  // Uses find rather than live because these are our own sends, not the peer's messages. Traced:
  // want 1 MiB and peerMaxPacket 32768 give a chunk of 32768; the window may then grant less, or
  // 0. The cast cannot truncate, since the chunk is at most 128 KiB.
  size_t chunk = std::min({want, size_t(ch->peerMaxPacket), size_t(kMaxSendChunk)});
  return ch->peerWindow.reserve(uint32_t(chunk));
}

void ChannelTable::markEofSent(uint32_t localId) {
  // An unknown or already freed id is ignored.
  if (ChannelState* ch = find(localId)) ch->eofSent = true;
}

bool ChannelTable::markCloseSent(uint32_t localId) {
  ChannelState* ch = find(localId);
  if (ch == nullptr) return false;
  ch->closeSent = true;
  // The id is freed only once CLOSE has gone both ways; otherwise it stays until onClose arrives.
  if (ch->closeReceived) {
    release(localId);
    return true;
  }
  return false;
}

}  // namespace talvex::ssh
