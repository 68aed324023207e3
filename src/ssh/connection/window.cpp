// Window arithmetic; every operation is checked so that no sequence of peer messages can wrap a
// counter.
#include "ssh/connection/window.h"

#include <algorithm>

#include "ssh/connection/errors.h"

namespace talvex::ssh {

base::Result<void> Window::add(uint32_t bytes) {
  if (uint64_t(available_) + bytes > kMaxWindow) {
    return base::fail(protocolErrorf("window adjust of {} overflows a window of {}", bytes, available_));
  }
  available_ += bytes;
  return {};
}

uint32_t Window::reserve(uint32_t want) {
  uint32_t granted = std::min(want, available_);
  available_ -= granted;
  return granted;
}

ReceiveWindow::ReceiveWindow(uint32_t size, uint32_t adjustThreshold)
    : size_(size),
      threshold_(adjustThreshold == 0 ? std::max<uint32_t>(size / 2, 1) : std::min(adjustThreshold, std::max<uint32_t>(size, 1))),
      remaining_(size) {}

base::Result<void> ReceiveWindow::receive(uint32_t bytes) {
  if (bytes > remaining_) {
    return base::fail(protocolErrorf("peer sent {} bytes with {} left in the window", bytes, remaining_));
  }
  remaining_ -= bytes;
  return {};
}

uint32_t ReceiveWindow::consume(uint32_t bytes) {
  // Consuming more than is buffered is a bug in the caller, not something a peer can cause.
  bytes = std::min(bytes, buffered());
  consumed_ += bytes;
  if (consumed_ < threshold_) return 0;
  uint32_t adjust = consumed_;
  consumed_ = 0;
  remaining_ += adjust;
  return adjust;
}

}  // namespace talvex::ssh
