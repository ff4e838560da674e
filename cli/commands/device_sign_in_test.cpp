/*
 * Checks which device grants the sign-in accepts and how the challenge reads, without a
 * connection, a browser or a clock. The first test changes a good grant one row at a time, and the
 * second compares whole rendered strings, final newline included.
 */
#include "cli/commands/device_sign_in.h"

#include <gtest/gtest.h>

#include "testing/token_fixtures.h"

namespace brackwen::cli {
namespace {

TEST(DeviceGrantCheck, Table) {
  const std::string code = ipc::fixtures::device_code(std::string(43, 'd'));
  const Grant good{code, "WDJB-MJHT", "https://tolve.example/device", 120, 5};
  // The unchanged grant must pass first; otherwise the rows that expect false would prove nothing.
  EXPECT_TRUE(validate_device_grant(good));
  struct Case {
    const char* name;
    std::function<void(Grant&)> change;
    bool valid;
  };
  // Several rows sit just past a bound. The page that is too long starts from 28 characters and
  // adds a slash and 2020 letters, 2049 in all, one over kVerificationUriLimit. The interval of
  // 121 is one over the grant's own expires_in of 120.
  const Case cases[] = {
      {"loopback http page", [](Grant& g) { g.verification_uri = "http://127.0.0.1:8/d"; }, true},
      {"longest wait", [](Grant& g) { g.interval = g.expires_in = 480; }, true},
      {"short code", [&](Grant& g) { g.device_code = code.substr(1); }, false},
      {"code of another kind",
       [](Grant& g) { g.device_code = ipc::fixtures::human_token(std::string(43, 'd')); }, false},
      {"code with a blank", [&](Grant& g) { g.device_code[10] = ' '; }, false},
      {"user code with a 1", [](Grant& g) { g.user_code = "WDJB-MJH1"; }, false},
      {"user code in lower case", [](Grant& g) { g.user_code = "wdjb-mjht"; }, false},
      {"user code without its dash", [](Grant& g) { g.user_code = "WDJBMMJHT"; }, false},
      {"page with %", [](Grant& g) { g.verification_uri += "%41"; }, false},
      {"page with a blank", [](Grant& g) { g.verification_uri += " x"; }, false},
      {"page too long", [](Grant& g) { g.verification_uri += "/" + std::string(2048 - 28, 'a'); },
       false},
      {"page holding the code", [&](Grant& g) { g.verification_uri += "/" + code; }, false},
      {"plain http elsewhere", [](Grant& g) { g.verification_uri = "http://tolve.example/d"; },
       false},
      {"expires at once", [](Grant& g) { g.expires_in = 0; }, false},
      {"expires too late", [](Grant& g) { g.expires_in = 481; }, false},
      {"no interval", [](Grant& g) { g.interval = 0; }, false},
      {"interval past the grant", [](Grant& g) { g.interval = 121; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change out of the next.
    Grant grant = good;
    c.change(grant);
    EXPECT_EQ(validate_device_grant(grant), c.valid) << c.name;
  }
}

TEST(DeviceGrantCheck, ChallengeForms) {
  // The device code "x" would not pass validation, but rendering does not depend on it, and the
  // expected texts hold no trace of it.
  const Grant grant{"x", "WDJB-MJHT", "https://tolve.example/device", 120, 5};
  EXPECT_EQ(render_challenge(grant, false),
            "Open https://tolve.example/device in your browser and enter code WDJB-MJHT.\n");
  EXPECT_EQ(
      render_challenge(grant, true),
      R"({"challenge":{"user_code":"WDJB-MJHT","verification_uri":"https://tolve.example/device"}})"
      "\n");
}

}  // namespace
}  // namespace brackwen::cli
