// FifoQueue: a first-in, first-out queue kept in one vector, for the queues a connection holds for
// its whole life (incoming messages, reply waiters, held payloads). Unlike std::deque, which
// allocates a map and a block as soon as it is made, an empty FifoQueue that never held anything
// owns no memory, and one that has drained keeps at most a few slots — what matters when a daemon
// holds thousands of idle connections. Taken items are moved out at once, so what they own is freed
// when they are taken; the slots themselves are reclaimed when the queue drains or when the taken
// ones make up half of the vector.
//
// Thread safety: none.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace talvex::base {

template <typename T>
class FifoQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& operator[](size_t index) { return items_[head_ + index]; }
  const T& operator[](size_t index) const { return items_[head_ + index]; }

  auto begin() { return items_.begin() + std::ptrdiff_t(head_); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin() + std::ptrdiff_t(head_); }
  auto end() const { return items_.end(); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (head_ > 0 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(T item) { emplace_back(std::move(item)); }

  // Removes the first item (the queue must not be empty).
  void pop_front() {
    [[maybe_unused]] T taken = std::move(items_[head_]);  // frees what the item owns now
    ++head_;
    if (head_ == items_.size()) {
      head_ = 0;
      if (items_.capacity() > kSlotsKept) {
        std::vector<T>().swap(items_);
      } else {
        items_.clear();
      }
    }
  }

  void clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }

 private:
  // A drained queue keeps this many slots for the next items rather than allocating again.
  static constexpr size_t kSlotsKept = 4;

  std::vector<T> items_;
  size_t head_ = 0;  // items_[0, head_) have been taken
};

}  // namespace talvex::base
