// ByteQueue: the receive buffer of one channel stream, a ring buffer that grows by doubling. What it
// may hold is bounded by the channel's receive window, not here. A queue that drains keeps its
// storage, so a busy relay that empties it at every read does not allocate (and fault in fresh pages)
// per read; its connection gives the storage back with releaseIfEmpty() once traffic has gone quiet,
// so thousands of idle channels that once took a burst hold nothing.
//
// Thread safety: none; used on its connection's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(ByteQueue&&) noexcept = default;
  ByteQueue& operator=(ByteQueue&&) noexcept = default;

  void append(ByteView data);
  // Moves up to out.size() bytes into `out`; returns how many.
  size_t read(std::span<uint8_t> out);
  void clear();
  // Gives back the storage of an empty queue.
  void releaseIfEmpty() {
    if (size_ == 0) clear();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }

 private:
  void grow(size_t needed);

  std::unique_ptr<uint8_t[]> storage_;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace talvex::ssh
