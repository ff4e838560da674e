#include "runtime/daemon/connection_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

namespace brackwen::daemon {
namespace {

// A connection handed to a loop when the descriptor limit is reached must
// not need descriptors of the loop's own: it could then be neither served
// nor closed.
TEST(ConnectionThreads, LoopsNeedNoNewDescriptorsForAConnection) {
  ConnectionThreads threads(3);
  {
    // The same kinds of object once elsewhere, while descriptors are left:
    // a sanitizer's runtime checks each type the first time it meets it and
    // may need a descriptor of its own to do so.
    boost::asio::io_context elsewhere;
    boost::asio::local::stream_protocol::socket socket(elsewhere);
    boost::asio::steady_timer timer(elsewhere);
  }

  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  bool threw = false;
  try {
    for (int i = 0; i < 3; ++i) {
      const auto loop = threads.next_executor();
      boost::asio::local::stream_protocol::socket socket(loop);
      boost::asio::steady_timer timer(loop);
    }
  } catch (const std::exception&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(threw);
}

}  // namespace
}  // namespace brackwen::daemon
