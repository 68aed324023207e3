// Private to src/ssh/keys: the OpenSSH private-key container ("openssh-key-v1", PROTOCOL.key in
// OpenSSH's sources), unencrypted only. Reading takes the base64 text between the armour lines;
// writing (encodeOpenSSHPrivateKey in private_key.h) produces the whole armoured file.
#pragma once

#include <string_view>

#include "base/error.h"
#include "ssh/keys/private_key.h"

namespace talvex::ssh::detail {

base::Result<PrivateKeyFile> parseOpenSSHKeyBody(std::string_view base64Body);

}  // namespace talvex::ssh::detail
