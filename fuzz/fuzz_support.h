// Keys and small helpers the fuzz targets share. Every key here is fixed or made once per process,
// so a crashing input replays the same way: the host key and the first user key come from fixed
// Ed25519 seeds, and the packet suites get key material from a fixed pattern.
#pragma once

#include <cstdint>
#include <string_view>

#include "ssh/cipher/packet_cipher.h"
#include "ssh/keys/signer.h"
#include "ssh/wire/bytes.h"
#include "ssh/wire/reader.h"

namespace talvex::fuzz {

// The Ed25519 host key every server-side target uses.
ssh::SignerPtr hostKey();
// A user key: an Ed25519 key from another fixed seed, or an RSA key made once per process (RSA keys
// have no seed form; what matters is that the same process always offers the same key). The RSA
// key has the smallest size the library accepts, 1024 bits, so signing with it stays cheap.
ssh::SignerPtr userEd25519Key();
ssh::SignerPtr userRsaKey();

// Key material of the sizes `cipher` and `mac` need, every byte derived from `salt` and its index.
ssh::DirectionKeys fixedKeys(std::string_view cipher, std::string_view mac, uint8_t salt);

// The next record of an input made of records: a big-endian uint16 length, then that many bytes
// (fewer where the input ends first). Empty for a zero length or an input ending inside a length.
ssh::ByteView nextRecord(ssh::Reader& in);

// Aborts with `what` when `condition` is false: a broken invariant is a finding, like a crash.
void check(bool condition, std::string_view what);

}  // namespace talvex::fuzz
