// The admin's machine list: one row per connected machine the admin may reach (where it connects
// from, how long it has been up, how long since its last keepalive), or a line saying there is
// none, and the enrolled machines that are not connected. The `list` command prints it, the menu
// shows it before every prompt.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/machine.h"

namespace talvex::server {

// The moment a list is made: both clocks, since a machine's up time is measured on the monotonic
// clock and its last keepalive on the wall clock.
struct ListClock {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point wall;
  static ListClock now();
};

// `d` rounded to whole seconds, halves away from zero, as hours, minutes and seconds: "0s", "59s",
// "1m0s", "26h3m9s".
std::string wholeSeconds(std::chrono::nanoseconds d);

// The rows of `machines` in their order under the header, or "no machines connected"; then, when
// `offline` holds a name, the line "enrolled but offline: " with them in the order given. Every line
// ends in `nl`.
std::string machineListText(const std::vector<MachinePtr>& machines, const std::vector<std::string>& offline,
                            std::string_view nl, const ListClock& now);

}  // namespace talvex::server
