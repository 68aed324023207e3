// Settling the daemon's host identity at start: the key comes from TALVEX_HOST_KEY when the
// deployment supplies it, otherwise from the data directory (minted there on first use), and
// TALVEX_HOST_PUBKEY, when set, pins it so that a wrong volume or a wrong secret cannot silently
// give the daemon an identity its machines do not expect.
#pragma once

#include <string>

#include "base/error.h"
#include "server/environment.h"
#include "ssh/keys/signer.h"

namespace talvex::server {

// The host key, checked against the pin. Logs "host key supplied via environment" when the key
// comes from the environment; a key minted into the data directory stays there even when the pin
// then refuses it.
base::Result<ssh::SignerPtr> loadHostIdentity(const std::string& dataDir, const Environment& env);

}  // namespace talvex::server
