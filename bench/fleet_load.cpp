// A fleet of machines in one process, for measuring the daemon: it mints N machine keys, appends
// their lines to the daemon's authorized_clients, and logs each in as its own machine over loopback
// with our SSH library, exactly as `talvex client` does (same version string, pinned host key).
//
//   bench_fleet_load idle      ADDR HOSTKEYLINE AUTHORIZED_CLIENTS N [HOLD_SECONDS] [PARALLEL]
//     connects N machines (PARALLEL handshakes at a time, default 32), prints "ready N", keeps them
//     connected for HOLD_SECONDS (default 60) sending keepalive@talvex every 15 s like the real
//     client, then exits. Sample the daemon's RSS between "ready" and the exit.
//   bench_fleet_load handshake ADDR HOSTKEYLINE AUTHORIZED_CLIENTS K [PARALLEL]
//     K complete logins (TCP, key exchange, public-key authentication, then close), PARALLEL at a
//     time (default 1), and prints the median and 90th percentile login latency seen here. Read the
//     daemon's CPU time before and after to get its cost per login.
//
// scripts/bench-fleet.sh runs both and does the reading; the open-file limit must allow N sockets.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <asio.hpp>

#include "base/strings.h"
#include "keys/generate.h"
#include "ssh/io/config.h"
#include "ssh/io/connection.h"
#include "ssh/io/handshake.h"
#include "ssh/io/socket_stream.h"
#include "ssh/io/strand_call.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/private_key.h"

using namespace talvex;
using Clock = std::chrono::steady_clock;

namespace {

struct Machine {
  std::string name;
  ssh::SignerPtr key;
};

struct Load {
  std::string address;
  ssh::PublicKeyPtr hostKey;
  std::vector<Machine> machines;
  std::vector<std::shared_ptr<ssh::Connection>> held;
  std::vector<double> latencies;  // seconds, one per login
  size_t next = 0;
  size_t failures = 0;
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench_fleet_load: %s\n", text.c_str());
  std::exit(1);
}

// Mints `count` machines and registers their keys with the daemon, in one append.
std::vector<Machine> mintMachines(size_t count, const std::string& authorizedFile, const std::string& prefix) {
  std::vector<Machine> machines;
  std::string lines;
  for (size_t i = 0; i < count; ++i) {
    std::string name = prefix + std::to_string(i);
    auto pair = keys::Generate(name);
    if (!pair) die("generating a key: " + pair.error().message());
    auto signer = ssh::parsePrivateKey(pair->privatePem);
    if (!signer) die("reading a generated key: " + signer.error().message());
    machines.push_back({name, *signer});
    lines += pair->publicLine;
  }
  std::ofstream out(authorizedFile, std::ios::app);
  out << lines;
  if (!out.flush()) die("appending to " + authorizedFile);
  return machines;
}

asio::awaitable<base::Result<std::shared_ptr<ssh::Connection>>> login(const Load& load, const Machine& machine) {
  ssh::ClientConfig config;
  config.version = "SSH-2.0-talvex-client";
  config.user = machine.name;
  config.signers = ssh::fixedSigners({machine.key});
  config.hostKey = [host = load.hostKey](const ssh::PublicKey& offered) -> base::Result<void> {
    if (ssh::sameKey(offered, *host)) return {};
    return base::fail("host key is not the pinned one");
  };
  auto executor = co_await asio::this_coro::executor;
  auto stream = co_await ssh::dialTcp(executor, load.address);
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await ssh::clientHandshake(std::move(*stream), std::move(config));
}

// Like the tunnel client: a keepalive every 15 s, replies awaited, until the connection ends.
asio::awaitable<void> keepAlive(std::shared_ptr<ssh::Connection> conn) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(std::chrono::seconds(15));
    auto [ec] = co_await timer.async_wait(ssh::kAsTuple);
    if (ec) co_return;
    auto sent = co_await conn->sendRequest("keepalive@talvex", true, {});
    if (!sent) co_return;
  }
}

// One worker of PARALLEL: takes machines in turn until none is left.
asio::awaitable<void> worker(Load& load, bool hold) {
  while (load.next < load.machines.size()) {
    const Machine& machine = load.machines[load.next++];
    const auto start = Clock::now();
    auto conn = co_await login(load, machine);
    load.latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!conn) {
      if (++load.failures <= 5) std::fprintf(stderr, "login %s: %s\n", machine.name.c_str(), conn.error().message().c_str());
      continue;
    }
    if (hold) {
      load.held.push_back(*conn);
      asio::co_spawn(co_await asio::this_coro::executor, keepAlive(*conn), asio::detached);
    } else {
      (*conn)->close();
      auto ended = co_await (*conn)->wait();
      (void)ended;
    }
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    die("usage: bench_fleet_load idle|handshake ADDR HOSTKEYLINE AUTHORIZED_CLIENTS COUNT [...] (see the source)");
  }
  const std::string mode = argv[1];
  const bool idle = mode == "idle";
  if (!idle && mode != "handshake") die("mode must be idle or handshake");
  Load load;
  load.address = argv[2];
  auto pinned = ssh::parseAuthorizedKey(argv[3]);
  if (!pinned) die("host key line: " + pinned.error().message());
  load.hostKey = pinned->key;
  const size_t count = std::strtoul(argv[5], nullptr, 10);
  const int holdSeconds = idle && argc > 6 ? std::atoi(argv[6]) : 60;
  const size_t parallel = std::strtoul(argc > (idle ? 7 : 6) ? argv[idle ? 7 : 6] : (idle ? "32" : "1"), nullptr, 10);

  // Names differ between runs so one data directory can take several.
  const std::string prefix = (idle ? "idle-" : "login-") + std::to_string(::getpid()) + "-";
  load.machines = mintMachines(count, argv[4], prefix);

  asio::io_context io(1);
  const auto start = Clock::now();
  for (size_t i = 0; i < std::max<size_t>(1, parallel); ++i) {
    asio::co_spawn(asio::make_strand(io), worker(load, idle), asio::detached);
  }
  // Run until every login has been tried (the held connections keep the context busy after).
  while (load.latencies.size() < count) io.run_one();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("logins %zu failed %zu in %.2f s (%.0f/s), latency median %.2f ms p90 %.2f ms\n", count, load.failures,
              took, double(count) / took, 1000 * percentile(load.latencies, 0.5), 1000 * percentile(load.latencies, 0.9));
  if (idle) {
    std::printf("ready %zu\n", load.held.size());
    std::fflush(stdout);
    io.run_for(std::chrono::seconds(holdSeconds));
    for (auto& conn : load.held) conn->close();
    io.run_for(std::chrono::milliseconds(500));
  }
  // Leave without tearing the connections' coroutines down one by one: nothing is left to flush.
  std::fflush(stdout);
  std::_Exit(load.failures == 0 ? 0 : 1);
}
