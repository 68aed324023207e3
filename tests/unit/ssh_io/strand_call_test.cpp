// onStrand's two paths — inline for a caller already on the strand, a hop for any other — give the
// same results and carry the caller's cancellation alike; executorAs tells executor types apart
// (Asio's own target<T>() does not check the type).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "ssh/io/event.h"
#include "ssh/io/strand_call.h"

namespace talvex::ssh {
namespace {

// The timer is bound to the executor of the coroutine that awaits it.
asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kAsTuple);
}

// Here wrapped holds a Strand and plain holds the io_context executor. otherStrandType is a strand
// over io_context::executor_type rather than over any_io_executor, so it is a different type. none
// is empty. Only an exact type match returns a pointer.
TEST(ExecutorAs, FindsOnlyTheTypeItWraps) {
  asio::io_context io;
  Strand strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  asio::any_io_executor wrapped(strand);
  asio::any_io_executor plain(io.get_executor());
  asio::any_io_executor otherStrandType(asio::make_strand(io));
  asio::any_io_executor none;

  const Strand* found = executorAs<Strand>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(*found == strand);
  EXPECT_EQ(executorAs<Strand>(plain), nullptr);
  EXPECT_EQ(executorAs<Strand>(otherStrandType), nullptr);
  EXPECT_EQ(executorAs<Strand>(none), nullptr);
  EXPECT_NE(executorAs<asio::io_context::executor_type>(plain), nullptr);
}

TEST(OnStrand, InlineAndHoppingCallersGetTheSameResultsAndCancellation) {
  // When the caller is on the strand, onStrand runs inline. When the caller is on a separate
  // strand, onStrand has to hop. The same body checks both paths.
  for (bool callerOnStrand : {true, false}) {
    SCOPED_TRACE(callerOnStrand ? "caller on the strand" : "caller elsewhere");
    asio::io_context io;
    Strand strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
    // Nothing ever sets this event, so waiting on it ends only through cancellation.
    Event never(strand);
    asio::any_io_executor caller =
        callerOnStrand ? asio::any_io_executor(strand)
                       : asio::any_io_executor(asio::make_strand(asio::any_io_executor(io.get_executor())));

    bool ranOnStrand = false;
    std::optional<base::Result<int>> answered;
    std::optional<base::Result<int>> waited;
    // 99 is a sentinel that cannot be mistaken for either race index.
    size_t winner = 99;
    bool callerFinished = false;

    auto body = [&]() -> asio::awaitable<void> {
      auto answer = [&]() -> asio::awaitable<base::Result<int>> {
        // This must be true on both paths, including when the caller is on another strand.
        ranOnStrand = strand.running_in_this_thread();
        co_return 42;
      };
      answered = co_await onStrand(strand, std::move(answer));

      // Waits until cancelled, as every operation run this way does.
      auto waitForever = [&]() -> asio::awaitable<base::Result<int>> {
        while (true) {
          auto state = co_await asio::this_coro::cancellation_state;
          if (isCancelled(state)) co_return std::unexpected(cancelledError());
          co_await never.wait();
        }
      };
      // The result is stored before being returned, because the || race throws away the loser's
      // value.
      auto wrapped = [&, waitForever]() -> asio::awaitable<base::Result<int>> {
        auto result = co_await onStrand(strand, waitForever);
        waited = result;
        co_return result;
      };
      using namespace asio::experimental::awaitable_operators;
      // The 20 ms sleep wins the race at index 1. The || then cancels wrapped, and that
      // cancellation must pass through onStrand to reach waitForever.
      auto raced = co_await (wrapped() || sleepFor(std::chrono::milliseconds(20)));
      winner = raced.index();
      // The caller goes on normally after its operation was cancelled.
      co_await sleepFor(std::chrono::milliseconds(1));
      callerFinished = true;
    };
    asio::co_spawn(caller, std::move(body), asio::detached);
    // run_for caps the test at 10 seconds if the cancellation is lost. In that case the checks
    // below fail instead of the test hanging.
    io.run_for(std::chrono::seconds(10));

    ASSERT_TRUE(answered.has_value());
    ASSERT_TRUE(answered->has_value());
    EXPECT_EQ(**answered, 42);
    EXPECT_TRUE(ranOnStrand);
    EXPECT_EQ(winner, 1u);
    ASSERT_TRUE(waited.has_value());
    ASSERT_FALSE(waited->has_value());
    // On both paths, the cancelled operation reports operation_canceled.
    EXPECT_TRUE(waited->error().is(std::errc::operation_canceled));
    EXPECT_TRUE(callerFinished);
  }
}

}  // namespace
}  // namespace talvex::ssh
