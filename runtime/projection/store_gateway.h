// The one way from asynchronous code into the store. Every SQLite call and
// every store lock runs on the blocking pool, never on an event loop: a
// statement that waits on the database (a long sync transaction, the busy
// timeout) then stalls one pool thread instead of every client of a loop.
// An exception thrown by the work is caught here and answered as a store
// error ("cache_error"), so a fault in one operation fails that operation
// alone and never escapes a pool thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "local-ipc/base/result.h"
#include "local-ipc/run_blocking.h"
#include "runtime/projection/store.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

namespace gateway_detail {

template <class R>
struct ResultTraits;
template <class T, class E>
struct ResultTraits<Result<T, E>> {
  using error_type = E;
};

// What a store operation answers when it threw: a cache error, as a Result
// or as the bare error of a step that returns one.
template <class R>
R store_exception_result() {
  if constexpr (std::is_same_v<R, StoreError>) {
    return StoreError::cache_error();
  } else {
    using E = typename ResultTraits<R>::error_type;
    static_assert(std::is_constructible_v<E, StoreError>,
                  "a store operation's error must be able to carry a store error");
    return fail(E(StoreError::cache_error()));
  }
}

// One diagnostic line for an exception caught at the gateway.
void report_store_exception(std::exception_ptr thrown);

}  // namespace gateway_detail

// Runs `fn` (no arguments, returning a Result whose error can be made from a
// StoreError, or a bare StoreError) on `pool`; a thrown exception becomes a
// cache error.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_store_work(boost::asio::thread_pool& pool,
                                                                Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto guarded = [&fn]() -> R {
    try {
      return fn();
    } catch (...) {
      gateway_detail::report_store_exception(std::current_exception());
      return gateway_detail::store_exception_result<R>();
    }
  };
  auto running = ipc::run_blocking(pool, std::move(guarded));
  R result = co_await std::move(running);
  co_return result;
}

// The store and the pool its work runs on. Copies share both.
class StoreGateway {
 public:
  StoreGateway(std::shared_ptr<ProjectionStore> store, boost::asio::thread_pool& pool)
      : store_(std::move(store)), pool_(&pool) {}

  // Runs `fn(store)` on the pool; see run_store_work.
  template <class Fn>
  boost::asio::awaitable<std::invoke_result_t<Fn, ProjectionStore&>> run(Fn fn) const {
    ProjectionStore* store = store_.get();
    auto running = run_store_work(*pool_, [store, &fn] { return fn(*store); });
    auto result = co_await std::move(running);
    co_return result;
  }

  // For a sync pass, whose store steps come back through run_store_work on
  // the same pool.
  const std::shared_ptr<ProjectionStore>& shared_store() const { return store_; }
  boost::asio::thread_pool& pool() const { return *pool_; }

 private:
  std::shared_ptr<ProjectionStore> store_;
  boost::asio::thread_pool* pool_;
};

}  // namespace brackwen::projection
