// The daemon's host identity in the data directory: loaded from `host_key`, or minted there on first
// use. Machines pin the public half, so an existing key is never replaced or repaired.
#pragma once

#include <string>

#include "base/error.h"
#include "ssh/keys/signer.h"

namespace talvex::server {

// Loads DIR/host_key, or mints a new Ed25519 key into it (and its public line into DIR/host_key.pub).
// Creation is exclusive: when another process mints the key at the same moment, the key that reached
// the disk first is loaded and used by both.
base::Result<ssh::SignerPtr> EnsureHostKey(const std::string& dataDir);

}  // namespace talvex::server
