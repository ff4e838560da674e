// Test support: runs a coroutine on an io_context until it ends and hands
// back its value (co_spawn alone needs a value type that can be made empty).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>

namespace brackwen::testing {

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> work, std::optional<T>* out) {
  out->emplace(co_await std::move(work));
}

// Runs `io` until the work has ended; the io_context can be run again after.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  boost::asio::co_spawn(io, store_result(std::move(work), &out),
                        [](std::exception_ptr thrown) { EXPECT_FALSE(thrown); });
  io.run();
  io.restart();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

}  // namespace brackwen::testing
