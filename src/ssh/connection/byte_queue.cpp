// The ring buffer behind channel reads.
#include "ssh/connection/byte_queue.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace talvex::ssh {

// Capacity is a power of two of at least 4096 (needed 5000 gives 8192), which the masks in append
// and read rely on. The wrapped contents are copied in two runs, from head_ to the old end and
// then from offset 0. With size_ 0, nothing is copied even when the old capacity is 0.
void ByteQueue::grow(size_t needed) {
  size_t capacity = std::bit_ceil(std::max<size_t>(needed, 4096));
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  // Lay the old contents out from offset 0 so the ring starts fresh.
  size_t first = std::min(size_, capacity_ - head_);
  if (size_ > 0) {
    std::memcpy(storage.get(), storage_.get() + head_, first);
    std::memcpy(storage.get() + first, storage_.get(), size_ - first);
  }
  storage_ = std::move(storage);
  capacity_ = capacity;
  head_ = 0;
}

void ByteQueue::append(ByteView data) {
  if (data.empty()) return;
  if (size_ + data.size() > capacity_) grow(size_ + data.size());
  // The mask wraps the write position: with capacity 4096, head 4000 and size 200, the tail is
  // 104. When nothing wraps, the second copy moves zero bytes.
  size_t tail = (head_ + size_) & (capacity_ - 1);
  size_t first = std::min(data.size(), capacity_ - tail);
  std::memcpy(storage_.get() + tail, data.data(), first);
  std::memcpy(storage_.get(), data.data() + first, data.size() - first);
  size_ += data.size();
}

size_t ByteQueue::read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  size_t first = std::min(n, capacity_ - head_);
  std::memcpy(out.data(), storage_.get() + head_, first);
  std::memcpy(out.data() + first, storage_.get(), n - first);
  head_ = (head_ + n) & (capacity_ - 1);
  size_ -= n;
  // Restarting an emptied ring at 0 lets the next append write in one contiguous run.
  if (size_ == 0) head_ = 0;
  return n;
}

void ByteQueue::clear() {
  storage_.reset();
  capacity_ = 0;
  head_ = 0;
  size_ = 0;
}

}  // namespace talvex::ssh
