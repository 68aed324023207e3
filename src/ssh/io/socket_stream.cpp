// Socket streams and dialling.
#include "ssh/io/socket_stream.h"

#include <cctype>

#include "ssh/io/strand_call.h"

namespace talvex::ssh {

namespace {

// "read: connection reset by peer": the system's text, lower-cased like our other messages.
base::Error ioError(std::string_view what, const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  // The error code is kept next to the text, so callers can still compare it with known codes.
  return base::Error(fmt::format("{}: {}", what, text), ec);
}

// One implementation for both socket kinds; they differ only in how the peer is named.
template <typename Protocol>
class SocketStream final : public Stream {
 public:
  using Socket = asio::basic_stream_socket<Protocol>;

  SocketStream(Socket socket, std::string remoteAddress) : socket_(std::move(socket)), remote_(std::move(remoteAddress)) {}

  asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
    // End of file becomes a zero-byte read, the end-of-stream value, rather than an error.
    if (ec == asio::error::eof) co_return size_t(0);
    if (ec) co_return std::unexpected(ioError("read", ec));
    co_return n;
  }

  asio::awaitable<base::Result<void>> write(ByteView data) override {
    // async_write completes only after every byte is written or on an error, so the byte count is
    // not needed.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kAsTuple);
    if (ec) co_return std::unexpected(ioError("write", ec));
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<void>> closeWrite() override {
    std::error_code ec;
    // A half close: the peer sees end of stream, while reads on this side go on.
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(ioError("shutdown", ec));
    co_return base::Result<void>{};
  }

  void close() override {
    std::error_code ec;
    // Errors are discarded; close reports nothing.
    socket_.close(ec);
  }

  asio::any_io_executor executor() const override { return executor_; }
  std::string remoteAddress() const override { return remote_; }

 private:
  Socket socket_;
  // Initialised from socket_, which works only because socket_ is declared above and so is
  // constructed first; reordering the members would read an unconstructed socket.
  asio::any_io_executor executor_ = socket_.get_executor();
  std::string remote_;
};

asio::awaitable<base::Result<std::unique_ptr<Stream>>> dialOnStrand(asio::any_io_executor executor, std::string host,
                                                                     std::string port) {
  asio::ip::tcp::resolver resolver(executor);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, kAsTuple);
  if (resolveError) co_return std::unexpected(ioError(fmt::format("dial {}:{}", host, port), resolveError));
  // A cancellation that arrived after the resolve completed is caught here, before a connection
  // attempt starts.
  auto cancelState = co_await asio::this_coro::cancellation_state;
  if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
  asio::ip::tcp::socket socket(executor);
  // Tries the resolved endpoints in order and stops at the first that connects.
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, kAsTuple);
  if (connectError) co_return std::unexpected(ioError(fmt::format("dial {}:{}", host, port), connectError));
  co_return makeTcpStream(std::move(socket));
}

}  // namespace

std::unique_ptr<Stream> makeTcpStream(asio::ip::tcp::socket socket) {
  std::error_code ec;
  // A failure to set the option is ignored; the stream is still made.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto peer = socket.remote_endpoint(ec);
  // When the peer's address cannot be read, for instance after it has already gone, the stream is
  // named "unknown".
  std::string remote = ec ? std::string("unknown") : endpointText(peer);
  return std::make_unique<SocketStream<asio::ip::tcp>>(std::move(socket), std::move(remote));
}

std::unique_ptr<Stream> makeUnixStream(asio::local::stream_protocol::socket socket, std::string remoteAddress) {
  return std::make_unique<SocketStream<asio::local::stream_protocol>>(std::move(socket), std::move(remoteAddress));
}

base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  // The last colon separates the port: "[::1]:22" gives host "[::1]" and port "22", and the
  // brackets are then stripped to "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::failf("address {}: missing port", address);
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::failf("address {}: too many colons", address);
  }
  // "host:" fails here, while ":22" passes with an empty host.
  if (port.empty()) return base::failf("address {}: missing port", address);
  return std::pair{std::string(host), std::string(port)};
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets let the text go back through splitHostPort unchanged.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> dialTcp(asio::any_io_executor executor, std::string_view address) {
  auto parts = splitHostPort(address);
  if (!parts) co_return std::unexpected(parts.error());
  // Dialling runs as its own coroutine on a strand of the executor, so that a caller's time limit
  // cancels it without an exception escaping from the awaits in between.
  auto dial = [executor, host = parts->first, port = parts->second] { return dialOnStrand(executor, host, port); };
  // make_strand creates a fresh strand, so onStrand never finds the caller already on it and
  // always spawns the dial with cancellation forwarded.
  co_return co_await onStrand(asio::make_strand(executor), std::move(dial));
}

}  // namespace talvex::ssh
