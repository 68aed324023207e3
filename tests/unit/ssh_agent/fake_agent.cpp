// The in-memory agent: request framing, answers, and a Stream over them.
#include "unit/ssh_agent/fake_agent.h"

#include <algorithm>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>

#include "ssh/agent/agent_protocol.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh::testing {

namespace {

// as_tuple delivers an error as a value instead of throwing, so a cancelled wait resumes the
// coroutine normally.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One agent frame: a 4-byte length of the body, then the body.
Bytes framed(const Writer& body) {
  Writer out;
  out.u32(uint32_t(body.size())).raw(body.bytes());
  return out.take();
}

// The reply to anything the agent cannot or will not serve: a frame holding only the failure type
// byte.
Bytes failure() {
  Writer body;
  body.byte(kAgentFailure);
  return framed(body);
}

class FakeAgentStream final : public Stream {
 public:
  FakeAgentStream(std::shared_ptr<FakeAgent> agent, asio::any_io_executor executor)
      : agent_(std::move(agent)), executor_(std::move(executor)) {}

  asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> buffer) override {
    co_await asio::post(executor_, asio::use_awaitable);
    if (agent_->closed) co_return base::fail("fake agent: stream closed");
    // The stream hangs only when nothing is queued, so a reply queued before hang was set still
    // drains first.
    if (reply_.empty() && agent_->hang) {
      // Until cancelled or closed; a cancellation that came before the wait began counts too.
      asio::steady_timer never(executor_, std::chrono::steady_clock::time_point::max());
      // Checking the cancellation state first covers a cancel that landed before the timer
      // existed. Either way the read ends with operation_aborted.
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) co_await never.async_wait(kAsTuple);
      co_return std::unexpected(base::Error("fake agent: wait ended", asio::error::operation_aborted));
    }
    // Nothing queued and not hanging reads as end of stream. After a scripted reply has been read
    // out, this is how the agent hangs up.
    if (reply_.empty()) co_return size_t(0);
    // With chunk set to 1, for example, a 9-byte reply takes nine reads, which exercises the
    // client's reassembly of partial frames.
    size_t n = std::min({buffer.size(), reply_.size(), agent_->chunk});
    std::copy_n(reply_.begin(), n, buffer.begin());
    reply_.erase(reply_.begin(), reply_.begin() + ptrdiff_t(n));
    co_return n;
  }

  asio::awaitable<base::Result<void>> write(ByteView data) override {
    co_await asio::post(executor_, asio::use_awaitable);
    if (agent_->closed) co_return base::fail("fake agent: stream closed");
    incoming_.insert(incoming_.end(), data.begin(), data.end());
    // Bytes accumulate across writes, and only complete frames are taken off the front. A frame
    // whose length says 20 bytes but which has only 10 so far waits for a later write.
    while (incoming_.size() >= 4) {
      Reader header(ByteView(incoming_).first(4));
      size_t length = *header.u32();
      if (incoming_.size() < 4 + length) break;
      Bytes body(incoming_.begin() + 4, incoming_.begin() + 4 + ptrdiff_t(length));
      incoming_.erase(incoming_.begin(), incoming_.begin() + 4 + ptrdiff_t(length));
      if (!reply_.empty()) agent_->overlapped = true;
      ++agent_->requests;
      // The request's blob and data are skipped to reach the flags. A request too short to hold
      // them records nothing.
      if (!body.empty() && body[0] == kAgentcSignRequest) {
        Reader in(body);
        (void)in.byte();
        (void)in.string();
        (void)in.string();
        if (auto flags = in.u32()) agent_->signFlags.push_back(*flags);
      }
      // A hanging agent still counts each request and calls onRequest, but queues no reply.
      if (!agent_->hang) {
        // The scripted bytes are already framed, and they replace the computed answer for every
        // request.
        Bytes reply = agent_->scriptedReply ? *agent_->scriptedReply : agent_->answer(body);
        reply_.insert(reply_.end(), reply.begin(), reply.end());
      }
      if (agent_->onRequest) agent_->onRequest();
    }
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<void>> closeWrite() override { co_return base::Result<void>{}; }
  // This marks the shared agent, so every stream over it fails its later reads and writes.
  void close() override { agent_->closed = true; }
  asio::any_io_executor executor() const override { return executor_; }
  std::string remoteAddress() const override { return "fake agent"; }

 private:
  std::shared_ptr<FakeAgent> agent_;
  asio::any_io_executor executor_;
  Bytes incoming_;
  Bytes reply_;
};

}  // namespace

Bytes FakeAgent::answer(ByteView body) const {
  Reader in(body);
  auto type = in.byte();
  // An identities request lists every held key in order. Any trailing bytes in the request are
  // ignored here.
  if (type && *type == kAgentcRequestIdentities) {
    Writer out;
    out.byte(kAgentIdentitiesAnswer).u32(uint32_t(keys.size()));
    for (const auto& [signer, comment] : keys) out.string(signer->publicKey()->blob()).string(comment);
    return framed(out);
  }
  if (!type || *type != kAgentcSignRequest) return failure();
  auto blob = in.string();
  auto data = in.string();
  auto flags = in.u32();
  // A sign request with a missing field or extra bytes gets a failure reply.
  if (!blob || !data || !flags || !in.atEnd()) return failure();
  for (const auto& [signer, comment] : keys) {
    const Bytes& keyBlob = signer->publicKey()->blob();
    if (!std::equal(keyBlob.begin(), keyBlob.end(), blob->begin(), blob->end())) continue;
    // The refused list is checked only for a key the agent holds; a blob it does not hold falls
    // through to the failure reply at the end.
    if (std::find(refused.begin(), refused.end(), keyBlob) != refused.end()) return failure();
    std::string algorithm = signer->algorithms().front();
    if (signer->publicKey()->type() == "ssh-rsa") {
      // The 512 bit takes precedence, so flags with both bits set give rsa-sha2-512, and neither
      // bit gives ssh-rsa.
      algorithm = (*flags & kAgentRsaSha512) ? "rsa-sha2-512" : (*flags & kAgentRsaSha256) ? "rsa-sha2-256" : "ssh-rsa";
    }
    auto signature = signer->sign(*data, algorithm);
    if (!signature) return failure();
    Writer out;
    out.byte(kAgentSignResponse).string(*signature);
    return framed(out);
  }
  return failure();
}

std::unique_ptr<Stream> makeFakeAgentStream(std::shared_ptr<FakeAgent> agent, asio::any_io_executor executor) {
  return std::make_unique<FakeAgentStream>(std::move(agent), std::move(executor));
}

}  // namespace talvex::ssh::testing
