// The machine list's text and the admin's view of the machine table. Fields are padded on the right
// to fixed widths; a longer value is printed whole and pushes the rest of its line to the right.
#include "server/machine_list.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/duration.h"
#include "server/admin_session.h"
#include "server/reach_rule.h"

namespace talvex::server {

ListClock ListClock::now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }

std::string wholeSeconds(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  constexpr nanoseconds::rep kSecond = 1'000'000'000;
  const nanoseconds::rep n = d.count();
  nanoseconds::rep rest = n % kSecond;  // carries the sign of n
  nanoseconds::rep rounded = n - rest;
  if (rest >= kSecond / 2) rounded += kSecond;
  if (rest <= -kSecond / 2) rounded -= kSecond;
  return base::formatDuration(nanoseconds(rounded));
}

std::string machineListText(const std::vector<MachinePtr>& machines, const std::vector<std::string>& offline,
                            std::string_view nl, const ListClock& now) {
  std::string text;
  if (machines.empty()) {
    text += fmt::format("no machines connected{}", nl);
  } else {
    text += fmt::format("{:<4} {:<20} {:<22} {:<10} {}{}", "#", "NAME", "FROM", "UP", "LAST SEEN", nl);
    int position = 0;
    for (const MachinePtr& m : machines) {
      const std::string up = wholeSeconds(now.steady - m->Since);
      const std::string silence = wholeSeconds(now.wall - m->LastSeen());
      text += fmt::format("{:<4} {:<20} {:<22} {:<10} {} ago{}", ++position, m->Name, m->Addr, up, silence, nl);
    }
  }
  if (!offline.empty()) {
    text += "enrolled but offline: ";
    for (std::size_t i = 0; i < offline.size(); ++i) {
      if (i > 0) text += ", ";
      text += offline[i];
    }
    text += nl;
  }
  return text;
}

std::vector<MachinePtr> adminSession::machines() const {
  std::vector<MachinePtr> allowed;
  for (MachinePtr& m : srv.reg.List()) {
    if (nameAllowed(allow, m->Name)) allowed.push_back(std::move(m));
  }
  return allowed;
}

std::string adminSession::listText(std::string_view nl) const {
  const std::vector<MachinePtr> shown = machines();
  std::vector<std::string> offline;
  // Without the enrolled names the list simply has no offline line.
  if (auto enrolled = srv.enrolledNames()) {
    for (std::string& name : *enrolled) {
      // A key line without a comment names no machine.
      if (name.empty() || srv.reg.Get(name) || !nameAllowed(allow, name)) continue;
      offline.push_back(std::move(name));
    }
    std::ranges::sort(offline);
    // Two keys may carry one name; the name is listed once.
    offline.erase(std::unique(offline.begin(), offline.end()), offline.end());
  }
  return machineListText(shown, offline, nl, ListClock::now());
}

}  // namespace talvex::server
