// The algorithm lists each role offers by default, the markers that ride in the kex list, the
// signature algorithms a server announces in "server-sig-algs", and the rekey limits per cipher.
// The server offers a hardened set; the client a broader one so it can reach older servers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::ssh {

// Markers in the kex algorithm list of the first KEXINIT (RFC 8308 section 2.1; OpenSSH's
// PROTOCOL, "strict key exchange extension").
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr std::string_view kExtInfoServer = "ext-info-s";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

struct AlgorithmLists {
  std::vector<std::string> kex;
  std::vector<std::string> hostKey;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

// Server defaults. hostKey is the widest set a server may offer; the engine keeps those its host
// keys can make (serverHostKeyAlgorithms).
const AlgorithmLists& defaultServerAlgorithms();
const AlgorithmLists& defaultClientAlgorithms();

// The host-key algorithms a server offers for signers that can make `signerAlgorithms` (each
// signer's list), in the order of `allowed`: one entry per algorithm some signer supports.
std::vector<std::string> serverHostKeyAlgorithms(const std::vector<std::vector<std::string>>& signerAlgorithms,
                                                 const std::vector<std::string>& allowed);

// The key type a host-key algorithm needs: "ssh-rsa" for the RSA signature algorithms, the name
// itself for the others.
std::string_view hostKeyTypeFor(std::string_view algorithm);

// The value of "server-sig-algs": every user-key signature algorithm a server verifies.
const std::vector<std::string>& advertisedSignatureAlgorithms();

// Rekey limits: after this many packets in one direction (2^31, well before a sequence number
// could repeat under one key), and after this many bytes under one cipher key — 1 GiB for
// chacha20-poly1305, 2^32 cipher blocks for AES (RFC 4344 section 3.2).
inline constexpr uint64_t kRekeyPacketLimit = uint64_t(1) << 31;
uint64_t rekeyByteLimit(std::string_view cipher, size_t blockSize);

}  // namespace talvex::ssh
