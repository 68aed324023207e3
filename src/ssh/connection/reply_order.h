// ReplyOrder: replies to requests in the order the requests arrived. SSH replies (REQUEST_SUCCESS /
// FAILURE, CHANNEL_SUCCESS / FAILURE) carry no request id, so the peer pairs them with its requests by
// order alone (RFC 4254 sections 4 and 5.4), while the application may answer concurrent requests in
// any order. Each request that wants a reply takes a ticket; an answer is held until every earlier
// ticket has been answered, then released with them.
//
// Thread safety: none; used on its connection's strand.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/fifo_queue.h"

namespace talvex::ssh {

template <typename Reply>
class ReplyOrder {
 public:
  uint64_t ticket() {
    pending_.emplace_back();
    return first_ + pending_.size() - 1;
  }

  // Records the answer for `ticket`. Returns false for a ticket that was never issued or is
  // already answered.
  bool answer(uint64_t ticket, Reply reply) {
    if (ticket < first_ || ticket - first_ >= pending_.size()) return false;
    auto& slot = pending_[ticket - first_];
    if (slot) return false;
    slot = std::move(reply);
    return true;
  }

  // The next reply that may go out now, in request order.
  std::optional<Reply> next() {
    if (pending_.empty() || !pending_.front()) return std::nullopt;
    Reply out = std::move(*pending_.front());
    pending_.pop_front();
    ++first_;
    return out;
  }

  size_t outstanding() const { return pending_.size(); }

 private:
  uint64_t first_ = 0;  // the ticket of pending_.front()
  base::FifoQueue<std::optional<Reply>> pending_;
};

}  // namespace talvex::ssh
