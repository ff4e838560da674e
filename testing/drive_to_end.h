// Test and benchmark support: runs one coroutine on an io_context, a handler
// at a time, until it has ended, and hands back its value. Unlike running the
// context dry, it returns while pooled connections still keep timers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace brackwen::testing {

template <class T>
boost::asio::awaitable<void> keep_value(boost::asio::awaitable<T> work, std::optional<T>& out) {
  T value = co_await std::move(work);
  out.emplace(std::move(value));
}

// `between` runs after every handler, so a caller can move a manual clock
// once the work waits on it. An exception of the work is rethrown.
template <class T>
T drive_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> work,
               const std::function<void()>& between = {}) {
  std::optional<T> out;
  std::exception_ptr thrown;
  bool done = false;
  boost::asio::co_spawn(io, keep_value(std::move(work), out), [&](std::exception_ptr error) {
    thrown = error;
    done = true;
  });
  io.restart();
  while (!done) {
    io.run_one();
    if (between) between();
  }
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

}  // namespace brackwen::testing
