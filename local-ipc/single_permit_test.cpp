#include "local-ipc/single_permit.h"

#include <gtest/gtest.h>

#include <optional>

namespace brackwen::ipc {
namespace {

// held() backs the assertions of code that needs the permit held: it must
// stay true while the permit passes from one holder straight to a waiter.
TEST(SinglePermitHeld, StaysTrueUntilTheLastHolderGivesItBack) {
  SinglePermit permit;
  EXPECT_FALSE(permit.held());
  auto first = permit.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_TRUE(permit.held());

  std::optional<SinglePermit::Hold> second;
  permit.acquire([&](SinglePermit::Hold hold) { second.emplace(std::move(hold)); });
  EXPECT_FALSE(second);
  first->release();
  ASSERT_TRUE(second);
  EXPECT_TRUE(permit.held());
  EXPECT_TRUE(SinglePermit(permit).held());  // a copy shares the one semaphore

  second->release();
  EXPECT_FALSE(permit.held());
}

}  // namespace
}  // namespace brackwen::ipc
