// Answering the peer's requests from any executor: answers are posted to the connection's strand,
// and an object dropped unanswered posts the refusal itself.
#include "ssh/io/requests.h"

#include "ssh/connection/errors.h"
#include "ssh/io/channel.h"
#include "ssh/io/connection_core.h"
#include "ssh/wire/messages.h"

namespace talvex::ssh {

namespace {
// The text that goes with the refusal sent for an open that was destroyed, or assigned over, while
// still pending.
constexpr std::string_view kUnansweredOpen = "channel open not handled";
}  // namespace

// --- NewChannel ---

NewChannel::NewChannel(NewChannel&& other) noexcept
    : core_(std::move(other.core_)),
      type_(std::move(other.type_)),
      extra_(std::move(other.extra_)),
      peerId_(other.peerId_),
      peerWindow_(other.peerWindow_),
      peerMaxPacket_(other.peerMaxPacket_),
      pending_(std::exchange(other.pending_, false)) {}

NewChannel& NewChannel::operator=(NewChannel&& other) noexcept {
  if (this != &other) {
    // The open this object still holds is refused before its fields are overwritten; otherwise
    // that peer channel would never get an answer.
    rejectUnanswered();
    core_ = std::move(other.core_);
    type_ = std::move(other.type_);
    extra_ = std::move(other.extra_);
    peerId_ = other.peerId_;
    peerWindow_ = other.peerWindow_;
    peerMaxPacket_ = other.peerMaxPacket_;
    // exchange leaves the source not pending, so its destructor sends no second answer for the
    // same peer channel.
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

NewChannel::~NewChannel() { rejectUnanswered(); }

void NewChannel::rejectUnanswered() {
  if (pending_) reject(kOpenAdministrativelyProhibited, kUnansweredOpen);
}

void NewChannel::reject(uint32_t reason, std::string_view message) {
  // pending_ is cleared before anything is posted, so a second reject, a later accept or the
  // destructor sends nothing more.
  if (!pending_) return;
  pending_ = false;
  // When the connection is gone, nothing is posted. The message is copied into a std::string
  // because the string_view need not outlive the posted handler.
  if (auto core = core_.lock()) {
    asio::post(core->strand(), [core, peerId = peerId_, reason, text = std::string(message)] {
      core->rejectChannel(peerId, reason, text);
    });
  }
}

asio::awaitable<base::Result<std::shared_ptr<Channel>>> NewChannel::accept() {
  auto core = core_.lock();
  if (!pending_ || !core) {
    co_return std::unexpected(base::Error("ssh: channel open already answered or its connection is gone",
                                          ConnErrc::connectionClosed));
  }
  // Cleared before the hop to the strand, so a failed acceptChannel is never followed by a second
  // refusal from this object's destructor.
  pending_ = false;
  // The lambda copies every value it needs, so the operation on the strand reads no member of this
  // object.
  auto acceptOnStrand = [core, type = type_, peerId = peerId_, window = peerWindow_,
                         maxPacket = peerMaxPacket_]() -> asio::awaitable<base::Result<std::shared_ptr<ChannelCore>>> {
    co_return core->acceptChannel(type, peerId, window, maxPacket);
  };
  auto accepted = co_await onStrand(core->strand(), std::move(acceptOnStrand));
  if (!accepted) co_return std::unexpected(accepted.error());
  // The returned Channel holds both the connection core and the channel's own core.
  co_return std::make_shared<Channel>(core, std::move(*accepted));
}

// --- GlobalRequest ---

GlobalRequest::GlobalRequest(GlobalRequest&& other) noexcept
    : core_(std::move(other.core_)),
      type_(std::move(other.type_)),
      wantReply_(other.wantReply_),
      payload_(std::move(other.payload_)),
      ticket_(other.ticket_),
      pending_(std::exchange(other.pending_, false)) {}

GlobalRequest& GlobalRequest::operator=(GlobalRequest&& other) noexcept {
  if (this != &other) {
    // Answers the request this object still holds with failure; reply does nothing when it is no
    // longer pending.
    reply(false);
    core_ = std::move(other.core_);
    type_ = std::move(other.type_);
    wantReply_ = other.wantReply_;
    payload_ = std::move(other.payload_);
    ticket_ = other.ticket_;
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

GlobalRequest::~GlobalRequest() { reply(false); }

void GlobalRequest::reply(bool ok, ByteView payload) {
  if (!pending_) return;
  pending_ = false;
  // The post happens whether or not a reply was wanted; answerGlobalRequest receives the ticket
  // and the answer in every case.
  if (auto core = core_.lock()) {
    // The payload is copied into Bytes because the ByteView need not outlive the posted handler.
    asio::post(core->strand(), [core, ticket = ticket_, ok, data = Bytes(payload.begin(), payload.end())]() mutable {
      core->answerGlobalRequest(ticket, ok, std::move(data));
    });
  }
}

// --- ChannelRequest ---

ChannelRequest::ChannelRequest(ChannelRequest&& other) noexcept
    : core_(std::move(other.core_)),
      channel_(std::move(other.channel_)),
      type_(std::move(other.type_)),
      wantReply_(other.wantReply_),
      payload_(std::move(other.payload_)),
      ticket_(other.ticket_),
      pending_(std::exchange(other.pending_, false)) {}

ChannelRequest& ChannelRequest::operator=(ChannelRequest&& other) noexcept {
  if (this != &other) {
    reply(false);
    core_ = std::move(other.core_);
    channel_ = std::move(other.channel_);
    type_ = std::move(other.type_);
    wantReply_ = other.wantReply_;
    payload_ = std::move(other.payload_);
    ticket_ = other.ticket_;
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

ChannelRequest::~ChannelRequest() { reply(false); }

void ChannelRequest::reply(bool ok) {
  if (!pending_) return;
  pending_ = false;
  // Both weak pointers must still lock: when the connection or the channel is gone, no answer is
  // posted.
  auto core = core_.lock();
  auto channel = channel_.lock();
  if (core && channel) {
    // The captured shared_ptr keeps the channel alive until the handler runs on the strand, which
    // is what makes passing *channel by reference sound.
    asio::post(core->strand(), [core, channel, ticket = ticket_, ok] { core->answerChannelRequest(*channel, ticket, ok); });
  }
}

}  // namespace talvex::ssh
