// The road of a user whose model provider sits behind a root of their own,
// named by SSL_CERT_FILE alone: the Daemon's connection check and the
// worker's turns must trust the same roots, or the check says connected while
// every turn fails on the certificate.
#include <nlohmann/json.hpp>

#include "testing/e2e/road.h"

namespace brackwen::testing::e2e {
namespace {

class RootInCertFileRoad : public RoadTest {
 protected:
  RootInCertFileRoad() { root_in_ssl_cert_file_ = true; }
};

TEST_F(RootInCertFileRoad, CheckAndTurnTrustTheSameRoot) {
  bring_up_agent();
  ASSERT_FALSE(HasFatalFailure());
  const HttpAnswer checked = local_call("POST", "/local/v1/model/check");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(Json::parse(checked.body, nullptr, false).value("status", ""), "connected")
      << checked.body;

  post_request("Is the build green?");
  ASSERT_TRUE(wait_for_processed(1)) << diagnostics();
  const auto replies = agent_replies();
  ASSERT_EQ(replies.size(), 1u) << diagnostics();
  EXPECT_EQ(replies.front()["payload"]["text"], kProviderText) << diagnostics();
}

}  // namespace
}  // namespace brackwen::testing::e2e
