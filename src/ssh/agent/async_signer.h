// AsyncSigner: a Signer whose signatures come from elsewhere (an agent over a socket or a channel)
// and take a round trip. Such a signer is also a Signer, so that key lists and ClientAuth treat it
// like any other, but its synchronous sign() fails; whoever answers ClientAuth's SignatureRequest
// signs through signWithSigner(), which awaits signAsync() for these and calls sign() for keys
// held in memory. The interface lives here, not in ssh/keys, because ssh/keys knows nothing of Asio.
#pragma once

#include <string_view>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/keys/signer.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class AsyncSigner {
 public:
  virtual ~AsyncSigner() = default;
  // Like Signer::sign: an SSH signature blob over `data` for one of the signer's algorithms().
  // `data` and `algorithm` need only be valid until the returned awaitable starts.
  virtual asio::awaitable<base::Result<Bytes>> signAsync(ByteView data, std::string_view algorithm) const = 0;
};

// The signer as an AsyncSigner, or null when it signs by itself.
inline const AsyncSigner* asAsyncSigner(const Signer& signer) { return dynamic_cast<const AsyncSigner*>(&signer); }

// Signs with any signer: awaits signAsync() for an AsyncSigner, calls sign() for the others. The
// arguments must stay valid until the returned awaitable completes.
asio::awaitable<base::Result<Bytes>> signWithSigner(const Signer& signer, ByteView data, std::string_view algorithm);

}  // namespace talvex::ssh
