// Fuzzes the connection-protocol decoders (RFC 4254) directly: the input is one message, number
// byte first, decoded as the connection layer decodes what an authenticated peer sends — the
// records, and inside a channel request or open of a known type its own fields. The session
// targets reach these only after a handshake; here every input is a message.
#include <cstddef>
#include <cstdint>

#include "connection_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvex::fuzz::decodeConnectionMessage(talvex::ssh::ByteView(data, size));
  return 0;
}
