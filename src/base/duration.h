// Durations as text in the compact unit form of our logs and messages ("1.5s", "1m0.5s", "250ms"),
// the same form Go's time.Duration prints, so log lines read alike across the system.
#pragma once

#include <chrono>
#include <string>

namespace talvex::base {

// "0s" for zero; below one second a number with up to the needed decimals and one of ns, µs
// (U+00B5), ms; otherwise hours, minutes and seconds ("2h3m4.000000005s"), leading zero units left
// out, seconds without trailing zero decimals. Negative durations get a leading "-".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace talvex::base
