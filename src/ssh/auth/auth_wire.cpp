// The data covered by a "publickey" signature.
#include "ssh/auth/auth_wire.h"

#include "ssh/wire/writer.h"

namespace talvex::ssh::auth_detail {

// Writes the fields in the order the client signs them, so client and server derive byte-identical
// data.
Bytes publicKeySignedData(ByteView sessionId, std::string_view user, std::string_view service,
                          std::string_view algorithm, ByteView keyBlob) {
  // The 64 spare bytes exceed the fixed overhead of 35: six 4-byte length prefixes, the message
  // byte, the boolean and "publickey".
  Writer w(sessionId.size() + user.size() + service.size() + algorithm.size() + keyBlob.size() + 64);
  w.string(sessionId)
      .byte(kUserauthRequest)
      .string(user)
      .string(service)
      .string("publickey")
      .boolean(true)
      .string(algorithm)
      .string(keyBlob);
  return w.take();
}

}  // namespace talvex::ssh::auth_detail
