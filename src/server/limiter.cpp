// The failure table and its sliding window. A failure counts while it is strictly younger than the
// window, so one exactly `window` old no longer does.
#include "server/limiter.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace talvex::server {

limiter::limiter(std::size_t max, std::chrono::steady_clock::duration window, Clock now)
    : max(max), window(window), now(std::move(now)) {}

// Builds a fresh copy instead of editing the map, so each caller decides whether to store, erase
// or extend it. With a 10-minute window at 12:00, the cutoff is 11:50: a failure at exactly 11:50
// is dropped, and one at 11:50:01 is kept.
std::vector<limiter::TimePoint> limiter::trim(std::string_view address) const {
  std::vector<TimePoint> kept;
  auto found = fails.find(std::string(address));
  if (found == fails.end()) return kept;
  const TimePoint cutoff = now() - window;
  std::ranges::copy_if(found->second, std::back_inserter(kept), [&](TimePoint t) { return t > cutoff; });
  return kept;
}

bool limiter::blocked(std::string_view address) {
  std::lock_guard lock(mu);
  std::vector<TimePoint> counting = trim(address);
  // Erasing here shrinks the table between sweeps, so a quiet address is dropped at its next
  // check.
  if (counting.empty()) {
    fails.erase(std::string(address));
    return false;
  }
  // The block starts when the count reaches `max`: with max 5, the fifth counting failure blocks.
  const bool full = counting.size() >= max;
  fails.insert_or_assign(std::string(address), std::move(counting));
  return full;
}

void limiter::fail(std::string_view address) {
  std::lock_guard lock(mu);
  std::vector<TimePoint> counting = trim(address);
  // Trimming before the append keeps the vector from growing with stale entries. The steady clock
  // keeps it oldest first.
  counting.push_back(now());
  fails.insert_or_assign(std::string(address), std::move(counting));
}

void limiter::ok(std::string_view address) {
  std::lock_guard lock(mu);
  fails.erase(std::string(address));
}

void limiter::sweep() {
  std::lock_guard lock(mu);
  const TimePoint cutoff = now() - window;
  std::erase_if(fails, [&](const auto& record) {
    // `t <= cutoff` is the exact complement of trim's test, so sweep removes only the records that
    // blocked would also forget.
    return std::ranges::all_of(record.second, [&](TimePoint t) { return t <= cutoff; });
  });
}

std::size_t limiter::tracked() const {
  std::lock_guard lock(mu);
  return fails.size();
}

}  // namespace talvex::server
