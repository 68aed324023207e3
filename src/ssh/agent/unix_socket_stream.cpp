// Reading, writing and connecting a Unix stream socket, with errors as values.
#include "ssh/agent/unix_socket_stream.h"

// GCC 12 pairs the aligned_alloc inside Asio's coroutine-frame operator new with the class's own
// operator delete (which frees it correctly) and warns; the pairing is Asio's and sound.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/un.h>

#include <cctype>

#include <asio/experimental/as_tuple.hpp>

namespace talvex::ssh {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// "connect /run/agent.sock: connection refused": the system's text, lower-cased like our others.
// Asio reports errno values in a category of its own, which does not compare equal to std::errc
// conditions; the error carries them in the standard system category so callers can ask
// error.is(std::errc::connection_refused).
base::Error ioError(std::string_view what, const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  const std::error_code code =
      ec.category() == asio::system_category() ? std::error_code(ec.value(), std::system_category()) : ec;
  return base::Error(fmt::format("{}: {}", what, text), code);
}

}  // namespace

asio::awaitable<base::Result<size_t>> UnixSocketStream::readSome(std::span<uint8_t> buffer) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
  if (ec == asio::error::eof) co_return size_t(0);
  if (ec) co_return std::unexpected(ioError("read " + path_, ec));
  co_return n;
}

asio::awaitable<base::Result<void>> UnixSocketStream::write(ByteView data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kAsTuple);
  if (ec) co_return std::unexpected(ioError("write " + path_, ec));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> UnixSocketStream::closeWrite() {
  std::error_code ec;
  socket_.shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(ioError("shutdown " + path_, ec));
  co_return base::Result<void>{};
}

void UnixSocketStream::close() {
  std::error_code ec;
  socket_.close(ec);
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> connectUnixSocket(asio::any_io_executor executor,
                                                                         std::string path) {
  // Asio's endpoint throws on a path longer than sun_path holds; refuse it here instead.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return base::failf("connect {:?}: not a usable socket path", path);
  }
  asio::local::stream_protocol::socket socket(executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), kAsTuple);
  if (ec) co_return std::unexpected(ioError("connect " + path, ec));
  co_return std::make_unique<UnixSocketStream>(std::move(socket), std::move(path));
}

}  // namespace talvex::ssh
