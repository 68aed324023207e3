// The enrollment seed: one line of printable text carrying everything a machine needs to connect
// to the daemon as itself — its name, the daemon's address and host key, and the machine's own
// private key. The operator mints it with add-client and pastes it into enroll or client -seed.
// A seed holds an unencrypted private key: whoever holds it is that machine until revoked.
//
// Text form: "TALVEX1:" and the padded standard base64 of a compact JSON object with the members
// "name", "server", "server_host_key" and "private_key", always all four, in that order.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace talvex::seed {

// The format marker, also naming version 1 of the format.
inline constexpr std::string_view kPrefix = "TALVEX1:";

struct Seed {
  std::string Name;           // the machine's name (not checked against the name rule here)
  std::string Server;         // the daemon's address as the operator gave it, host:port
  std::string ServerHostKey;  // the daemon's host key as an authorized-key line
  std::string PrivateKey;     // the machine's unencrypted OpenSSH private key, PEM text

  // The seed text. Never fails and validates nothing.
  std::string Encode() const;

  bool operator==(const Seed&) const = default;
};

// Reads a seed text, surrounding white space allowed and line breaks inside the base64 part
// skipped. The fields come back exactly as stored; both keys are parsed only to prove they are
// usable. The first failing check decides the error: "not an TALVEX1 seed", "seed is not valid
// base64: ...", "seed is not valid JSON: ...", "seed is missing required fields", "seed has
// invalid server host key: ...", "seed has invalid private key: ...".
base::Result<Seed> Decode(std::string_view text);

}  // namespace talvex::seed
