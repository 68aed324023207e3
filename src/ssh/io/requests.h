// What the peer asks of the application: opening a channel (NewChannel), a global request
// (GlobalRequest) and a channel request (ChannelRequest). Each arrives through an awaitable stream
// and is answered once. One dropped unanswered answers itself with the safe refusal — a rejected
// open ("administratively prohibited"), a failure reply when one was wanted — so a handler that
// forgets cannot leave the peer waiting. Answers are sent in the order the requests arrived, as the
// protocol requires, whatever order the application answers in.
//
// Thread safety: each object belongs to one task; answering from any executor is safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/io/async_queue.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class Channel;
class ConnectionCore;
struct ChannelCore;

class NewChannel {
 public:
  NewChannel() = default;
  NewChannel(NewChannel&& other) noexcept;
  NewChannel& operator=(NewChannel&& other) noexcept;
  ~NewChannel();

  const std::string& type() const { return type_; }
  // The channel-type-specific data of the open (for "direct-tcpip": DirectTcpip::decode).
  const Bytes& extraData() const { return extra_; }

  // Opens the channel; the error when the connection has ended or has no room for another channel
  // (the peer is then told "resource shortage").
  asio::awaitable<base::Result<std::shared_ptr<Channel>>> accept();
  // Refuses it with a reason code (RFC 4254 section 5.1, kOpen* in ssh/wire/messages.h) and text.
  void reject(uint32_t reason, std::string_view message);

 private:
  friend class ConnectionCore;
  void rejectUnanswered();

  std::weak_ptr<ConnectionCore> core_;
  std::string type_;
  Bytes extra_;
  uint32_t peerId_ = 0;
  uint32_t peerWindow_ = 0;
  uint32_t peerMaxPacket_ = 0;
  bool pending_ = false;
};

class GlobalRequest {
 public:
  GlobalRequest() = default;
  GlobalRequest(GlobalRequest&& other) noexcept;
  GlobalRequest& operator=(GlobalRequest&& other) noexcept;
  ~GlobalRequest();

  const std::string& type() const { return type_; }
  bool wantReply() const { return wantReply_; }
  const Bytes& payload() const { return payload_; }

  // Success with a payload (RFC 4254 section 4), or failure. Nothing is sent when no reply was
  // wanted; only the first answer counts.
  void reply(bool ok, ByteView payload = {});

 private:
  friend class ConnectionCore;

  std::weak_ptr<ConnectionCore> core_;
  std::string type_;
  bool wantReply_ = false;
  Bytes payload_;
  uint64_t ticket_ = 0;
  bool pending_ = false;
};

class ChannelRequest {
 public:
  ChannelRequest() = default;
  ChannelRequest(ChannelRequest&& other) noexcept;
  ChannelRequest& operator=(ChannelRequest&& other) noexcept;
  ~ChannelRequest();

  const std::string& type() const { return type_; }
  bool wantReply() const { return wantReply_; }
  // The type-specific data ("pty-req": PtyRequest::decode, "exec": ExecRequest::decode, ...).
  const Bytes& payload() const { return payload_; }

  // CHANNEL_SUCCESS or CHANNEL_FAILURE; nothing when no reply was wanted; only the first counts.
  void reply(bool ok);

 private:
  friend class ConnectionCore;

  std::weak_ptr<ConnectionCore> core_;
  std::weak_ptr<ChannelCore> channel_;
  std::string type_;
  bool wantReply_ = false;
  Bytes payload_;
  uint64_t ticket_ = 0;
  bool pending_ = false;
};

using IncomingChannels = Incoming<NewChannel>;
using GlobalRequests = Incoming<GlobalRequest>;
using ChannelRequests = Incoming<ChannelRequest>;

}  // namespace talvex::ssh
