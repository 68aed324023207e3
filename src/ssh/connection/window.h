// Flow-control windows of RFC 4254 section 5.2, one per direction of a channel.
//
// Window is the peer's window: how many bytes we may still send. WINDOW_ADJUST adds to it (add
// refuses to pass 2^32-1, which the RFC forbids, and the caller ends the connection), and a writer
// reserves from it, possibly getting less than it asked for. It does not wait: the io layer parks
// a writer whose reservation came back zero until the next add.
//
// ReceiveWindow is ours: how many bytes the peer may still send. Data arriving beyond it is a
// protocol error. The window grows back only as the application consumes buffered bytes, and only
// once enough has been consumed to be worth a WINDOW_ADJUST, so a channel never buffers more than
// it advertised and a slow reader slows the peer down.
//
// Thread safety: none; each belongs to one channel, used on its connection's strand.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace talvex::ssh {

inline constexpr uint64_t kMaxWindow = 0xffffffffULL;

class Window {
 public:
  explicit Window(uint32_t initial = 0) : available_(initial) {}

  // Adds `bytes`; fails, changing nothing, when the result would exceed 2^32-1.
  base::Result<void> add(uint32_t bytes);
  // Takes up to `want` bytes and returns how many were granted (0 when the window is empty).
  uint32_t reserve(uint32_t want);
  uint32_t available() const { return available_; }

 private:
  uint32_t available_;
};

class ReceiveWindow {
 public:
  // `size` is what we advertise; a WINDOW_ADJUST is due once `adjustThreshold` bytes have been
  // consumed (half the window when 0).
  explicit ReceiveWindow(uint32_t size = 0, uint32_t adjustThreshold = 0);

  // Accounts for `bytes` arriving from the peer; fails when they exceed what we advertised.
  base::Result<void> receive(uint32_t bytes);
  // Accounts for `bytes` the application has taken out of the channel's buffers. Returns the
  // amount to send in a WINDOW_ADJUST when one is due (the window is then credited with it), else 0.
  uint32_t consume(uint32_t bytes);

  // How many more bytes the peer may send.
  uint32_t remaining() const { return remaining_; }
  // Bytes received and not yet consumed: what the channel buffers hold.
  uint32_t buffered() const { return size_ - remaining_ - consumed_; }
  uint32_t size() const { return size_; }

 private:
  uint32_t size_;
  uint32_t threshold_;
  uint32_t remaining_;
  uint32_t consumed_ = 0;  // consumed since the last adjust
};

}  // namespace talvex::ssh
