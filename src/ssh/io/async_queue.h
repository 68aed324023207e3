// AsyncQueue: a bounded queue from a connection's reader to the application — incoming channel
// opens, global requests, channel requests. The reader pushes on the strand and, when the queue is
// full, waits for room before it reads on: a peer that floods requests the application is slow to
// take is slowed down instead of filling our memory. The application takes items with next() from
// any executor. When the connection or channel ends the queue is closed with that error: what was
// queued before is still handed out (an exit-status sent just before CLOSE must not be lost), then
// next() reports the error.
//
// Incoming<T> is the application's handle on one queue.
//
// Thread safety: next() from any executor; everything else on the strand.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/fifo_queue.h"
#include "ssh/io/event.h"
#include "ssh/io/strand_call.h"

namespace talvex::ssh {

// What the reader needs to know about a queue it just filled.
class QueueGate {
 public:
  virtual ~QueueGate() = default;
  virtual bool full() const = 0;
  virtual bool closed() const = 0;
  virtual Event& space() = 0;
};

template <typename T>
class AsyncQueue final : public QueueGate, public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  AsyncQueue(const Strand& strand, size_t capacity)
      : strand_(strand), capacity_(capacity), available_(strand), space_(strand) {}

  // --- on the strand ---
  // Queues an item even when full; the caller then waits on space() before pushing more.
  void push(T item) {
    if (error_) return;
    items_.push_back(std::move(item));
    available_.notify();
  }
  void close(const base::Error& error) {
    if (error_) return;
    error_ = error;
    available_.notify();
    space_.notify();
  }
  bool full() const override { return items_.size() >= capacity_; }
  bool closed() const override { return error_.has_value(); }
  Event& space() override { return space_; }

  // --- from any executor ---
  // The next item; the closing error once the queue is closed and empty.
  asio::awaitable<base::Result<T>> next() {
    return onStrand(strand_, [self = this->shared_from_this()] { return self->nextOnStrand(); });
  }

 private:
  asio::awaitable<base::Result<T>> nextOnStrand() {
    while (items_.empty()) {
      if (error_) co_return std::unexpected(*error_);
      auto cancelState = co_await asio::this_coro::cancellation_state;
      if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
      co_await available_.wait();
    }
    T item = std::move(items_.front());
    items_.pop_front();
    space_.notify();
    co_return item;
  }

  Strand strand_;
  size_t capacity_;
  base::FifoQueue<T> items_;
  std::optional<base::Error> error_;
  Event available_;
  Event space_;
};

template <typename T>
class Incoming {
 public:
  Incoming() = default;
  explicit Incoming(std::shared_ptr<AsyncQueue<T>> queue) : queue_(std::move(queue)) {}

  // The next item, or the error that ended the stream (the connection's or channel's end).
  asio::awaitable<base::Result<T>> next() { return queue_->next(); }

 private:
  std::shared_ptr<AsyncQueue<T>> queue_;
};

}  // namespace talvex::ssh
