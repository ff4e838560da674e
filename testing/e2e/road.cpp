#include "testing/e2e/road.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "local-ipc/rfc3339.h"
#include "local-ipc/session.h"
#include "testing/worker/test_repo.h"

namespace brackwen::testing::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void make_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// A key of the provider's form that no other run shares.
std::string fresh_provider_key() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string key = "sk-ant-e2e-";
  for (int i = 0; i < 24; ++i) {
    const auto byte = static_cast<unsigned char>(random.get());
    key += "0123456789abcdef"[byte % 16];
  }
  return key;
}

// An enrollment runs the worker and Git several times under the Daemon's
// own deadlines; a loaded machine running everything sanitized needs long.
constexpr std::chrono::seconds kTolveLimit(120);

constexpr int kCreateRepeats = 2;

constexpr char kReplyPolicy[] = "4a2c1e0f-9b8d-4c6a-8e2f-1a3b5c7d9e0f";

// Gives everything below `root`, and `root` itself, to `as`: the road's
// home, project and state are that user's, as a user's own would be.
void hand_over(const fs::path& root, const RunAs& as) {
  ASSERT_EQ(::lchown(root.c_str(), as.uid, as.gid), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), as.uid, as.gid), 0) << entry.path();
  }
}

bool is_credential_file(const fs::path& path) {
  const std::string name = path.filename().string();
  return (name.starts_with("session-") && name.ends_with(".json")) || name.starts_with("launch-") ||
         name == "llm-settings.json";
}

}  // namespace

void RoadTest::SetUp() {
  if (as_) {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the road runs as uid " << as_->uid
                   << " only when the suite runs as root; it ran as this user already";
    }
    for (const char* name : {"brackwen-runtime", "brackwen-worker", "tolve"}) {
      const fs::path program = runtime_program().parent_path() / name;
      if (!can_execute_as(program, *as_)) {
        GTEST_SKIP() << "uid " << as_->uid << " cannot execute " << program
                     << ": a directory above the build tree is not searchable by other users";
      }
    }
  }
  home_ = root_.path() / "home";
  config_ = root_.path() / "config";
  state_ = root_.path() / "state";
  bin_ = root_.path() / "bin";
  project_ = root_.path() / "project";
  make_private_dir(home_);
  make_private_dir(bin_);

  // The stand-in harness is the only jcode on the PATH.
  fs::copy_file(fake_remote::test_program("stand-in-jcode"), bin_ / "jcode");
  fs::permissions(bin_ / "jcode", fs::perms::owner_all, fs::perm_options::replace);
  // Found by the stand-in above its home; its log of each run lands beside.
  std::ofstream(root_.path() / "stand-in-jcode.json") << "{}";

  // The project is a checkout of a bare repository, as a project kept on a
  // local server would be: a managed checkout needs a primary checkout.
  const fs::path seed = root_.path() / "seed";
  fs::create_directories(seed);
  worktree::test::git_ok(seed, {"init", "-q"});
  worktree::test::write_file(seed / "README", "road\n");
  worktree::test::git_ok(seed, {"add", "--", "README"});
  worktree::test::git_ok(seed, {"commit", "-q", "-m", "first"});
  worktree::test::git_ok(root_.path(), {"clone", "-q", "--bare", "seed", "origin.git"});
  worktree::test::git_ok(root_.path(), {"clone", "-q", "origin.git", "project"});
  fs::remove_all(seed);

  ASSERT_TRUE(fake_.started());
  ASSERT_TRUE(fake_
                  .seed({{"users", {{{"id", kOwner}, {"name", "Ann"}, {"email", "ann@x.test"}}}},
                         {"topics",
                          {{{"id", kTopic},
                            {"conversation_id", kTopicConversation},
                            {"title", "Road"},
                            {"participants", {kOwner}},
                            {"created_at", "2026-01-01T00:00:00Z"}}}}})
                  .ok());
  ASSERT_TRUE(provider_.started());
  provider_key_ = fresh_provider_key();
  ASSERT_TRUE(provider_.configure({{"key", provider_key_}, {"reply_text", kProviderText}}).ok());
  // Beside the rest, where the road's own user can read it.
  fs::copy_file(provider_.ca_file(), ca_file());
  if (as_) {
    hand_over(root_.path(), *as_);
    if (HasFatalFailure()) return;
  }
  start_daemon();
}

void RoadTest::TearDown() {
  if (create_repeats_ > 0) RecordProperty("agent_create_repeats", create_repeats_);
  if (daemon_) daemon_->stop(SIGTERM);
}

Env RoadTest::env() const {
  Env env = {{"HOME", home_.string()},
             {"BRACKWEN_CONFIG_DIR", config_.string()},
             {"BRACKWEN_DAEMON_STATE_DIR", state_.string()},
             {"BRACKWEN_API_URL", fake_.origin()},
             {"PATH", bin_.string() + ":/usr/bin:/bin"},
             {"BRACKWEN_TEST_TLS_ROOT_FILE", ca_file().string()}};
  // Nothing of the developer's own setup reaches the road.
  for (const char* name :
       {"LOCALAPPDATA", "XDG_DATA_HOME", "TMPDIR", "BRACKWEN_TOKEN", "BRACKWEN_AGENT_ONLY",
        "OPENAI_API_KEY", "OPENAI_TOKEN", "OPENAI_BASE_URL", "OPENAI_MODEL", "ANTHROPIC_API_KEY",
        "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "JCODE_MODEL"}) {
    env.emplace_back(name, "\x01unset");
  }
  if (root_in_ssl_cert_file_) {
    env.emplace_back("BRACKWEN_TEST_TLS_ROOT_FILE", "\x01unset");
    env.emplace_back("SSL_CERT_FILE", ca_file().string());
  }
  return env;
}

void RoadTest::start_daemon() {
  daemon_.reset();
  daemon_ = std::make_unique<DaemonProcess>(state_, env(), std::nullopt, as_);
  ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
}

ProcessResult RoadTest::tolve(std::vector<std::string> args) {
  args.insert(args.begin(), tolve_program().string());
  ProcessResult result = run_program(args, env(), kTolveLimit, as_);
  printed_.push_back(result.out);
  printed_.push_back(result.err);
  return result;
}

Json RoadTest::tolve_ok(std::vector<std::string> args, bool json) {
  if (json) args.push_back("--json");
  const std::string command = args.empty() ? "" : args.front() + " " + args.at(1);
  const ProcessResult result = tolve(args);
  EXPECT_EQ(result.exit_code, 0) << command << ": " << result.out << result.err;
  if (!json || result.exit_code != 0) return Json();
  const Json parsed = Json::parse(result.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << command << ": " << result.out;
  return parsed;
}

void RoadTest::sign_in() {
  auto login = std::async(std::launch::async, [this] {
    return run_program({tolve_program().string(), "auth", "login", "--json"}, env(), kTolveLimit,
                       as_);
  });
  const auto polled = [this] {
    return !remote_requests([](const Json& item) {
              return item.at("target") == "/v1/auth/device/token";
            }).empty();
  };
  ASSERT_TRUE(wait_for(polled)) << diagnostics();
  ASSERT_TRUE(fake_.approve_device(kOwner).ok());
  const ProcessResult result = login.get();
  printed_.push_back(result.out);
  printed_.push_back(result.err);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(Json::parse(result.out).at("user").at("id"), kOwner);
  const auto polls = remote_requests(
      [](const Json& item) { return item.at("target") == "/v1/auth/device/token"; });
  device_code_ = Json::parse(polls.front().at("body").get<std::string>()).at("device_code");
}

std::string RoadTest::human_token() const {
  const Json session =
      Json::parse(read_file(ipc::session_file_path(config_, fake_.origin())), nullptr, false);
  return session.is_object() ? session.value("token", "") : "";
}

HttpAnswer RoadTest::local_call(const std::string& method, const std::string& target,
                                const std::optional<Json>& body) {
  HttpCall call;
  call.method = method;
  call.target = target;
  call.headers = {{"x-brackwen-api-base", fake_.origin()},
                  {"authorization", "Bearer " + human_token()},
                  {"x-brackwen-expect-actor", "human"}};
  if (body) {
    call.headers.emplace_back("content-type", "application/json");
    call.body = body->dump();
  } else if (method != "GET") {
    call.body = "";
  }
  const auto answer = daemon_->call(call);
  EXPECT_TRUE(answer.has_value()) << method << " " << target;
  if (!answer) return {};
  printed_.push_back(answer->body);
  return *answer;
}

void RoadTest::save_provider() {
  const HttpAnswer saved = local_call("PUT", "/local/v1/model",
                                      Json{{"model", "model-a"},
                                           {"manual",
                                            {{"format", "anthropic"},
                                             {"base_url", provider_.base_url("/v1")},
                                             {"key", provider_key_}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
}

std::string RoadTest::create_agent() {
  const std::vector<std::string> create = {
      "agent",  "create",          "--id",      kAgentSlug, "--topic-id",    kTopic,
      "--repo", project_.string(), "--harness", "jcode",    "--description", "Watches the build.",
      "--json"};
  ProcessResult result = tolve(create);
  // An enrollment whose outcome the Daemon could not confirm in time (on a
  // loaded machine the sanitized worker can overrun its 15-second command
  // deadline) is repeated, as its message tells the user to; a repeat
  // converges on the same Agent.
  while (result.exit_code != 0 && create_repeats_ < kCreateRepeats &&
         (result.out + result.err).find("agent_management_unconfirmed") != std::string::npos) {
    ++create_repeats_;
    result = tolve(create);
  }
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err << "\n" << diagnostics();
  const Json created = Json::parse(result.out, nullptr, false);
  if (result.exit_code != 0 || !created.is_object()) return "";
  EXPECT_EQ(created.value("harness", ""), "jcode") << created;
  connection_ = created.value("connection_id", "");
  // The owner lets the Agent answer in the Topic, as the service's Topic
  // settings would.
  EXPECT_TRUE(fake_.set_reply_policy(connection_, kReplyPolicy).ok());
  return connection_;
}

void RoadTest::bring_up_agent() {
  sign_in();
  if (HasFatalFailure()) return;
  save_provider();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(create_agent().empty());
  ASSERT_TRUE(wait_for([&] { return run_worker().has_value(); })) << diagnostics();
}

bool RoadTest::wait_for_processed(std::size_t count) {
  return wait_for([&] { return processed_acks() >= count; }, std::chrono::seconds(30));
}

std::string RoadTest::agent_token() const {
  if (!fs::exists(config_)) return "";
  for (const auto& file : fs::directory_iterator(config_)) {
    if (file.path().filename().string().starts_with("launch-")) {
      std::string token = read_file(file.path());
      while (!token.empty() && token.back() == '\n') token.pop_back();
      return token;
    }
  }
  return "";
}

Json RoadTest::post_request(const std::string& text) {
  auto posted = fake_.post_message(
      {{"room", kTopic}, {"author", kOwner}, {"text", text}, {"reply_request", connection_}});
  EXPECT_TRUE(posted.ok());
  return posted.ok() ? *posted : Json();
}

Json RoadTest::cached_history() { return tolve_ok({"topic", "history", kTopic, "--cached"}); }

std::vector<Json> RoadTest::agent_replies() const {
  std::vector<Json> found;
  const auto page = fake_.call({"GET",
                                "/v1/topics/" + kTopic + "/messages?limit=100",
                                {{"authorization", "Bearer " + human_token()}},
                                std::nullopt});
  if (!page.ok() || page->status != 200) return found;
  const Json body = Json::parse(page->body, nullptr, false);
  if (!body.is_object()) return found;
  for (const Json& message : body.value("items", Json::array())) {
    if (message.value("actor_id", "") == connection_) found.push_back(message);
  }
  return found;
}

std::vector<Json> RoadTest::remote_requests(const std::function<bool(const Json&)>& keep) const {
  std::vector<Json> found;
  const auto log = fake_.request_log();
  if (!log.ok()) return found;
  for (const Json& item : log->at("items")) {
    if (keep(item)) found.push_back(item);
  }
  return found;
}

std::size_t RoadTest::processed_acks() const {
  return remote_requests([](const Json& item) {
           return item.at("target").get<std::string>().find("/ack") != std::string::npos &&
                  item.at("body") == R"({"stage":"processed"})";
         })
      .size();
}

bool RoadTest::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::vector<pid_t> RoadTest::processes_named(const std::string& name) const {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const std::string root = root_.path().string();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid_text = entry->d_name;
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(pid_text);
    if (daemon_ && pid == daemon_->pid()) continue;
    const fs::path dir = fs::path("/proc") / pid_text;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (ec || exe.filename() != name) continue;
    // Only the processes of this run: started on its state directory or
    // run from a file below its root.
    const std::string cmdline = read_file(dir / "cmdline");
    if (cmdline.find(state_.string()) != std::string::npos ||
        exe.string().starts_with(root + "/")) {
      found.push_back(pid);
    }
  }
  ::closedir(proc);
  return found;
}

std::optional<pid_t> RoadTest::run_worker() const {
  const std::string run = std::string("\0run\0", 5);
  for (const pid_t pid : processes_named("brackwen-worker")) {
    if (read_file(fs::path("/proc") / std::to_string(pid) / "cmdline").find(run) !=
        std::string::npos) {
      return pid;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> RoadTest::uid_of(pid_t pid) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

std::string RoadTest::diagnostics() const {
  std::string seen;
  for (const Json& item : remote_requests([](const Json&) { return true; })) {
    const int fault = item.value("fault", 0);
    seen += (fault != 0 ? "[fault " + std::to_string(fault) + "] " : std::string()) +
            item.value("method", "") + " " + item.value("target", "") + " " +
            item.value("body", "").substr(0, 200) + "\n";
  }
  const std::string harness = read_file(root_.path() / "stand-in-jcode.log");
  return "remote requests:\n" + seen + "daemon said:\n" +
         (daemon_ ? daemon_->stderr_so_far() : "") + "\nharness log:\n" + harness;
}

void RoadTest::record_turn_figures(const Json& request, const Json& reply) {
  const auto asked = ipc::parse_rfc3339_nanos(request.value("created_at", ""));
  const auto answered = ipc::parse_rfc3339_nanos(reply.value("created_at", ""));
  ASSERT_TRUE(asked && answered);
  Json harness;
  std::istringstream lines(read_file(root_.path() / "stand-in-jcode.log"));
  for (std::string line; std::getline(lines, line);) harness = Json::parse(line, nullptr, false);
  ASSERT_TRUE(harness.is_object() && harness.contains("finished_us"));
  const auto turn_us = std::chrono::duration_cast<std::chrono::microseconds>(*answered - *asked);
  const std::int64_t harness_us =
      harness["finished_us"].get<std::int64_t>() - harness["started_us"].get<std::int64_t>();
  long rss_kb = 0;
  std::istringstream status(
      read_file(fs::path("/proc") / std::to_string(daemon_->pid()) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss_kb = std::stol(line.substr(6));
  }
  RecordProperty("post_to_reply_ms", static_cast<int>(turn_us.count() / 1000));
  RecordProperty("harness_ms", static_cast<int>(harness_us / 1000));
  RecordProperty("daemon_rss_kb", static_cast<int>(rss_kb));
  std::cout << "road figures: post to reply " << turn_us.count() / 1000 << " ms, harness "
            << harness_us / 1000 << " ms, without it " << (turn_us.count() - harness_us) / 1000
            << " ms; Daemon resident " << rss_kb << " kB with the Agent running\n";
}

void RoadTest::sweep_for_credentials() {
  std::vector<std::pair<std::string, std::string>> secrets = {{"the Human token", human_token()},
                                                              {"the device code", device_code_},
                                                              {"the Agent token", agent_token()},
                                                              {"the provider key", provider_key_}};
  for (const auto& [what, secret] : secrets) ASSERT_FALSE(secret.empty()) << what;

  std::vector<std::pair<std::string, std::string>> places;
  for (std::size_t i = 0; i < printed_.size(); ++i) {
    places.emplace_back("printed answer " + std::to_string(i), printed_[i]);
  }
  places.emplace_back("the Daemon's diagnostics", daemon_ ? daemon_->stderr_so_far() : "");
  std::size_t files = 0;
  places.emplace_back("the harness's log", read_file(root_.path() / "stand-in-jcode.log"));
  for (const fs::path& dir : {config_, state_, home_}) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || is_credential_file(entry.path())) continue;
      places.emplace_back(entry.path().string(), read_file(entry.path()));
      ++files;
    }
  }
  EXPECT_GT(files, 0u);
  for (const auto& [what, secret] : secrets) {
    for (const auto& [where, text] : places) {
      EXPECT_EQ(text.find(secret), std::string::npos) << what << " found in " << where;
    }
  }
}

}  // namespace brackwen::testing::e2e
