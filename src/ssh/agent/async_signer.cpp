// Signing with whichever kind of signer a key list holds.
#include "ssh/agent/async_signer.h"

// GCC 12 pairs the aligned_alloc inside Asio's coroutine-frame operator new with the class's own
// operator delete (which frees it correctly) and warns; the pairing is Asio's and sound.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvex::ssh {

asio::awaitable<base::Result<Bytes>> signWithSigner(const Signer& signer, ByteView data, std::string_view algorithm) {
  const AsyncSigner* async = asAsyncSigner(signer);
  if (!async) co_return signer.sign(data, algorithm);
  // Cancellation comes back as signAsync's error, never as an exception at this await.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto signature = co_await async->signAsync(data, algorithm);
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return signature;
}

}  // namespace talvex::ssh
