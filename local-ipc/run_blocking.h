// Runs blocking work (SQLite, file locks, credential reads) on the blocking
// pool and resumes the calling coroutine on its own executor.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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
        boost::asio::post(pool, [&fn, &result, &thrown, handler = std::move(handler)]() mutable {
          try {
            result.emplace(fn());
          } catch (...) {
            thrown = std::current_exception();
          }
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
  R value = std::move(*result);
  co_return value;
}

}  // namespace brackwen::ipc
