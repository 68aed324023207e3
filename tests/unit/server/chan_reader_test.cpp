// The session input reader over a scripted input: byte-at-a-time reads lose nothing, an interrupt
// ends a waiting read at once without taking input, the end of input is sticky, input after a line
// end stays for the next reader, and the reading task ends with the session.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/chan_reader.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace talvex::server {
namespace {

using Chunks = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

// The channel's side: chunks the test pushes arrive as one source read each; closing the queue is
// the end of input. `alive` lives as long as the reading task holds the source.
class ScriptedInput {
 public:
  ScriptedInput() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ScriptedInput() {
    chunks_->close();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<chanReader> reader() {
    auto chunks = chunks_;
    auto alive = alive_;
    InputSource source = [chunks, alive](std::span<std::uint8_t> buffer) -> asio::awaitable<base::Result<std::size_t>> {
      auto [ec, chunk] = co_await chunks->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::size_t{0};
      std::memcpy(buffer.data(), chunk.data(), chunk.size());
      co_return chunk.size();
    };
    return newChanReader(io_.get_executor(), std::move(source));
  }

  void push(const std::string& chunk) {
    asio::co_spawn(
        io_,
        [chunks = chunks_, chunk]() -> asio::awaitable<void> {
          co_await chunks->async_send(asio::error_code(), chunk, asio::experimental::as_tuple(asio::use_awaitable));
        },
        asio::use_future)
        .get();
  }
  void end() { chunks_->close(); }

  // Reads once with a buffer of `size` bytes through `read`: the text read, or the error's text.
  template <typename Reader>
  std::string read(Reader& reader, std::size_t size) {
    return readLater(reader, size).get();
  }
  template <typename Reader>
  std::future<std::string> readLater(Reader& reader, std::size_t size) {
    return asio::co_spawn(
        io_,
        [&reader, size]() -> asio::awaitable<std::string> {
          std::string buffer(size, '\0');
          auto got = co_await reader.Read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
          if (!got) co_return "error: " + got.error().message();
          co_return buffer.substr(0, *got);
        },
        asio::use_future);
  }

  std::weak_ptr<int> sourceHeld() const { return alive_; }
  void dropOwnHold() { alive_.reset(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Chunks> chunks_ = std::make_shared<Chunks>(io_, 0);
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::thread thread_;
};

constexpr const char* kEof = "error: EOF";
constexpr const char* kInterrupted = "error: io: read/write on closed pipe";

TEST(ChanReader, OneByteHandsOverAChunkByteByByte) {
  ScriptedInput input;
  auto cr = input.reader();
  std::string chunk;
  for (int i = 0; i < 100; ++i) chunk += static_cast<char>('!' + i % 90);
  input.push(chunk);
  oneByte editor(*cr);
  std::string got;
  for (int i = 0; i < 100; ++i) {
    const std::string one = input.read(editor, 64);
    ASSERT_EQ(one.size(), 1u) << "read " << i << ": " << one;
    got += one;
  }
  EXPECT_EQ(got, chunk);
  input.end();
  EXPECT_EQ(input.read(editor, 64), kEof);
}

TEST(ChanReader, BytesAfterALineEndStayForTheNextReader) {
  ScriptedInput input;
  auto cr = input.reader();
  input.push("web-1\nls -l\n");
  oneByte editor(*cr);
  std::string line;
  while (line.empty() || line.back() != '\n') line += input.read(editor, 4096);
  EXPECT_EQ(line, "web-1\n");
  EXPECT_EQ(input.read(*cr, 4096), "ls -l\n");
}

TEST(ChanReader, InterruptEndsAWaitingReadAndTakesNothing) {
  ScriptedInput input;
  auto cr = input.reader();
  cr->interrupt = std::make_shared<Signal>();
  auto waiting = input.readLater(*cr, 4096);
  cr->interrupt->raise();
  EXPECT_EQ(waiting.get(), kInterrupted);

  // Still raised: a chunk that arrives is left where it is.
  input.push("typed for the menu");
  EXPECT_EQ(input.read(*cr, 4096), kInterrupted);
  cr->interrupt = nullptr;
  EXPECT_EQ(input.read(*cr, 4096), "typed for the menu");

  // With the signal cleared, the next read waits for new input.
  auto next = input.readLater(*cr, 4096);
  input.push("new");
  EXPECT_EQ(next.get(), "new");
}

TEST(ChanReader, EndOfInputIsSticky) {
  ScriptedInput input;
  auto cr = input.reader();
  input.push("ab");
  input.end();
  EXPECT_EQ(input.read(*cr, 1), "a");
  EXPECT_EQ(input.read(*cr, 1), "b");
  EXPECT_EQ(input.read(*cr, 1), kEof);
  EXPECT_EQ(input.read(*cr, 1), kEof);
  // An interrupt makes no difference once the input has ended.
  cr->interrupt = std::make_shared<Signal>();
  EXPECT_EQ(input.read(*cr, 1), kEof);
}

TEST(ChanReader, ReadingTaskEndsWithTheSessionWhileHandingOver) {
  ScriptedInput input;
  auto cr = input.reader();
  input.push("never read");  // taken off the input, now waiting for a reader
  auto held = input.sourceHeld();
  input.dropOwnHold();
  EXPECT_FALSE(held.expired());
  cr->stop();
  // The task lets go of its source when it ends; there is nothing to time, only to wait for.
  while (!held.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(input.read(*cr, 16), kEof);
}

TEST(Signal, WatchersRunOnceAndNotAfterUnwatch) {
  Signal signal;
  int woken = 0, removed = 0;
  signal.watch([&] { ++woken; });
  const auto id = signal.watch([&] { ++removed; });
  signal.unwatch(id);
  EXPECT_FALSE(signal.raised());
  signal.raise();
  signal.raise();
  EXPECT_TRUE(signal.raised());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(removed, 0);
  signal.watch([&] { ++woken; });  // already raised: runs at once
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace talvex::server
