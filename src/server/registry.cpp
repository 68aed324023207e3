// Registry operations. Lock order: the daemon's key-file lock may be held when these are called;
// nothing is called from here with mu held.
#include "server/registry.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace talvex::server {

void Registry::Register(MachinePtr machine) {
  MachinePtr displaced;
  {
    std::lock_guard lock(mu);
    MachinePtr& slot = m[machine->Name];
    displaced = std::exchange(slot, std::move(machine));
  }
  if (displaced) displaced->closeConnection();
}

void Registry::Drop(const MachinePtr& machine) {
  std::lock_guard lock(mu);
  auto found = m.find(machine->Name);
  if (found != m.end() && found->second == machine) m.erase(found);
}

MachinePtr Registry::Get(std::string_view name) const {
  const std::string lowered = base::toLowerAscii(name);
  std::lock_guard lock(mu);
  auto found = m.find(lowered);
  return found == m.end() ? nullptr : found->second;
}

std::vector<MachinePtr> Registry::List() const {
  std::vector<MachinePtr> machines;
  {
    std::lock_guard lock(mu);
    machines.reserve(m.size());
    for (const auto& [name, machine] : m) machines.push_back(machine);
  }
  std::ranges::sort(machines, {}, &Machine::Name);
  return machines;
}

}  // namespace talvex::server
