// ConnectionCore: the engine room behind Connection and Channel, private to this folder. One per
// SSH connection, living on its own strand: one reader coroutine feeds the stream's bytes to the
// Transport and dispatches what comes out — authentication messages to ServerAuth / ClientAuth
// during the handshake, then channel data, window adjusts, requests and replies to the channel
// table and the application's streams — and one writer coroutine drains the transport's output to
// the stream, taking everything queued at once so that small messages share a write.
//
// Backpressure. Application writes (channel data, requests, opens) wait while the output not yet
// written — in flight, sealed, or held by the transport during a key exchange — is over
// kOutputLimit. The reader stops reading while it is over kReadPauseLimit, which only the reader's
// own answers can reach (application writes stop below it): a peer flooding requests during a key
// exchange is slowed, never buffered without bound. The reader also waits when an application
// stream it just filled is full.
//
// Ending. fail() ends everything at once, whatever the cause: the connection's error goes to every
// channel and waiter, the streams close, and the writer flushes what is queued (a DISCONNECT, when
// there is one) and closes the stream, which stops the reader. A peer that does not read cannot hold
// the stream open: it is closed after kCloseFlushTime whatever remains.
//
// Thread safety: every member is used on the strand only; the public entry points are reached
// through onStrand() or asio::post.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "base/error.h"
#include "base/fifo_queue.h"
#include "ssh/auth/client_auth.h"
#include "ssh/auth/server_auth.h"
#include "ssh/connection/byte_queue.h"
#include "ssh/connection/channel_table.h"
#include "ssh/connection/reply_order.h"
#include "ssh/io/async_queue.h"
#include "ssh/io/config.h"
#include "ssh/io/connection.h"
#include "ssh/io/event.h"
#include "ssh/io/requests.h"
#include "ssh/io/stream.h"
#include "ssh/transport/transport.h"

namespace talvex::ssh {

inline constexpr size_t kOutputLimit = 1024 * 1024;
inline constexpr size_t kReadPauseLimit = 2 * kOutputLimit;
// Buffers follow the traffic. The reader reads into the transport's input buffer, asking for half a
// KiB at first and eight times more (up to 128 KiB) whenever a read fills what it asked for. Reads
// and writes of kBulkIo or more are bulk traffic; once there has been none for kQuietBeforeRelease,
// the next small read gives back what a burst grew (the writer's, the transport's and the channels'
// receive buffers) and the next small write the writer's. Waiting for quiet keeps a relay, whose
// reads and writes mix bulk data and small window adjustments, from freeing and regrowing them.
inline constexpr size_t kReadBufferSize = 128 * 1024;
inline constexpr size_t kReadBufferIdle = 512;
inline constexpr size_t kBulkIo = 16 * 1024;
inline constexpr auto kQuietBeforeRelease = std::chrono::seconds(1);
inline constexpr size_t kIncomingQueueCapacity = 64;
inline constexpr size_t kChannelRequestQueueCapacity = 32;
inline constexpr auto kCloseFlushTime = std::chrono::seconds(5);

// The answer to a request of ours, filled in by the reader.
template <typename T>
struct ReplySlot {
  std::optional<base::Result<T>> result;
};

// One channel's state beyond the table's protocol state: buffers, waiters, request streams. Shared
// by the core (while the id is in the table) and the application's Channel.
struct ChannelCore {
  ChannelCore(const Strand& strand, std::string channelType);

  enum class OpenState { opening, open, refused };

  std::string type;
  uint32_t localId = 0;
  bool inTable = true;  // the id is still this channel's
  OpenState openState = OpenState::open;
  std::optional<base::Error> openError;
  bool abandoned = false;  // the opener stopped waiting: close once confirmed

  ByteQueue data;
  ByteQueue stderrData;
  bool eof = false;            // the peer's EOF or CLOSE arrived: reads end after the buffers
  bool closedLocally = false;  // close() was called
  std::optional<base::Error> failure;  // the connection ended

  Event readable;  // data, EOF, close
  Event changed;   // window, open answer, request replies, close

  std::shared_ptr<AsyncQueue<ChannelRequest>> requests;
  base::FifoQueue<std::shared_ptr<ReplySlot<bool>>> replyWaiters;
  ReplyOrder<bool> replyOrder;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::unique_ptr<Stream> stream, Transport transport, ChannelSettings channels);
  ~ConnectionCore();

  const Strand& strand() const { return strand_; }

  // --- handshake (from the handshake functions, before anything else runs) ---
  void startServer(ServerAuthConfig auth);
  void startClient(ClientConfig config);
  // On the strand: waits until authentication has succeeded; the handshake's error otherwise.
  asio::awaitable<base::Result<void>> established();
  // Valid once established.
  const ConnectionInfo& info() const { return info_; }

  // --- on the strand, for Connection ---
  asio::awaitable<base::Result<std::shared_ptr<ChannelCore>>> openChannel(std::string type, Bytes extra);
  asio::awaitable<base::Result<std::pair<bool, Bytes>>> sendGlobalRequest(std::string type, bool wantReply,
                                                                          Bytes payload);
  asio::awaitable<base::Result<void>> waitClosed();
  void close(base::Error reason, uint32_t disconnectReason, std::string_view disconnectText);
  void requestRekey();
  uint64_t keyExchangeCount() const { return transport_.completedKexCount(); }
  std::shared_ptr<AsyncQueue<NewChannel>> incomingChannels() const { return incomingChannels_; }
  std::shared_ptr<AsyncQueue<GlobalRequest>> globalRequests() const { return globalRequests_; }

  // --- on the strand, for the answers of NewChannel, GlobalRequest and ChannelRequest ---
  base::Result<std::shared_ptr<ChannelCore>> acceptChannel(const std::string& type, uint32_t peerId,
                                                           uint32_t peerWindow, uint32_t peerMaxPacket);
  void rejectChannel(uint32_t peerId, uint32_t reason, std::string_view message);
  void answerGlobalRequest(uint64_t ticket, bool ok, Bytes payload);
  void answerChannelRequest(ChannelCore& channel, uint64_t ticket, bool ok);

  // --- on the strand, for Channel ---
  asio::awaitable<base::Result<size_t>> channelRead(std::shared_ptr<ChannelCore> channel, std::span<uint8_t> buffer,
                                                    DataStream stream);
  asio::awaitable<base::Result<void>> channelWrite(std::shared_ptr<ChannelCore> channel, ByteView data,
                                                   DataStream stream);
  base::Result<void> channelCloseWrite(ChannelCore& channel);
  void channelClose(ChannelCore& channel);
  asio::awaitable<base::Result<bool>> channelRequest(std::shared_ptr<ChannelCore> channel, std::string type,
                                                     bool wantReply, Bytes payload);

 private:
  enum class Phase { handshake, established, closed };

  // --- I/O loops and the end (connection_core.cpp) ---
  void startLoops();
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> closeGuard();
  size_t unwrittenOutput() const;
  // Notes a read or write of `size` bytes: bulk traffic, or a small one after a quiet spell.
  bool quietAfter(size_t size);
  // From the reader, after a read: gives back what a burst grew (see kBulkIo).
  void releaseIdleBuffers();
  bool outputCongested() const { return unwrittenOutput() >= kOutputLimit; }
  // Waits until application output may be queued; the connection's error once it has ended.
  asio::awaitable<base::Result<void>> waitForOutputSpace();
  // Sends one message; a failure ends the connection and is returned.
  base::Result<void> send(ByteView payload);
  void wakeWriter() { outputReady_.notify(); }
  // Ends the connection with `error` (the first cause wins).
  void fail(base::Error error);
  // Ends the connection for an error found here: DISCONNECT with the reason the error carries
  // (disconnectReason, auth_error.h; protocol error by default), then fail.
  void disconnect(const base::Error& error);
  base::Error closedError() const;
  void closeStream();

  // --- authentication (connection_auth.cpp) ---
  void startAuthentication();
  asio::awaitable<void> prepareClientAuth();
  base::Result<void> handleAuthMessage(const IncomingMessage& message);
  base::Result<void> applyServerStep(base::Result<ServerAuthStep> step);
  base::Result<void> applyClientStep(base::Result<ClientAuthStep> step);
  asio::awaitable<void> signForClient(SignatureRequest request);
  void establish(std::string user, Permissions permissions, std::string method);
  // The handshake's error for `error`: a server whose client went away or broke off during
  // authentication reports what was rejected (ServerAuthError), which is what the application
  // logs; errors of the authentication itself and cancellations stay as they are.
  base::Error handshakeError(const base::Error& error) const;

  // --- dispatch of connection messages (connection_dispatch.cpp) ---
  // Handles one message from the transport, or keeps it while the client is busy signing.
  base::Result<void> dispatchOrDefer(IncomingMessage message);
  base::Result<void> dispatch(const IncomingMessage& message);
  base::Result<void> drainDeferred();
  base::Result<void> handleConnectionMessage(ByteView payload);
  base::Result<void> onGlobalRequest(ByteView payload);
  base::Result<void> onGlobalReply(ByteView payload, bool ok);
  base::Result<void> onChannelOpen(ByteView payload);
  base::Result<void> onOpenConfirmation(ByteView payload);
  base::Result<void> onOpenFailure(ByteView payload);
  base::Result<void> onWindowAdjust(ByteView payload);
  base::Result<void> onData(ByteView payload);
  base::Result<void> onExtendedData(ByteView payload);
  base::Result<void> takeData(uint32_t localId, ByteView data, DataStream stream, bool keep);
  base::Result<void> onEof(ByteView payload);
  base::Result<void> onClose(ByteView payload);
  base::Result<void> onChannelRequest(ByteView payload);
  base::Result<void> onChannelReply(ByteView payload, bool ok);
  // The application side of a channel whose id the table just vouched for.
  ChannelCore& channelAt(uint32_t localId) { return *channels_[localId]; }
  void placeChannel(const std::shared_ptr<ChannelCore>& channel);
  // The table freed the id: the channel's core no longer answers to it.
  void detach(ChannelCore& channel);
  void endChannel(ChannelCore& channel, const base::Error& error);
  // Credits the peer with consumed bytes when an adjust is due.
  void releaseWindow(ChannelCore& channel, size_t consumed);
  void backpressure(std::shared_ptr<QueueGate> gate) { blockedOn_ = std::move(gate); }

  Strand strand_;
  std::unique_ptr<Stream> stream_;
  Transport transport_;
  ChannelSettings settings_;
  Phase phase_ = Phase::handshake;
  std::optional<base::Error> closeError_;
  bool streamClosed_ = false;
  ConnectionInfo info_;

  // Authentication: one of the two, from the first key exchange on. On the heap and given back once
  // authentication has succeeded, so an established connection carries none of it.
  bool authStarted_ = false;
  std::unique_ptr<ServerAuthConfig> serverAuthConfig_;
  std::unique_ptr<ServerAuth> serverAuth_;
  std::unique_ptr<ClientConfig> clientConfig_;
  std::unique_ptr<ClientAuth> clientAuth_;
  bool sigAlgsGiven_ = false;
  std::vector<SignerPtr> clientSigners_;
  size_t nextClientSigner_ = 0;
  // Messages that arrived while the client was preparing or signing, to handle in order after.
  bool authBusy_ = false;
  base::FifoQueue<IncomingMessage> deferred_;

  ChannelTable table_;
  std::vector<std::shared_ptr<ChannelCore>> channels_;  // by local id, parallel to the table
  std::shared_ptr<AsyncQueue<NewChannel>> incomingChannels_;
  std::shared_ptr<AsyncQueue<GlobalRequest>> globalRequests_;
  base::FifoQueue<std::shared_ptr<ReplySlot<std::pair<bool, Bytes>>>> globalWaiters_;
  ReplyOrder<std::pair<bool, Bytes>> globalReplyOrder_;
  std::shared_ptr<QueueGate> blockedOn_;  // a stream the last message filled

  // Output.
  size_t readSize_ = kReadBufferIdle;  // how much the next read asks for
  Bytes writeBuffer_;
  Bytes scratch_;  // the data messages are built here
  size_t inFlight_ = 0;
  std::chrono::steady_clock::time_point lastBulkIo_{};
  Event outputReady_;  // the writer's wake-up
  Event outputSpace_;  // writes and the reader, waiting for the output to drain
  Event stateChanged_;  // established, closed, global replies
  asio::steady_timer closeTimer_;
};

}  // namespace talvex::ssh
