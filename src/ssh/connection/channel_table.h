// The channel table: every channel of one connection by local id, with the protocol state RFC 4254
// section 5 gives it, and the rules a peer must keep. Each on* method applies one incoming message
// and fails with a protocol error (the connection must then end) when the peer broke a rule:
//   - a message for an id we never gave out, or whose CLOSE the peer already sent;
//   - anything but a confirmation or failure for a channel still opening, or those two for one that
//     is not;
//   - data beyond the window we advertised, larger than our maximum packet, or after the peer's EOF;
//   - a window adjust that would pass 2^32-1, a reply to a request we did not make.
// Our side of the rules is kept by reserveSend (never more than the peer's window, never larger
// than its maximum packet, nothing after our EOF or CLOSE). An id is freed only when CLOSE has been
// both sent and received, so a late message of an old channel can never reach a new one.
//
// Thread safety: none; used on its connection's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "ssh/connection/records.h"
#include "ssh/connection/window.h"

namespace talvex::ssh {

// What we advertise for a channel. OpenSSH uses a 2 MiB window and 32 KiB packets for sessions and
// direct-tcpip channels; a relay may want a larger window for long fat paths.
struct ChannelLimits {
  uint32_t window = 2 * 1024 * 1024;
  uint32_t maxPacket = 32 * 1024;
  // Consumed bytes that make a WINDOW_ADJUST due; 0 means half the window.
  uint32_t adjustThreshold = 0;
};

// The largest data we put in one packet whatever the peer allows: OpenSSH and our own transport
// refuse packets over 256 KiB, and past this size larger packets gain nothing.
inline constexpr uint32_t kMaxSendChunk = 128 * 1024;
inline constexpr size_t kDefaultMaxChannels = 4096;

struct ChannelState {
  uint32_t localId = 0;
  uint32_t peerId = 0;
  bool opening = false;  // we sent CHANNEL_OPEN and have no answer yet
  bool eofSent = false;
  bool eofReceived = false;
  bool closeSent = false;
  bool closeReceived = false;
  ReceiveWindow receiveWindow;
  uint32_t localMaxPacket = 0;
  Window peerWindow;
  uint32_t peerMaxPacket = 0;
  uint32_t repliesExpected = 0;  // our want-reply requests not yet answered
};

// Which stream a data message belongs to; both share the receive window.
enum class DataStream { data, stderrData };

class ChannelTable {
 public:
  explicit ChannelTable(size_t maxChannels = kDefaultMaxChannels) : maxChannels_(maxChannels) {}

  // A new channel we are opening; fails when the table is full.
  base::Result<ChannelState*> openLocal(const ChannelLimits& limits);
  // A channel the peer opened and we accept, open at once; fails when the table is full or the
  // peer's maximum packet is 0 (nothing could ever be sent).
  base::Result<ChannelState*> acceptRemote(uint32_t peerId, uint32_t peerWindow, uint32_t peerMaxPacket,
                                           const ChannelLimits& limits);

  base::Result<ChannelState*> onOpenConfirmation(const ChannelOpenConfirmationMsg& msg);
  // The peer refused our open: the id is freed at once (the peer holds nothing for it).
  base::Result<void> onOpenFailure(uint32_t localId);
  base::Result<ChannelState*> onData(uint32_t localId, size_t bytes, DataStream stream);
  base::Result<ChannelState*> onWindowAdjust(uint32_t localId, uint32_t bytes);
  base::Result<ChannelState*> onEof(uint32_t localId);
  // Marks the peer's CLOSE. When we have sent ours too the id is freed and nullptr returned;
  // otherwise the state is returned and the caller must answer with a CLOSE (then markCloseSent).
  base::Result<ChannelState*> onClose(uint32_t localId);
  base::Result<ChannelState*> onRequest(uint32_t localId);
  base::Result<ChannelState*> onReply(uint32_t localId);

  // Up to `want` bytes the caller may send now as one packet: bounded by the peer's window and
  // maximum packet, and taken from the window. 0 when the window is empty. Fails once EOF or CLOSE
  // has been sent, or for a channel that is not open.
  base::Result<uint32_t> reserveSend(uint32_t localId, size_t want);
  void markEofSent(uint32_t localId);
  // Marks our CLOSE; returns true when that freed the id (the peer's CLOSE came first).
  bool markCloseSent(uint32_t localId);
  ChannelState* find(uint32_t localId);
  size_t size() const { return live_; }
  bool full() const { return live_ >= maxChannels_; }

 private:
  base::Result<ChannelState*> allocate();
  // The channel `localId` names for an incoming message: known, not closed by the peer.
  base::Result<ChannelState*> live(uint32_t localId, const char* what);
  void release(uint32_t localId);

  size_t maxChannels_;
  size_t live_ = 0;
  std::vector<std::unique_ptr<ChannelState>> slots_;  // by local id; states never move
  std::vector<uint32_t> free_;  // released ids, reused before new ones
};

}  // namespace talvex::ssh
