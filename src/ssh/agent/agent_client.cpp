// The agent client: one request at a time over the stream, framing checked before allocating.
#include "ssh/agent/agent_client.h"

// GCC 12 pairs the aligned_alloc inside Asio's coroutine-frame operator new with the class's own
// operator delete (which frees it correctly) and warns; the pairing is Asio's and sound.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/as_tuple.hpp>

#include "ssh/agent/agent_error.h"

namespace talvex::ssh {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

base::Error cancelled() {
  return base::Error("ssh agent: request cancelled", std::make_error_code(std::errc::operation_canceled));
}

// Read the state into a variable first: GCC 12 miscompiles a co_await inside an if condition.
bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Gives the turn back when a request ends, however it ends.
class TurnRelease {
 public:
  explicit TurnRelease(asio::experimental::concurrent_channel<void()>& turn) : turn_(turn) {}
  ~TurnRelease() {
    turn_.try_receive([](auto...) {});
  }
  TurnRelease(const TurnRelease&) = delete;
  TurnRelease& operator=(const TurnRelease&) = delete;

 private:
  asio::experimental::concurrent_channel<void()>& turn_;
};

}  // namespace

AgentClient::AgentClient(std::unique_ptr<Stream> stream) : stream_(std::move(stream)), turn_(stream_->executor(), 1) {}

AgentClient::~AgentClient() { stream_->close(); }

void AgentClient::close() {
  closed_ = true;
  stream_->close();
}

base::Error AgentClient::fail(base::Error error) {
  close();
  return error;
}

asio::awaitable<base::Result<std::vector<AgentIdentity>>> AgentClient::identities() {
  // Cancellation must come back as an error from the stream, not as an exception thrown at our
  // next await (Asio's default), which would leave the caller with half a conversation. The
  // setting belongs to the caller's whole coroutine stack, so it is put back afterwards.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto reply = co_await exchange(encodeIdentitiesRequest());
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  if (!reply) co_return std::unexpected(reply.error());
  co_return parseIdentitiesAnswer(*reply);
}

asio::awaitable<base::Result<Bytes>> AgentClient::sign(const PublicKey& key, ByteView data,
                                                       std::string_view algorithm) {
  // Everything taken from the caller's views before the first suspension.
  auto request = encodeSignRequest(key, data, algorithm);
  const std::string wanted(algorithm);
  const std::string context = fmt::format("signing with {} key {}: ", key.type(), fingerprintSha256(key));
  if (!request) co_return base::wrapf(context, request.error());

  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto reply = co_await exchange(std::move(*request));
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  if (!reply) co_return base::wrapf(context, reply.error());
  auto blob = parseSignResponse(*reply, wanted);
  if (!blob) co_return base::wrapf(context, blob.error());
  co_return blob;
}

asio::awaitable<base::Result<Bytes>> AgentClient::exchange(Bytes request) {
  if (closed_) co_return std::unexpected(agentError(AgentErrc::closed, "connection to the agent is closed"));
  auto [error] = co_await turn_.async_send(kAsTuple);
  // Cancelled while waiting: nothing was sent, so the conversation is still in step.
  if (error) co_return std::unexpected(cancelled());
  TurnRelease release(turn_);
  co_return co_await exchangeInTurn(request);
}

asio::awaitable<base::Result<Bytes>> AgentClient::exchangeInTurn(const Bytes& request) {
  // Checked again: the stream may have failed under the request before ours.
  if (closed_) co_return std::unexpected(agentError(AgentErrc::closed, "connection to the agent is closed"));
  // Every co_await stands in its own statement: GCC 12 miscompiles one inside an if condition.
  auto state = co_await asio::this_coro::cancellation_state;
  if (isCancelled(state)) co_return std::unexpected(cancelled());
  auto written = co_await stream_->write(request);
  if (!written) {
    auto stateAfterWrite = co_await asio::this_coro::cancellation_state;
    if (isCancelled(stateAfterWrite)) co_return std::unexpected(fail(cancelled()));
    co_return std::unexpected(fail(base::Error::wrap("ssh agent: sending request: ", written.error())));
  }
  uint8_t header[4];
  auto headerRead = co_await readExactly(header);
  if (!headerRead) co_return std::unexpected(fail(headerRead.error()));
  auto length = agentMessageLength(header);
  if (!length) co_return std::unexpected(fail(length.error()));
  Bytes body(*length);
  auto bodyRead = co_await readExactly(body);
  if (!bodyRead) co_return std::unexpected(fail(bodyRead.error()));
  co_return body;
}

asio::awaitable<base::Result<void>> AgentClient::readExactly(std::span<uint8_t> buffer) {
  // Never more than the reply: the agent sends nothing unasked, so nothing is left over.
  while (!buffer.empty()) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (isCancelled(state)) co_return std::unexpected(cancelled());
    auto n = co_await stream_->readSome(buffer);
    if (!n) {
      auto stateAfterRead = co_await asio::this_coro::cancellation_state;
      if (isCancelled(stateAfterRead)) co_return std::unexpected(cancelled());
    }
    if (!n) co_return std::unexpected(base::Error::wrap("ssh agent: reading reply: ", n.error()));
    if (*n == 0) co_return std::unexpected(agentError(AgentErrc::closed, "the agent closed the connection"));
    buffer = buffer.subspan(*n);
  }
  co_return base::Result<void>{};
}

}  // namespace talvex::ssh
