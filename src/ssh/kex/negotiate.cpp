// Algorithm negotiation (RFC 4253 section 7.1): per category, the first algorithm on the client's
// list that the server also lists. A MAC is only negotiated for a direction whose cipher does not
// carry its own integrity.
#include <algorithm>

#include <fmt/ranges.h>

#include "ssh/kex/kex_init.h"

#include "ssh/cipher/packet_cipher.h"

namespace talvex::ssh {

namespace {

using Names = std::vector<std::string>;

base::Result<std::string> pick(std::string_view what, const Names& client, const Names& server,
                               bool (*eligible)(std::string_view)) {
  for (const auto& name : client) {
    if (eligible && !eligible(name)) continue;
    if (std::ranges::find(server, name) != server.end()) return name;
  }
  return base::failf("ssh: no common algorithm for {}; client offered: [{}], server offered: [{}]", what,
                     fmt::join(client, " "), fmt::join(server, " "));
}

bool realKex(std::string_view name) { return !isKexMarker(name); }

}  // namespace

bool isKexMarker(std::string_view name) {
  return name == "ext-info-c" || name == "ext-info-s" || name == "kex-strict-c-v00@openssh.com" ||
         name == "kex-strict-s-v00@openssh.com";
}

base::Result<NegotiatedAlgorithms> negotiateAlgorithms(const KexInit& client, const KexInit& server) {
  NegotiatedAlgorithms out;
  struct Category {
    const char* what;
    const Names& client;
    const Names& server;
    std::string& result;
    bool (*eligible)(std::string_view) = nullptr;
    // For a MAC: the cipher of the same direction, chosen earlier in this table. An AEAD cipher
    // leaves the MAC empty and its lists unexamined.
    const std::string* cipher = nullptr;
  };
  const Category categories[] = {
      {"key exchange", client.kexAlgorithms, server.kexAlgorithms, out.kex, realKex},
      {"host key", client.hostKeyAlgorithms, server.hostKeyAlgorithms, out.hostKey},
      {"client to server cipher", client.ciphersClientToServer, server.ciphersClientToServer,
       out.cipherClientToServer},
      {"server to client cipher", client.ciphersServerToClient, server.ciphersServerToClient,
       out.cipherServerToClient},
      {"client to server MAC", client.macsClientToServer, server.macsClientToServer, out.macClientToServer, nullptr,
       &out.cipherClientToServer},
      {"server to client MAC", client.macsServerToClient, server.macsServerToClient, out.macServerToClient, nullptr,
       &out.cipherServerToClient},
      {"client to server compression", client.compressionClientToServer, server.compressionClientToServer,
       out.compressionClientToServer},
      {"server to client compression", client.compressionServerToClient, server.compressionServerToClient,
       out.compressionServerToClient},
  };
  for (const auto& category : categories) {
    if (category.cipher && cipherIsAead(*category.cipher)) continue;
    auto chosen = pick(category.what, category.client, category.server, category.eligible);
    if (!chosen) return std::unexpected(chosen.error());
    category.result = std::move(*chosen);
  }
  return out;
}

bool guessWasWrong(const KexInit& client, const KexInit& server) {
  auto sameFirst = [](const Names& a, const Names& b) { return !a.empty() && !b.empty() && a.front() == b.front(); };
  return !sameFirst(client.kexAlgorithms, server.kexAlgorithms) ||
         !sameFirst(client.hostKeyAlgorithms, server.hostKeyAlgorithms);
}

}  // namespace talvex::ssh
