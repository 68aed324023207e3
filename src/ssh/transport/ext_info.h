// SSH_MSG_EXT_INFO (RFC 8308 section 2.3): a list of named extensions sent right after NEWKEYS. The
// only one we send or read is "server-sig-algs" (section 3.1), the signature algorithms a server
// accepts for user authentication, which a client needs to pick an RSA signature algorithm.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

struct Extension {
  std::string name;
  Bytes value;
};

// The whole message, message byte included.
Bytes encodeExtInfo(const std::vector<Extension>& extensions);
// Parses a whole message (message byte included), consumed to its end.
base::Result<std::vector<Extension>> parseExtInfo(ByteView message);

// The "server-sig-algs" extension carrying `algorithms`.
Extension serverSigAlgsExtension(const std::vector<std::string>& algorithms);
// The name-list of the "server-sig-algs" extension among `extensions`; nullopt when absent.
base::Result<std::optional<std::vector<std::string>>> findServerSigAlgs(const std::vector<Extension>& extensions);

}  // namespace talvex::ssh
