// Private keys from text, and the unencrypted OpenSSH private-key file we write. Accepted: the
// OpenSSH format ("BEGIN OPENSSH PRIVATE KEY", unencrypted) for Ed25519, RSA, ECDSA and DSA, and
// PEM keys in PKCS#1 ("RSA PRIVATE KEY"), SEC 1 ("EC PRIVATE KEY"), OpenSSL's DSA form and
// unencrypted PKCS#8 ("PRIVATE KEY", Ed25519 included). Nothing here ever asks for a passphrase:
// an encrypted key fails with kPassphraseProtected.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/signer.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

inline constexpr std::string_view kPassphraseProtected = "ssh: this private key is passphrase protected";

// A parsed private-key file: the key, and the comment stored with it (OpenSSH format only).
struct PrivateKeyFile {
  SignerPtr signer;
  std::string comment;
};

base::Result<SignerPtr> parsePrivateKey(std::string_view pemText);
base::Result<PrivateKeyFile> parsePrivateKeyFile(std::string_view pemText);

// A new Ed25519 key from the system's random source (through OpenSSL's generator).
base::Result<SignerPtr> generateEd25519();
// The Ed25519 key with this 32-byte seed (the RFC 8032 private key), for known-answer tests and
// keys derived elsewhere.
base::Result<SignerPtr> ed25519FromSeed(ByteView seed32);

// The unencrypted OpenSSH private-key file for a key made or loaded here (Ed25519, RSA, ECDSA,
// DSA), as `ssh-keygen` writes it: armour lines, base64 wrapped at 70 columns, final line feed.
base::Result<std::string> encodeOpenSSHPrivateKey(const Signer& signer, std::string_view comment);

}  // namespace talvex::ssh
