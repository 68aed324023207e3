// Duration text built right to left from the unsigned magnitude, so the most negative value prints
// correctly.
#include "base/duration.h"

#include <cstdint>

namespace talvex::base {
namespace {

// Prepends v / 10^prec as a fraction: the `prec` low digits with trailing zeros (and then the
// decimal point) dropped. Returns v / 10^prec.
std::uint64_t prependFraction(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

void prependInteger(std::string& out, std::uint64_t v) {
  do {
    out.insert(out.begin(), static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = ~u + 1;

  std::string out;
  if (u < 1'000'000'000) {
    int prec;
    if (u < 1'000) {
      prec = 0, out = "ns";
    } else if (u < 1'000'000) {
      prec = 3, out = "\u00b5s";
    } else {
      prec = 6, out = "ms";
    }
    prependInteger(out, prependFraction(out, u, prec));
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInteger(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      prependInteger(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        prependInteger(out, u);
      }
    }
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

}  // namespace talvex::base
