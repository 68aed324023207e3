// What a connection is set up with: the server side's host keys and authentication callbacks, the
// client side's identity sources and host-key check, and for both the channel defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/auth/client_auth.h"
#include "ssh/auth/server_auth.h"
#include "ssh/connection/channel_table.h"
#include "ssh/keys/signer.h"
#include "ssh/transport/transport.h"

namespace talvex::ssh {

// The keys a client offers, asked for once, when public-key authentication is about to begin (an
// agent's identities cost a round trip, and are not wanted before the server is known).
using SignersSource = std::function<asio::awaitable<base::Result<std::vector<SignerPtr>>>()>;
using BannerCallback = std::function<void(std::string_view message)>;

// The SignersSource for keys already in hand.
SignersSource fixedSigners(std::vector<SignerPtr> signers);

// What both roles share once connected.
struct ChannelSettings {
  // Our receive window and maximum packet for every channel of the connection.
  ChannelLimits limits;
  // Channels open at once (both directions); opens beyond it are refused with resource shortage.
  size_t maxChannels = kDefaultMaxChannels;
};

struct ServerConfig {
  // Our identification line; empty means "SSH-2.0-talvex".
  std::string version;
  std::vector<SignerPtr> hostKeys;
  // Decides each public key offered; empty: the method is not offered.
  PublicKeyCallback publicKey;
  // Decides each password; empty: the method is not offered.
  PasswordCallback password;
  // Sent before the answer to the first authentication request; empty: none.
  std::string banner;
  int maxAuthFailures = 6;
  ChannelSettings channels;
  // Rekey after this many bytes in one direction, when sooner than the cipher's own limit; 0 means
  // the cipher's limit. Tests set it low to exercise rekeying under load.
  uint64_t rekeyBytesLimit = 0;
};

struct ClientConfig {
  // Our identification line; empty means "SSH-2.0-talvex".
  std::string version;
  std::string user;
  // Public-key authentication with these keys, tried in order; empty: the method is not used. An
  // agent's keys (AsyncSigner, ssh/agent/async_signer.h) sign asynchronously, the others in place.
  SignersSource signers;
  // Password authentication after public keys; empty: not used.
  PasswordSource password;
  // Required: accepts or refuses the server's host key (which has proven itself by signing).
  HostKeyCheck hostKey;
  // The server's banner, exactly as sent (neutralise control characters before showing it).
  BannerCallback banner;
  ChannelSettings channels;
  uint64_t rekeyBytesLimit = 0;
};

}  // namespace talvex::ssh
