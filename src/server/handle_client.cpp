// A machine's connection for its whole life: it is in the registry while the connection lasts,
// proves it is alive with keepalive requests, may not open channels of its own (tunnels are opened
// towards it by the jump code through the registry), and is dropped when its keepalives stop.
// Every way the connection ends goes through the one clean-up at the end.
// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log.h"
#include "base/quote.h"
#include "server/handlers.h"
#include "ssh/io/strand_call.h"
#include "ssh/wire/messages.h"

namespace talvex::server {

namespace {

asio::awaitable<void> refuseChannels(ssh::IncomingChannels channels) {
  while (true) {
    auto open = co_await channels.next();
    if (!open) co_return;
    open->reject(ssh::kOpenAdministrativelyProhibited, "clients may not open channels");
  }
}

asio::awaitable<void> answerRequests(MachinePtr machine, ssh::GlobalRequests requests) {
  while (true) {
    auto request = co_await requests.next();
    if (!request) co_return;
    if (request->type() == "keepalive@talvex") {
      // Seen even when no answer is wanted: the request itself is the sign of life.
      machine->touch();
      request->reply(true);
    } else {
      request->reply(false);
    }
  }
}

// The staleness ticker of one machine, stopped by the handler when the connection has ended. A task
// of its own rather than a race with the connection's end: a daemon holds one per machine, and the
// race's machinery cost more memory than the rest of an idle machine's handler.
struct SilenceWatch {
  explicit SilenceWatch(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool stopped = false;
};

// Ticks until stopped, closing the connection of a machine silent for longer than allowed; the close
// ends the connection, which stops the watch in turn.
asio::awaitable<void> watchSilence(const Timers& timers, MachinePtr machine, std::shared_ptr<SilenceWatch> watch) {
  while (!watch->stopped) {
    watch->timer.expires_after(timers.stalenessTick);
    co_await watch->timer.async_wait(ssh::kAsTuple);
    if (watch->stopped) co_return;
    // Wall-clock times: LastSeen is one.
    if (std::chrono::system_clock::now() - machine->LastSeen() > timers.silence) {
      base::logf("machine {} missed keepalives, dropping", base::quote(machine->Name));
      machine->closeConnection();
    }
  }
}

}  // namespace

asio::awaitable<void> handleClient(Server& server, std::string name, std::shared_ptr<ssh::Connection> conn,
                                   ssh::IncomingChannels channels, ssh::GlobalRequests requests) {
  auto machine = std::make_shared<Machine>(std::move(name), conn, conn->remoteAddress());
  machine->touch();
  server.reg.Register(machine);
  base::logf("machine {} connected from {}", base::quote(machine->Name), machine->Addr);

  // Every task here shares this one's executor (the connection's strand), and with it the watch.
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, refuseChannels(std::move(channels)), asio::detached);
  asio::co_spawn(executor, answerRequests(machine, std::move(requests)), asio::detached);
  auto watch = std::make_shared<SilenceWatch>(executor);
  asio::co_spawn(executor, watchSilence(server.timers, machine, watch), asio::detached);

  co_await conn->wait();
  watch->stopped = true;
  watch->timer.cancel();

  server.reg.Drop(machine);
  conn->close();
  base::logf("machine {} disconnected", base::quote(machine->Name));
}

}  // namespace talvex::server
