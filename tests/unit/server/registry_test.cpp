// The registry of connected machines: displacement by name (closing the old connection only after
// the table is consistent again), the identity rule of Drop, case-insensitive lookup, the byte
// order of List, and records that outlive their entry.
#include "server/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace talvex::server {
namespace {

// A machine without a real SSH connection; closing it counts in `closes`.
MachinePtr machine(const std::string& name, int* closes = nullptr, Machine::Closer close = {}) {
  if (!close) {
    close = [closes] {
      if (closes != nullptr) ++*closes;
    };
  }
  return std::make_shared<Machine>(name, nullptr, "192.0.2.1:40000", std::move(close));
}

std::vector<std::string> names(const std::vector<MachinePtr>& machines) {
  std::vector<std::string> out;
  for (const MachinePtr& m : machines) out.push_back(m->Name);
  return out;
}

TEST(Registry, NewerConnectionDisplacesAndClosesTheOlder) {
  Registry reg;
  int oldCloses = 0, newCloses = 0, otherCloses = 0;
  MachinePtr seenDuringClose;
  // The close must run with the newcomer already in place and the table's lock free: this closer
  // uses the registry, which would never return if the lock were still held.
  auto old = machine("web-1", nullptr, [&] {
    ++oldCloses;
    seenDuringClose = reg.Get("web-1");
  });
  reg.Register(old);
  reg.Register(machine("db-1", &otherCloses));
  EXPECT_EQ(oldCloses, 0);

  auto newer = machine("web-1", &newCloses);
  reg.Register(newer);
  EXPECT_EQ(oldCloses, 1);
  EXPECT_EQ(seenDuringClose, newer);
  EXPECT_EQ(reg.Get("web-1"), newer);

  // The displaced machine's handler ends and drops its own record: the newer entry stays.
  reg.Drop(old);
  EXPECT_EQ(reg.Get("web-1"), newer);
  EXPECT_EQ(names(reg.List()), (std::vector<std::string>{"db-1", "web-1"}));
  reg.Drop(newer);
  EXPECT_EQ(reg.Get("web-1"), nullptr);
  // Leaving the table never closes a connection; only displacement does.
  EXPECT_EQ(newCloses, 0);
  EXPECT_EQ(otherCloses, 0);
  EXPECT_EQ(oldCloses, 1);
}

TEST(Registry, DropOfARecordNotInTheTableChangesNothing) {
  Registry reg;
  auto a = machine("a");
  reg.Register(a);
  reg.Drop(machine("a"));  // same name, another record
  reg.Drop(machine("b"));  // never registered
  EXPECT_EQ(reg.Get("a"), a);
  EXPECT_EQ(reg.List().size(), 1u);
}

TEST(Registry, GetLowerCasesTheName) {
  Registry reg;
  auto web = machine("web-1");
  reg.Register(web);
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {{"web-1", true},  {"Web-1", true}, {"WEB-1", true},
                        {"web-2", false}, {"", false},     {"web-1 ", false}};
  for (const Case& c : cases) EXPECT_EQ(reg.Get(c.name), c.found ? web : nullptr) << c.name;
}

TEST(Registry, ListIsASnapshotInByteOrder) {
  Registry reg;
  EXPECT_TRUE(reg.List().empty());
  for (const char* name : {"b", "a10", "a9", "0", "a-"}) reg.Register(machine(name));
  auto listed = reg.List();
  EXPECT_EQ(names(listed), (std::vector<std::string>{"0", "a-", "a10", "a9", "b"}));

  // Later changes do not reach the snapshot, and its records stay readable after they left.
  for (const MachinePtr& m : listed) reg.Drop(m);
  EXPECT_TRUE(reg.List().empty());
  EXPECT_EQ(names(listed), (std::vector<std::string>{"0", "a-", "a10", "a9", "b"}));
  EXPECT_EQ(listed[0]->Addr, "192.0.2.1:40000");
}

TEST(Machine, LastSeenIsTheLatestTouch) {
  auto before = std::chrono::system_clock::now();
  auto m = machine("web-1");
  EXPECT_EQ(m->LastSeen(), std::chrono::system_clock::time_point{});  // never touched
  m->touch();
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(m->LastSeen(), before);
  EXPECT_LE(m->LastSeen(), after);
  EXPECT_LE(m->Since, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace talvex::server
