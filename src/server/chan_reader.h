// The reader of an admin session's input. Keystrokes arrive on the session channel and are taken in
// turn by two consumers: the menu's line editor and, while the admin is logged in to a machine, the
// task feeding that machine's shell. One reading task pulls chunks off the channel and hands each to
// whichever consumer reads next, buffering nothing itself, so the channel's flow control still slows
// a fast typist down. A read can be interrupted from outside, which lets the shell feeder stop the
// moment the remote shell ends without swallowing input meant for the menu; oneByte serves the line
// editor a byte at a time, so input typed after the end of a line stays here for the next reader.
//
// Thread safety: chanReader's state lives on a strand of its own; Read may be called from any
// executor, by one consumer at a time. `interrupt` is set and cleared by its one user while no read
// is running. Signal may be raised and watched from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include <asio.hpp>

#include "base/error.h"

namespace talvex::server {

// A one-shot notice from one task to another: once raised it stays raised.
class Signal {
 public:
  // Raises the signal and runs every watcher; repeating it does nothing.
  void raise();
  bool raised() const;
  // Runs `wake` once the signal is raised (right away if it already is). The id removes the watcher
  // with unwatch, which is a no-op for a watcher that already ran.
  std::uint64_t watch(std::function<void()> wake);
  void unwatch(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  bool raised_ = false;                                     // guarded by mu_
  std::uint64_t nextId_ = 1;                                // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> watchers_;  // guarded by mu_
};

using SignalPtr = std::shared_ptr<Signal>;

// One read of the underlying input: bytes placed in the buffer, 0 at its end, or an error (which
// ends the input too).
using InputSource = std::function<asio::awaitable<base::Result<std::size_t>>(std::span<std::uint8_t>)>;

// The error every read returns once the input has ended.
base::Error endOfInput();
bool isEndOfInput(const base::Error& error);
// The error of a read cut short by the interrupt signal.
base::Error readInterrupted();
bool isReadInterrupted(const base::Error& error);

class chanReader {
 public:
  struct Core;

  explicit chanReader(std::shared_ptr<Core> core);
  // Stops the reading task (see stop).
  ~chanReader();
  chanReader(const chanReader&) = delete;
  chanReader& operator=(const chanReader&) = delete;

  // Fills the front of `buffer` from the rest of the chunk last taken, else waits for the next
  // chunk, the end of input or the interrupt signal. Returns 0 bytes without an error only for an
  // empty buffer.
  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::uint8_t> buffer);

  // The signal a waiting read watches: `interrupt` when set, otherwise one never raised.
  SignalPtr interruptCh() const;

  // Ends the reading task: a chunk it is waiting to hand over is dropped, and a read of the source
  // that is under way ends the task when it returns (closing the channel makes it return).
  void stop();

  // Set before a consumer whose reads must be interruptible starts, cleared after it stopped.
  SignalPtr interrupt;

 private:
  std::shared_ptr<Core> core_;
  SignalPtr never_ = std::make_shared<Signal>();
};

// Creates the reader and starts its reading task on a strand of `executor`; `source` is read in
// chunks of up to 32768 bytes until it reports its end or an error.
std::shared_ptr<chanReader> newChanReader(const asio::any_io_executor& executor, InputSource source);

// Hands the wrapped reader's input over one byte per read.
class oneByte {
 public:
  explicit oneByte(chanReader& reader) : r(reader) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::uint8_t> buffer);

 private:
  chanReader& r;
};

}  // namespace talvex::server
