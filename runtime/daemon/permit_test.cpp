#include "runtime/daemon/permit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "local-ipc/platform/unique_fd.h"
#include "testing/manual_clock.h"

namespace brackwen::daemon {
namespace {

namespace asio = boost::asio;

// A request's wait for a permit someone else holds: it lasts while its
// client stays, and ends with nothing, before the permit is free, once the
// client has closed its connection. A permit that comes to the abandoned
// wait later goes on to the next holder.
TEST(AcquirePermitFor, AWaitEndsWithTheClientThatLeft) {
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "the client leaves" : "the client stays");
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ipc::UniqueFd connection(fds[0]);
    ipc::UniqueFd client_end(fds[1]);
    auto client = std::make_shared<ClientPresence>(connection.get());

    asio::io_context io;
    ManualClock clock;
    ipc::SinglePermit permit;
    std::optional<PermitHold> other_holder = permit.try_acquire();
    ASSERT_TRUE(other_holder);
    std::optional<std::optional<PermitHold>> got;
    asio::co_spawn(io, acquire_permit_for(permit, client, clock),
                   [&got](std::exception_ptr, std::optional<PermitHold> hold) {
                     got.emplace(std::move(hold));
                   });
    io.poll();
    for (int poll = 0; poll < 3; ++poll) {
      clock.advance(kClientPresencePoll);
      io.poll();
    }
    EXPECT_FALSE(got) << "waits while the client is there";

    if (leaves) {
      client_end.reset();
      clock.advance(kClientPresencePoll);
      io.run_for(std::chrono::seconds(5));
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
      other_holder.reset();
      EXPECT_TRUE(permit.try_acquire()) << "the permit is not kept by the wait that ended";
    } else {
      other_holder.reset();
      io.run_for(std::chrono::seconds(5));
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got);
    }
    client->end();
  }
}

}  // namespace
}  // namespace brackwen::daemon
