// The failure limiter that slows down key and password guessing against the daemon: it counts
// failed SSH handshakes per peer IP address over a sliding window, and an address with too many is
// turned away before any handshake until enough of its failures have aged out. Being turned away
// records nothing, so a block never extends itself.
//
// Thread safety: every method locks for its whole run; any number of connection tasks may share one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvex::server {

// How often the daemon sweeps the table; records of quiet addresses live at most a window plus this.
inline constexpr std::chrono::minutes kLimiterSweepInterval{1};

class limiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // `max` failures younger than `window` block an address. The clock must not jump with the wall
  // clock; tests pass their own.
  limiter(std::size_t max, std::chrono::steady_clock::duration window, Clock now = std::chrono::steady_clock::now);

  // Whether the address has at least `max` failures that still count. Forgets the address when
  // none counts any more.
  bool blocked(std::string_view address);
  // Records one failed handshake now.
  void fail(std::string_view address);
  // Forgets the address: a successful login clears its earlier failures.
  void ok(std::string_view address);

  // Removes every address whose failures have all aged out, so that addresses seen once and never
  // again (a scan) do not stay in the table for the daemon's life. Changes no answer of blocked.
  void sweep();
  // How many addresses the table holds.
  std::size_t tracked() const;

 private:
  // The address's failures that still count, oldest first; the table is left as it is. Called with
  // mu held.
  std::vector<TimePoint> trim(std::string_view address) const;

  mutable std::mutex mu;
  const std::size_t max;
  const std::chrono::steady_clock::duration window;
  std::unordered_map<std::string, std::vector<TimePoint>> fails;  // guarded by mu
  const Clock now;
};

}  // namespace talvex::server
