// The daemon's listener: it binds the listen address, says so in the log, and accepts connections
// for ever, each handled by a task of its own. There is one single-threaded io_context per core and
// accepted connections are dealt to them in turn: a connection's work then stays on one thread
// (handing every completion between threads costs more wake-ups than the crypto it spreads), while
// the two connections of a jump still encrypt on two cores whenever they landed on different ones.
// Alongside it, a timer sweeps the failure limiter.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log.h"
#include "server/handlers.h"
#include "ssh/io/socket_stream.h"
#include "ssh/io/strand_call.h"

namespace talvex::server {

namespace {

using tcp = asio::ip::tcp;

base::Error listenError(const std::string& listen, const std::string& what, std::error_code ec) {
  return base::Error(fmt::format("listen tcp {}: {}: {}", listen, what, ec.message()), ec);
}

base::Result<void> bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool v6Only,
                                 const std::string& listen) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(listenError(listen, "socket", ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(v6Only), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(listenError(listen, "bind", ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(listenError(listen, "listen", ec));
  return {};
}

// The listening sockets for `listen` ("host:port"). An empty host means every address: one socket
// for IPv4 and, where the machine has IPv6, one for IPv6, so peers' addresses keep their own form.
base::Result<std::vector<std::unique_ptr<tcp::acceptor>>> openListeners(asio::io_context& io, const std::string& listen) {
  auto parts = ssh::splitHostPort(listen);
  if (!parts) return base::wrapf(fmt::format("listen tcp {}", listen), parts.error());
  const auto& [host, port] = *parts;

  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  if (host.empty()) {
    // Resolving the port alone gives its number, services by name included.
    std::error_code ec;
    auto results = tcp::resolver(io).resolve(tcp::v4(), "0.0.0.0", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || results.empty()) return std::unexpected(listenError(listen, "lookup port", ec));
    const auto portNumber = results.begin()->endpoint().port();
    auto v4 = std::make_unique<tcp::acceptor>(io);
    if (auto ok = bindAndListen(*v4, tcp::endpoint(tcp::v4(), portNumber), false, listen); !ok) {
      return std::unexpected(ok.error());
    }
    acceptors.push_back(std::move(v4));
    auto v6 = std::make_unique<tcp::acceptor>(io);
    // A machine without IPv6 simply listens on IPv4 alone.
    if (bindAndListen(*v6, tcp::endpoint(tcp::v6(), portNumber), true, listen)) acceptors.push_back(std::move(v6));
    return acceptors;
  }

  std::error_code ec;
  auto results = tcp::resolver(io).resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return std::unexpected(listenError(listen, "lookup", ec));
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  if (auto ok = bindAndListen(*acceptor, results.begin()->endpoint(), true, listen); !ok) return std::unexpected(ok.error());
  acceptors.push_back(std::move(acceptor));
  return acceptors;
}

// Keep-alive probing finds peers that vanished without a word: first probe after 15 s of
// silence, then every 15 s, given up after 9 unanswered.
void setKeepAlive(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The io_contexts connections are dealt to, in turn, from any accept loop.
class Workers {
 public:
  explicit Workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& next() { return *contexts_[next_.fetch_add(1) % contexts_.size()]; }
  std::vector<std::unique_ptr<asio::io_context>>& all() { return contexts_; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::atomic<size_t> next_ = 0;
};

asio::awaitable<std::error_code> acceptLoop(Server& server, Workers& workers, tcp::acceptor& acceptor,
                                            std::shared_ptr<const ssh::ServerConfig> config) {
  while (true) {
    asio::io_context& io = workers.next();
    // The socket, the connection built on it and the task serving it share one strand, so the task's
    // calls on its own connection run inline instead of hopping.
    ssh::Strand strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
    auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(strand), ssh::kAsTuple);
    if (ec) co_return ec;
    setKeepAlive(socket);
    asio::co_spawn(strand, handleConn(server, std::move(socket), config), asio::detached);
  }
}

asio::awaitable<void> sweepLimiter(Server& server) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(server.timers.limiterSweep);
    auto [ec] = co_await timer.async_wait(ssh::kAsTuple);
    if (ec) co_return;
    server.lim.sweep();
  }
}

}  // namespace

base::Result<void> Server::Run() {
  auto config = std::make_shared<const ssh::ServerConfig>(sshConfig());
  // One context per core; the first, run by this thread, also listens and sweeps.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  Workers workers(cores);
  asio::io_context& io = *workers.all().front();

  auto acceptors = openListeners(io, Listen);
  if (!acceptors) return std::unexpected(acceptors.error());
  base::logf("talvex server listening on {}", Listen);
  base::logf("host key fingerprint: {}", ssh::fingerprintSha256(*signer->publicKey()));

  // The first accept loop to fail ends the daemon with its error.
  std::mutex failedMu;
  std::optional<std::error_code> failed;
  auto stopAll = [&] {
    for (auto& worker : workers.all()) worker->stop();
  };
  for (auto& acceptor : *acceptors) {
    asio::co_spawn(io, acceptLoop(*this, workers, *acceptor, config), [&](std::exception_ptr, std::error_code ec) {
      std::lock_guard lock(failedMu);
      if (!failed) failed = ec;
      stopAll();
    });
  }
  asio::co_spawn(io, sweepLimiter(*this), asio::detached);

  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers.all().size(); ++i) {
    threads.emplace_back([&context = *workers.all()[i]] {
      auto busy = asio::make_work_guard(context);
      context.run();
    });
  }
  io.run();
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(failedMu);
  const std::error_code ec = failed.value_or(std::error_code());
  return std::unexpected(base::Error(fmt::format("accept tcp {}: {}", Listen, ec.message()), ec));
}

}  // namespace talvex::server
