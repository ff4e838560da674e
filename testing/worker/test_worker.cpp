// A build of the worker for tests: the real entry, run and inbox, with a
// stand-in jcode harness and checkout sync steered by a scenario file in the
// state root ("test-worker-scenario.json": "reply", "session",
// "turn_delay_ms", "harness_error" (a kind's number), "sync_base",
// "sync_error"). Each turn saves its prompt document as
// "test-worker-prompt-<n>.json" beside it, so tests can count turns.
// Enrollment passes the jcode preflight and makes checkouts with the
// stand-in Git beside this program, which the system's Git plays unless a
// test asks it to stop part way.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "local-ipc/platform/new_file_mode.h"
#include "worker/entry/worker_main.h"
#include "worker/inbox/enrollment_probe.h"
#include "worker/inbox/inbox_seams.h"

namespace {

namespace fs = std::filesystem;
using brackwen::worker::HarnessError;
using Json = nlohmann::json;

constexpr std::string_view kScenario = "test-worker-scenario.json";

Json scenario(const fs::path& root) {
  std::ifstream in(root / kScenario);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false).is_object()
             ? Json::parse(text.str(), nullptr, false)
             : Json::object();
}

class StandInModel final : public brackwen::worker::JcodeModelSettings {
 public:
  std::string provider_identity() const override { return std::string(64, 'a'); }
};

class StandInHarness final : public brackwen::worker::JcodeHarness {
 public:
  brackwen::worker::ModelSettingsResult preflight(
      const brackwen::worker::JcodePreflightRequest&) override {
    return std::shared_ptr<const brackwen::worker::JcodeModelSettings>(
        std::make_shared<StandInModel>());
  }

  boost::asio::awaitable<brackwen::Result<brackwen::worker::HarnessTurn, HarnessError>> run_turn(
      brackwen::worker::JcodeTurnRequest request) override {
    const fs::path root = request.state_root_path;
    int n = 1;
    while (fs::exists(root / ("test-worker-prompt-" + std::to_string(n) + ".json"))) ++n;
    std::ofstream(root / ("test-worker-prompt-" + std::to_string(n) + ".json")) << request.prompt;
    const Json steer = scenario(root);
    if (const int delay = steer.value("turn_delay_ms", 0); delay > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(delay));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (steer.contains("harness_error")) {
      co_return brackwen::fail(static_cast<HarnessError>(steer.at("harness_error").get<int>()));
    }
    brackwen::worker::HarnessTurn turn{steer.value("reply", "Stand-in answer."), std::nullopt};
    if (steer.contains("session")) turn.session_id = steer.at("session").get<std::string>();
    co_return turn;
  }
};

brackwen::worker::inbox::ServeResult<std::string> stand_in_sync(
    const brackwen::worker::inbox::CheckoutSyncRequest& request) {
  const Json steer = scenario(fs::path(request.checkout_path).parent_path());
  if (steer.contains("sync_error")) {
    return brackwen::fail(
        brackwen::worker::inbox::ServeError::message(steer.at("sync_error").get<std::string>()));
  }
  return steer.value("sync_base", std::string(40, '0'));
}

}  // namespace

int main(int argc, char** argv) {
  // As the worker's own start does.
  brackwen::ipc::make_new_files_private();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  brackwen::worker::EnrollmentChecks checks = brackwen::worker::unavailable_enrollment_checks();
  checks.jcode =
      [](const brackwen::worker::JcodeProcessCheck&) -> brackwen::Result<void, HarnessError> {
    return {};
  };
  checks.probe = brackwen::worker::inbox::run_enrollment_probe;
  const std::string git =
      (fs::read_symlink("/proc/self/exe").parent_path() / "stand-in-git").string();
  const std::string_view git_candidates[] = {git};
  checks.checkout_git = git_candidates;
  StandInHarness jcode;
  const brackwen::worker::WorkerSeams seams{
      brackwen::worker::inbox::inbox_run_seams(jcode, stand_in_sync), std::move(checks)};
  return brackwen::worker::worker_main(args, seams);
}
