// The session input reader: a reading task and its consumers meeting on one strand. The task offers
// each chunk it read and waits until a consumer has taken it, so at most one chunk is ever held
// between the channel and the reader; the consumer keeps the untaken rest of a chunk for the next
// read, whoever makes it. Every wake-up only says "look again": the state itself is re-examined on
// the strand, so a signal raised at the same moment a chunk arrives can never lose the chunk.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/chan_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "ssh/io/event.h"
#include "ssh/io/strand_call.h"

namespace talvex::server {

namespace {

constexpr std::size_t kChunkSize = 32768;

}  // namespace

void Signal::raise() {
  std::map<std::uint64_t, std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
    wake.swap(watchers_);
  }
  for (auto& [id, fn] : wake) fn();
}

bool Signal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

std::uint64_t Signal::watch(std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    if (!raised_) {
      const std::uint64_t id = nextId_++;
      watchers_.emplace(id, std::move(wake));
      return id;
    }
  }
  wake();
  return 0;
}

void Signal::unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

base::Error endOfInput() { return base::Error("EOF", asio::error::eof); }

bool isEndOfInput(const base::Error& error) { return error.is(asio::error::eof); }

base::Error readInterrupted() {
  return base::Error("io: read/write on closed pipe", std::make_error_code(std::errc::broken_pipe));
}

bool isReadInterrupted(const base::Error& error) { return error.is(std::errc::broken_pipe); }

// Everything below is touched only on `strand`.
struct chanReader::Core : std::enable_shared_from_this<chanReader::Core> {
  explicit Core(const asio::any_io_executor& executor) : strand(executor), changed(strand), taken(strand) {}

  ssh::Strand strand;
  ssh::Event changed;  // for the consumer: a chunk offered, the input ended, the interrupt raised
  ssh::Event taken;    // for the reading task: its chunk was taken, or it must stop

  // The hand-over queue: at most the one chunk the reading task is offering right now.
  std::optional<std::vector<std::uint8_t>> offered;
  bool closed = false;   // the reading task found the end of input and stopped
  bool stopped = false;  // the session ended; the reading task drops what it holds

  // The consumer's side.
  std::vector<std::uint8_t> buf;  // the untaken rest of the last chunk
  std::size_t bufAt = 0;
  std::optional<base::Error> err;  // sticky end of input

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out, SignalPtr interrupt) {
    while (true) {
      if (bufAt < buf.size()) {
        const std::size_t n = std::min(out.size(), buf.size() - bufAt);
        std::memcpy(out.data(), buf.data() + bufAt, n);
        bufAt += n;
        co_return n;
      }
      if (err) co_return std::unexpected(*err);
      if (interrupt->raised()) co_return std::unexpected(readInterrupted());
      if (offered) {
        buf = std::move(*offered);
        bufAt = 0;
        offered.reset();
        taken.notify();
        continue;
      }
      if (closed) {
        err = endOfInput();
        co_return std::unexpected(*err);
      }
      // The watcher only posts: it may run on the raising thread, and the strand owns `changed`.
      // Posted from there, the wake-up runs after this wait has begun.
      const std::uint64_t watcher = interrupt->watch([self = shared_from_this()] {
        asio::post(self->strand, [self] { self->changed.notify(); });
      });
      co_await changed.wait();
      interrupt->unwatch(watcher);
      auto state = co_await asio::this_coro::cancellation_state;
      if (ssh::isCancelled(state)) co_return std::unexpected(ssh::cancelledError());
    }
  }

  // Reads still waiting (there should be none once the session ends) see the end of input.
  void finish() {
    stopped = true;
    closed = true;
    offered.reset();
    taken.notify();
    changed.notify();
  }
};

namespace {

asio::awaitable<void> readingTask(std::shared_ptr<chanReader::Core> core, InputSource source) {
  while (!core->stopped) {
    // A fresh buffer each time: a chunk handed over belongs to its reader from then on.
    std::vector<std::uint8_t> chunk(kChunkSize);
    auto got = co_await source(chunk);
    if (core->stopped) break;
    if (!got || *got == 0) {
      core->closed = true;
      core->changed.notify();
      break;
    }
    chunk.resize(*got);
    core->offered = std::move(chunk);
    core->changed.notify();
    while (core->offered && !core->stopped) co_await core->taken.wait();
  }
}

}  // namespace

chanReader::chanReader(std::shared_ptr<Core> core) : core_(std::move(core)) {}

chanReader::~chanReader() { stop(); }

asio::awaitable<base::Result<std::size_t>> chanReader::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  auto read = [core = core_, buffer, signal = interruptCh()]() { return core->read(buffer, signal); };
  auto result = co_await ssh::onStrand(core_->strand, std::move(read));
  co_return result;
}

SignalPtr chanReader::interruptCh() const { return interrupt ? interrupt : never_; }

void chanReader::stop() {
  asio::post(core_->strand, [core = core_] { core->finish(); });
}

std::shared_ptr<chanReader> newChanReader(const asio::any_io_executor& executor, InputSource source) {
  auto core = std::make_shared<chanReader::Core>(executor);
  asio::co_spawn(core->strand, readingTask(core, std::move(source)), asio::detached);
  return std::make_shared<chanReader>(std::move(core));
}

asio::awaitable<base::Result<std::size_t>> oneByte::Read(std::span<std::uint8_t> buffer) {
  auto result = co_await r.Read(buffer.first(std::min<std::size_t>(buffer.size(), 1)));
  co_return result;
}

}  // namespace talvex::server
