// How the daemon decides who a connecting peer is. The role comes only from the credential: the
// public key proven (a machine key, an admin key, or the fleet-wide shared machine key) or the
// enrollment secret given as a password. What is granted is the connection's properties: "role",
// and "name" / "allow" where the role has them. Rejection texts go to the daemon's log, never to
// the peer.
//
// Thread safety: both checks read the Server's fixed fields and the key files without locks, and
// may run on any number of connections at once.
#pragma once

#include <string_view>

#include "server/server.h"
#include "ssh/auth/server_auth.h"

namespace talvex::server {

// The keys are looked up afresh at every call, machine keys first: a key listed for both roles is
// a machine, and a listed key wins over the shared key. The shared key takes its machine name from
// the lower-cased user name, which may not be the name of a machine that has a key of its own.
ssh::AuthVerdict publicKeyCheck(const Server& server, const ssh::AuthMetadata& meta, const ssh::PublicKey& key);

// Accepts exactly the enrollment secret, whatever the user name; the comparison takes the same
// time wherever the first differing byte lies.
ssh::AuthVerdict passwordCheck(const Server& server, std::string_view password);

}  // namespace talvex::server
