// Helpers for building connection configurations.
#include "ssh/io/config.h"

// See handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvex::ssh {

SignersSource fixedSigners(std::vector<SignerPtr> signers) {
  return [signers = std::move(signers)]() -> asio::awaitable<base::Result<std::vector<SignerPtr>>> { co_return signers; };
}

}  // namespace talvex::ssh
