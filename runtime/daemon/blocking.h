// Runs blocking work (SQLite, file locks, credential reads) on the blocking
// pool and resumes the calling coroutine on its own executor.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brackwen::daemon {

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(boost::asio::thread_pool& pool,
                                                              Fn fn) {
  using R = std::invoke_result_t<Fn>;
  // co_spawn wants a default-constructible result; Result<T> is not one.
  auto result = co_await boost::asio::co_spawn(
      pool.get_executor(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
        co_return std::optional<R>(fn());
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace brackwen::daemon
