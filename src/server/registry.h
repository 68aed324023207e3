// The table of machines connected right now, by name. Nothing of it is persisted: a machine is in
// it exactly while its connection is being served, and a newer connection under the same name
// takes the place of the older one, whose connection is then closed. Jumps, the admin menu and
// list, and revocation find machines here.
//
// Thread safety: every method may be called from any thread. One mutex guards the map and nothing
// slow runs under it (closing a displaced connection and sorting happen after unlocking).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/machine.h"

namespace talvex::server {

class Registry {
 public:
  // Adds the machine under its Name, displacing and then closing any machine registered under it.
  void Register(MachinePtr machine);
  // Removes the machine's entry only if the entry is this very record: a displaced machine's
  // handler must not remove its successor.
  void Drop(const MachinePtr& machine);
  // The machine registered under the lower-cased `name`, or null.
  MachinePtr Get(std::string_view name) const;
  // A snapshot of all machines, ordered by Name as byte strings.
  std::vector<MachinePtr> List() const;

 private:
  mutable std::mutex mu;
  std::unordered_map<std::string, MachinePtr> m;  // guarded by mu; keys are the machines' Names
};

}  // namespace talvex::server
