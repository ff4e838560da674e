// The exit status and output of each management failure, as the Daemon reads
// them: the numbers are the bytes of the process boundary, so they are
// spelled here rather than taken from the enum.
#include "worker/turn/manage_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace brackwen::worker {
namespace {

TEST(ManageFailure, StatusAndOutputOfEveryKind) {
  struct Case {
    const char* what;
    ManageFailure failure;
    int manage_status;
    std::string manage_output;
    int set_status;
    std::string set_output;
  };
  const Case cases[] = {
      {"code", ManageFailure::of(ManageErrorCode::kTopicNotOpen), 2, "\"topic_not_open\"", 1, ""},
      {"unavailable", ManageFailure::unavailable(), 1, "", 1, ""},
      {"rejected", ManageFailure::rejected(), 2, "", 2, ""},
      {"connection not found", ManageFailure::connection_not_found(), 3, "", 3, ""},
      {"session changed", ManageFailure::session_changed(), 4, "", 1, ""},
      {"jcode model settings required", {FailureKind::kJcodeModelSettingsRequired}, 5, "", 1, ""},
      {"invalid jcode.env", {FailureKind::kInvalidJcodeEnvFile}, 6, "", 1, ""},
      {"changed", ManageFailure::changed(), 7, "", 1, "settings_changed\n"},
  };
  for (const Case& c : cases) {
    const CommandOutcome manage = manage_failure_outcome(c.failure);
    EXPECT_EQ(ipc::worker_exit_status(manage.status), c.manage_status) << c.what;
    EXPECT_EQ(manage.output, c.manage_output) << c.what;
    const CommandOutcome set = set_failure_outcome(c.failure);
    EXPECT_EQ(ipc::worker_exit_status(set.status), c.set_status) << c.what;
    EXPECT_EQ(set.output, c.set_output) << c.what;
  }
}

}  // namespace
}  // namespace brackwen::worker
