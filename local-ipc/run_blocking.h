// Runs blocking work (SQLite, file locks, credential reads) on the blocking
// pool and resumes the calling coroutine on its own executor. The work takes
// the pool's hot lane, and a loop run by run_event_loop stays awake for its
// result, so a short read costs no thread wake-up on either side.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "local-ipc/event_loop_thread.h"
#include "local-ipc/hot_lane.h"

namespace brackwen::ipc {

// The work runs to its end even when the caller is cancelled meanwhile; the
// caller's frame (which the work may reference) stays alive until it has.
// An exception thrown by the work is carried back and rethrown in the caller:
// left on a pool thread it would end the whole process.
// The result travels through a local rather than a co_return of a temporary:
// g++ 12 can destroy such temporaries twice inside coroutines.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(boost::asio::thread_pool& pool,
                                                              Fn fn) {
  using R = std::invoke_result_t<Fn>;
  std::optional<R> result;
  std::exception_ptr thrown;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&pool, &fn, &result, &thrown](auto handler) {
        // A loop driven by run_event_loop stays awake for the result.
        LoopHops* hops = hops_of_this_loop();
        if (hops) {
          hops->awake_until.store(
              (std::chrono::steady_clock::now() + kLoopAwakeWindow).time_since_epoch().count(),
              std::memory_order_relaxed);
          hops->in_flight.fetch_add(1, std::memory_order_relaxed);
        }
        HotLane::submit(
            pool, [&fn, &result, &thrown, hops, handler = std::move(handler)]() mutable {
              try {
                result.emplace(fn());
              } catch (...) {
                thrown = std::current_exception();
              }
              auto executor = boost::asio::get_associated_executor(handler);
              boost::asio::post(executor, [hops, handler = std::move(handler)]() mutable {
                if (hops) hops->in_flight.fetch_sub(1, std::memory_order_relaxed);
                std::move(handler)();
              });
            });
      },
      boost::asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
  R value = std::move(*result);
  co_return value;
}

}  // namespace brackwen::ipc
