// Decoding a connection-protocol message (RFC 4254) as the connection layer would, for the fuzz
// targets that reach that layer: the record for its message number and, for a channel request of a
// known type, the request's own fields. Whatever decodes must encode to bytes that decode to the
// same record again.
#pragma once

#include "ssh/wire/bytes.h"

namespace talvex::fuzz {

void decodeConnectionMessage(ssh::ByteView message);

}  // namespace talvex::fuzz
