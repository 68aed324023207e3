// ByteQueue: the receive buffer of one channel stream, a ring buffer that grows by doubling. What it
// may hold is bounded by the channel's receive window, not here. When it drains it gives back memory
// beyond a small reserve, so thousands of idle channels that once took a burst hold little, while a
// busy relay that keeps a packet or two buffered does not allocate per packet.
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
  // Capacity kept when the queue drains.
  static constexpr size_t kKeptCapacity = 64 * 1024;

  ByteQueue() = default;
  ByteQueue(ByteQueue&&) noexcept = default;
  ByteQueue& operator=(ByteQueue&&) noexcept = default;

  void append(ByteView data);
  // Moves up to out.size() bytes into `out`; returns how many.
  size_t read(std::span<uint8_t> out);
  void clear();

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
