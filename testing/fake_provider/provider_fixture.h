// The fixture of the suites that talk to the fake providers: one fake process
// for the whole suite, reset before each test. A build that cannot trust the
// fake's throw-away root skips them.
#pragma once

#include <gtest/gtest.h>

#include "testing/fake_provider/fake_provider_client.h"

namespace brackwen::fake_provider {

class FakeProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeProvider(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // A suite's own SetUp calls this first and returns when the test is
  // skipped or has failed.
  void SetUp() override {
#ifndef BRACKWEN_TEST_TLS_ROOTS
    GTEST_SKIP() << "this build cannot trust a test root";
#endif
    ASSERT_TRUE(fake_->started());
    ASSERT_TRUE(fake_->reset().ok());
  }
  bool stopped() const { return IsSkipped() || HasFatalFailure(); }

  static inline FakeProvider* fake_ = nullptr;
};

}  // namespace brackwen::fake_provider
