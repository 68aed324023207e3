// Test helper: in-memory private keys of every type an agent commonly holds, made with OpenSSL and
// loaded through the SSH key code, so the agent tests have real keys to list and sign with. Made
// once per test binary: RSA generation is slow enough to matter.
#pragma once

#include <string>
#include <vector>

#include "ssh/keys/signer.h"

namespace talvex::ssh::testing {

struct TestKey {
  std::string name;  // the test's label: "ed25519", "rsa", "ecdsa256", ...
  SignerPtr signer;
};

// Ed25519, RSA 2048, ECDSA P-256, P-384 and P-521, in that order.
const std::vector<TestKey>& agentTestKeys();

}  // namespace talvex::ssh::testing
