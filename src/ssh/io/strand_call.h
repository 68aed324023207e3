// Running an operation on a connection's strand from a coroutine on any executor, with the
// caller's cancellation (a `||` race with a timer, say) carried over safely.
//
// A caller already running on the strand (its coroutine's executor is that strand) needs no hop: the
// operation runs inline, in the caller's coroutine, which is what keeps a connection's own tasks and
// a relay's reads cheap. Otherwise co_spawn onto the strand is the hop, and what needs care is
// cancellation: Asio 1.22 forwards a cancellation signal to a co_spawned coroutine synchronously,
// on whatever thread emitted it, while that coroutine's pending operation belongs to the strand. So
// the caller's signal is not connected through: a handler on the caller's slot posts the emission
// to the strand, where it reaches the operation in order with everything else there, and is
// dropped once the operation has finished.
//
// Operations run this way return a base::Result and see cancellation as a terminal cancellation
// of their own awaits; they must check isCancelled() after each wait and return cancelledError().
// They run with throw_if_cancelled off, so a cancelled operation never throws.
#pragma once

#include <memory>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "base/error.h"

namespace talvex::ssh {

using Strand = asio::strand<asio::any_io_executor>;

// The completion token of every internal await: errors come back as values, never as exceptions.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The executor `executor` wraps, when it is a T; null otherwise. (Asio 1.22's any_executor::target
// casts without checking the type, so the check is made here.)
template <typename T>
const T* executorAs(const asio::any_io_executor& executor) {
  if (!executor || executor.target_type() != typeid(T)) return nullptr;
  return executor.target<T>();
}

inline base::Error cancelledError() {
  return base::Error("ssh: operation cancelled", std::make_error_code(std::errc::operation_canceled));
}

// Whether a coroutine has been asked to stop:
//   auto state = co_await asio::this_coro::cancellation_state;
//   if (isCancelled(state)) ...
// Awaiting the state never throws, unlike awaiting a sub-coroutine after cancellation. The await
// stands in a declaration of its own on purpose: GCC 12 miscompiles a co_await written inside an
// `if` condition (the coroutine frame is corrupted), so in this code every co_await is a statement
// or a variable's initialiser.
inline bool isCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

namespace detail {
struct CancelForward {
  asio::cancellation_signal signal;
  bool done = false;  // set on the strand when the operation has finished
};
}  // namespace detail

// Runs makeOp() (which returns asio::awaitable<base::Result<T>>) on `strand` and resumes the caller
// on its own executor with the result.
template <typename MakeOp>
std::invoke_result_t<MakeOp> onStrand(Strand strand, MakeOp makeOp) {
  using Awaitable = std::invoke_result_t<MakeOp>;
  using Value = typename Awaitable::value_type;
  auto state = co_await asio::this_coro::cancellation_state;
  if (isCancelled(state)) co_return Value(std::unexpected(cancelledError()));

  auto executor = co_await asio::this_coro::executor;
  if (const Strand* current = executorAs<Strand>(executor); current != nullptr && *current == strand) {
    // Every resumption of this coroutine is on the strand, so the operation's are too. Cancellation
    // reaches it directly: whoever emits it here runs on the strand or posts to it.
    bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    Value value = co_await makeOp();
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return value;
  }

  auto forward = std::make_shared<detail::CancelForward>();
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([forward, strand](asio::cancellation_type type) {
      asio::post(strand, [forward, type] {
        if (!forward->done) forward->signal.emit(type);
      });
    });
  }
  // Named, not a temporary: GCC 12 destroys a lambda (or any aggregate) created inside a co_await
  // expression twice. The same holds for every caller of onStrand.
  auto run = [forward, makeOp = std::move(makeOp)]() mutable -> Awaitable {
    co_await asio::this_coro::throw_if_cancelled(false);
    Value value = co_await makeOp();
    forward->done = true;
    co_return value;
  };
  Value result = co_await asio::co_spawn(strand, std::move(run),
                                         asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return result;
}

}  // namespace talvex::ssh
