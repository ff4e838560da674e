// The whole system on one temporary home: the fake remote service, the fake
// model provider over HTTPS, the real Daemon with the real worker beside it,
// the stand-in jcode on the PATH and a checkout of a bare Git repository as the Agent's
// project, all driven through the real tolve. Each road is one test of a
// fixture built on this. The programs run under the usual 022 mask, and as
// `as_` when a road sets it (the fakes stay this process's user).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/fake_provider/fake_provider_client.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/temp_dir.h"

namespace brackwen::testing::e2e {

using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

// The seeded owner and the Topic the Agent serves.
inline const std::string kOwner = "usr_00000000000000000000000000000a11";
inline const std::string kTopic = "topic_000000000000000000000000000000e2";
inline const std::string kTopicConversation = "conv_000000000000000000000000000000e2";
// What the fake provider answers every model call with.
inline constexpr char kProviderText[] = "The build is green.";
inline constexpr char kAgentSlug[] = "scout";

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The environment every program of the road is started with.
  Env env() const;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& config_dir() const { return config_; }
  const std::filesystem::path& state_dir() const { return state_; }
  const std::filesystem::path& project() const { return project_; }

  void start_daemon();
  DaemonProcess& daemon() { return *daemon_; }

  // Runs tolve to its end; everything it printed is kept for the sweep.
  ProcessResult tolve(std::vector<std::string> args);
  // Runs tolve and requires exit status 0; gives its standard output parsed
  // as JSON when `json` is set (then "--json" is added).
  Json tolve_ok(std::vector<std::string> args, bool json = true);

  // `tolve auth login --json` approved through the fake's control API.
  void sign_in();
  std::string human_token() const;
  // A call to the local API as the signed-in Human.
  HttpAnswer local_call(const std::string& method, const std::string& target,
                        const std::optional<Json>& body = std::nullopt);
  // Saves the Anthropic provider of the fake with its key.
  void save_provider();
  // Creates the Agent through tolve; gives its connection id.
  std::string create_agent();
  std::string agent_token() const;
  // Signs in, saves the provider and creates the Agent, which is then
  // served by its worker.
  void bring_up_agent();
  // Waits until the event of each of `count` requests is acknowledged
  // "processed"; false when that is not seen in time.
  bool wait_for_processed(std::size_t count);

  // The owner's request in the Topic, asking the Agent for a reply.
  Json post_request(const std::string& text);
  // `tolve topic history TOPIC --cached`, as JSON.
  Json cached_history();
  // The Agent's messages in the Topic as the fake holds them.
  std::vector<Json> agent_replies() const;
  // Requests the fake has logged that `keep` accepts.
  std::vector<Json> remote_requests(const std::function<bool(const Json&)>& keep) const;
  std::size_t processed_acks() const;

  // Polls `done` until it holds or `limit` passes.
  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The processes of this run whose program file is called `name` (the
  // Daemon itself left out), from the process table.
  std::vector<pid_t> processes_named(const std::string& name) const;
  // The worker serving the Agent (`brackwen-worker STATE run …`), if any.
  std::optional<pid_t> run_worker() const;
  // The real uid of a running process, from the process table.
  static std::optional<uid_t> uid_of(pid_t pid);
  // What the run left to look at when something was not seen in time.
  std::string diagnostics() const;

  // The figures of a turn, kept as test properties and printed: the time
  // from the owner's post to the Agent's reply on the service less the
  // harness's own run, and the Daemon's resident memory now.
  void record_turn_figures(const Json& request, const Json& reply);

  // Every secret of the run searched for in everything it printed and
  // showed, in the state and configuration files except the credential
  // files, and in the harness's environment and files.
  void sweep_for_credentials();

  // The user the Daemon, the worker, tolve and the harness run as; set by a
  // road's constructor. Such a road runs only when the suite runs as root,
  // and skips, saying why, where that user cannot execute the built
  // programs.
  std::optional<RunAs> as_;
  // Whether the fake provider's root reaches the programs only through
  // SSL_CERT_FILE, as a user's own root would, instead of the test build's
  // extra-root setting; set by a road's constructor.
  bool root_in_ssl_cert_file_ = false;
  fake_remote::FakeRemote fake_;
  fake_provider::FakeProvider provider_;
  std::string connection_;
  std::vector<std::string> printed_;
  // How often `agent create` had to be repeated.
  int create_repeats_ = 0;

 private:
  std::filesystem::path ca_file() const { return root_.path() / "ca.pem"; }

  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path config_;
  std::filesystem::path state_;
  std::filesystem::path bin_;
  std::filesystem::path project_;
  std::string provider_key_;
  std::string device_code_;
  std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace brackwen::testing::e2e
