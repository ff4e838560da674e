// One jcode turn with the stand-in harness, the real relay and the fake
// provider over HTTPS: two turns of one conversation, every misbehaviour the
// turn must survive, and what a turn leaves behind.
#include "worker/harness/jcode_turn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "build_config.h"
#include "llm/provider_client.h"
#include "local-ipc/platform/new_file_mode.h"
#include "testing/fake_provider/provider_fixture.h"
#include "testing/fake_remote/child_program.h"
#include "testing/temp_dir.h"
#include "testing/token_fixtures.h"
#include "worker/registry/lock_file.h"

namespace brackwen::worker::harness {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using fake_provider::kFakeProviderKey;

// Goes into the _MODEL line of the provider files these tests write.
constexpr char kModel[] = "model-a";
constexpr char kReply[] = "Forty-two.";

// A file that does not exist reads as an empty string, not as an error, so runs() on a missing log
// gives an empty list.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Existing directories are accepted, so a test may call this again. The mode is set outright to
// 0700, whatever the umask in force.
void make_private_dir(const fs::path& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms::owner_all);
}

// The unnamed stream closes at the end of its statement, so the text is on disk before the mode
// becomes 0600. Truncation lets a later call replace a longer file without leaving its tail.
void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

class JcodeTurn : public fake_provider::FakeProviderTest {
 protected:
  // The old mask is saved before any step that can end early, because gtest calls TearDown even
  // after a SetUp that failed, and TearDown restores it.
  void SetUp() override {
    // This process plays the worker, whose start makes what it and the
    // harness create private: the stand-in harness writes its sessions with
    // the default mode, as the real one does. The shell's mask comes back
    // afterwards.
    shell_mask_ = ::umask(0);
    ipc::make_new_files_private();
    FakeProviderTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so this check keeps the
    // lines below from using a provider that is not there.
    if (stopped()) return;
    ASSERT_TRUE(fake_->configure(Json{{"reply_text", kReply}}).ok());
    ::setenv(llm::kTestTlsRootFileEnv, fake_->ca_file().c_str(), 1);
    make_private_dir(state());
    make_private_dir(session_dir());
    make_private_dir(config());
    fs::create_directories(repo());
    ::setenv("BRACKWEN_CONFIG_DIR", config().c_str(), 1);
    use_provider(llm::ProviderFormat::kOpenai);
  }

  void TearDown() override {
    ::unsetenv(llm::kTestTlsRootFileEnv);
    ::unsetenv("BRACKWEN_CONFIG_DIR");
    ::umask(shell_mask_);
  }

  // The paths are worked out on every call from state_name_, so a test can change that name after
  // SetUp. It must then create the new directories itself.
  fs::path state() const { return root_.path() / state_name_; }
  fs::path session_dir() const { return state() / "native-sessions-a1"; }
  fs::path config() const { return root_.path() / "config"; }
  fs::path repo() const { return root_.path() / "repo"; }
  fs::path log_path() const { return state() / "stand-in-jcode.log"; }

  // The whole file is replaced, so it names one protocol at a time. For kOpenai it holds
  // OPENAI_API_KEY, OPENAI_BASE_URL and OPENAI_MODEL=model-a; any other format gets the ANTHROPIC
  // prefix.
  void use_provider(llm::ProviderFormat format) {
    const std::string prefix = format == llm::ProviderFormat::kOpenai ? "OPENAI" : "ANTHROPIC";
    write_private(config() / "jcode.env", prefix + "_API_KEY=" + kFakeProviderKey + "\n" + prefix +
                                              "_BASE_URL=" + fake_->base_url("/v1") + "\n" +
                                              prefix + "_MODEL=" + kModel + "\n");
  }

  // Each call replaces the script as a whole, so a mode set for one case does not carry over to
  // the next.
  void scenario(const Json& value) { write_private(state() / "stand-in-jcode.json", value.dump()); }

  // The stand-in's log lines so far.
  std::vector<Json> runs() const {
    std::vector<Json> out;
    std::istringstream lines(read_text(log_path()));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Runs preflight and then the turn to its end, synchronously. A refusal by preflight comes back
  // in the same result type as one by the turn, so the tests need not tell the two stages apart.
  Result<JcodeTurnOutcome, HarnessError> turn(const std::string& prompt,
                                              std::optional<std::string> resume = std::nullopt,
                                              TurnLimits limits = {},
                                              std::optional<std::string> provider_file = {},
                                              bool loopback = false) {
    auto context = preflight_jcode_harness(state(), repo(), std::nullopt, provider_file, loopback);
    if (!context) return fail(context.error());
    JcodeTurnInput input{std::move(*context), prompt, std::move(resume),
                         fake_remote::test_program("stand-in-jcode").string(), session_dir()};
    // A context of its own for each turn, so nothing queued by an earlier turn can run in this
    // one.
    asio::io_context io;
    std::optional<Result<JcodeTurnOutcome, HarnessError>> out;
    // An exception rethrown in the completion handler comes out of io.run() below and fails the
    // test instead of being lost.
    asio::co_spawn(io, run(std::move(input), limits, out), [](std::exception_ptr thrown) {
      if (thrown) std::rethrow_exception(thrown);
    });
    io.run();
    // Reached only if the context ran out of work before the coroutine stored a result; the error
    // then merely stands for "no outcome".
    if (!out) return fail(HarnessError::kUnsupported);
    return std::move(*out);
  }

  // The input and the limits move into the coroutine's frame, but out refers to a local of turn().
  // That is sound because turn() stays in io.run() while the coroutine runs.
  static asio::awaitable<void> run(JcodeTurnInput input, TurnLimits limits,
                                   std::optional<Result<JcodeTurnOutcome, HarnessError>>& out) {
    out.emplace(co_await run_jcode_turn(std::move(input), limits));
  }

  std::vector<std::string> session_dir_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(session_dir())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A missing binding.json reads as empty text, on which the parse throws, so its absence fails
  // the test.
  Json binding() const { return Json::parse(read_text(session_dir() / "binding.json")); }

  // No file below the state directory holds the provider key.
  void expect_no_key_in_state() const {
    for (const auto& entry : fs::recursive_directory_iterator(state())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_text(entry.path()).find(kFakeProviderKey), std::string::npos) << entry.path();
    }
  }

  testing::TempDir root_;
  std::string state_name_ = "state";
  mode_t shell_mask_ = 0;
};

// The prompt reference carries the entry id without its dashes: "0a1b-2c3d" becomes "0a1b2c3d".
std::string hex_of(const Json& entry_id) {
  std::string id = entry_id.get<std::string>();
  std::erase(id, '-');
  return id;
}

TEST_F(JcodeTurn, TwoTurnsOfOneConversationForEitherProtocol) {
  for (const auto format : {llm::ProviderFormat::kOpenai, llm::ProviderFormat::kAnthropic}) {
    SCOPED_TRACE(llm::format_name(format));
    // Both protocols share one state directory. Without these removals the second pass would start
    // from the first one's saved session, and the count of two runs below would be four.
    fs::remove(session_dir() / "binding.json");
    fs::remove(log_path());
    ASSERT_TRUE(fake_->reset().ok());
    ASSERT_TRUE(fake_->configure(Json{{"reply_text", kReply}}).ok());
    use_provider(format);

    scenario(Json{{"session_id", "conversation-1"}});
    auto first = turn("What is six times seven?");
    // On failure, what the stand-in saw and answered tells why.
    ASSERT_TRUE(first.ok()) << static_cast<int>(first.error()) << "\n" << read_text(log_path());
    EXPECT_EQ(first->text, kReply);
    EXPECT_EQ(first->session_id, "conversation-1");
    // The list is exact, so a turn directory left behind fails here; only the binding and the lock
    // file may outlive a turn.
    EXPECT_EQ(session_dir_names(), (std::vector<std::string>{"binding.json", "turn.lock"}));
    Json saved = binding();
    ASSERT_EQ(saved["session"]["prompts"].size(), 1u);
    EXPECT_FALSE(saved["session"]["snapshot"].contains("working_dir"));

    scenario(Json{{"reference_form", "text_part"}});
    auto second = turn("And six times eight?", "conversation-1");
    ASSERT_TRUE(second.ok()) << static_cast<int>(second.error()) << "\n" << read_text(log_path());
    EXPECT_EQ(second->session_id, "conversation-1");
    saved = binding();
    ASSERT_EQ(saved["session"]["prompts"].size(), 2u);
    EXPECT_EQ(saved["session"]["prompts"][1]["text"], "And six times eight?");

    // The provider saw the texts in order and neither a reference nor the
    // machine details.
    auto log = fake_->log();
    ASSERT_TRUE(log.ok());
    // The last request is the second turn's chat, and its body carries the whole conversation, so
    // both questions are looked for in it.
    const std::string body = (*log)["items"].back()["body"].get<std::string>();
    EXPECT_EQ(body.find("tolve-prompt-ref-"), std::string::npos);
    EXPECT_EQ(body.find("Session Context"), std::string::npos);
    const auto six_seven = body.find("What is six times seven?");
    const auto six_eight = body.find("And six times eight?");
    EXPECT_NE(six_seven, std::string::npos);
    EXPECT_NE(six_eight, std::string::npos);
    // npos is the largest size_t, so a missing second question would pass this comparison; the two
    // checks above rule that out.
    EXPECT_LT(six_seven, six_eight);

    // The harness saw its fixed arguments, the resumed session and a relay
    // base URL, and never the key.
    const std::vector<Json> seen = runs();
    ASSERT_EQ(seen.size(), 2u);
    const Json& resumed = seen[1];
    EXPECT_EQ(resumed["exit"], 0);
    const auto& args = resumed["argv"];
    EXPECT_EQ(args[args.size() - 1],
              "tolve-prompt-ref-" + hex_of(saved["session"]["prompts"][1]["id"]));
    EXPECT_NE(std::find(args.begin(), args.end(), "--resume"), args.end());
    EXPECT_EQ(resumed.dump().find(kFakeProviderKey), std::string::npos);
    EXPECT_EQ(seen[0]["statuses"], Json::array({200, 200}));
    expect_no_key_in_state();
  }
}

TEST_F(JcodeTurn, MisbehavioursEndWithTheirKindAndLeaveNothing) {
  const std::string leak = ipc::fixtures::agent_token(std::string(43, 'L'));
  struct Case {
    const char* mode;
    std::optional<HarnessError> kind;  // none: the turn succeeds all the same
    Json statuses;                     // the relay's answers the harness saw
  };
  // The statuses show how far each case got. A harness that hangs reaches no relay route, and
  // "no_chat" gets a single 200, so in the other rows the second answer is the chat's. The invalid
  // sessions follow two 200s: the exchange went through and the session was refused afterwards.
  // The two cases that succeed stand last, so no failing case starts from a binding that already
  // holds a session.
  const Case cases[] = {
      {"hang", HarnessError::kTimedOut, Json::array()},
      {"exit_code", HarnessError::kExecution, Json::array({200, 200})},
      {"garbage", HarnessError::kExecution, Json::array({200, 200})},
      {"big_output", HarnessError::kExecution, Json::array({200, 200})},
      {"no_chat", HarnessError::kExecution, Json::array({200})},
      {"credential_header", HarnessError::kExecution, Json::array({200, 403})},
      {"grandchild_calls_relay", HarnessError::kExecution, Json::array({200, 403})},
      {"wrong_provider", HarnessError::kExecution, Json::array({200, 200})},
      {"debug_session", HarnessError::kInvalidSession, Json::array({200, 200})},
      {"leak_session", HarnessError::kInvalidSession, Json::array({200, 200})},
      {"unfinished_session", HarnessError::kInvalidSession, Json::array({200, 200})},
      {"second_chat", std::nullopt, Json::array({200, 200, 403})},
      {"grandchild_stays", std::nullopt, Json::array({200, 200})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(log_path());
    scenario(Json{{"mode", c.mode}, {"leak", leak}});
    // Only the harness that hangs meets the run limit, so it alone gets a
    // short one; every other turn ends by itself and gets a limit no loaded
    // machine comes near, short of the test's own time limit.
    TurnLimits limits;
    limits.run =
        std::string_view(c.mode) == "hang" ? std::chrono::seconds(3) : std::chrono::seconds(60);
    auto outcome = turn("Say something.", std::nullopt, limits);
    if (c.kind) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), *c.kind);
      // After a failed turn the binding file exists but its session is null, so there is nothing
      // to resume.
      EXPECT_TRUE(binding()["session"].is_null());
    } else {
      EXPECT_TRUE(outcome.ok());
    }
    EXPECT_EQ(session_dir_names(), (std::vector<std::string>{"binding.json", "turn.lock"}));
    const std::vector<Json> seen = runs();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["statuses"], c.statuses);
    // Nothing of the harness's process group is left.
    EXPECT_NE(::kill(-seen[0]["pid"].get<pid_t>(), 0), 0);
    expect_no_key_in_state();
    // Only the binding is searched for the token, since the script in the state directory contains
    // it by design.
    EXPECT_EQ(read_text(session_dir() / "binding.json").find(leak), std::string::npos);
  }
}

TEST_F(JcodeTurn, RefusedBeforeAnythingRuns) {
  // The limit is inclusive: this length plus one byte is refused in the table, and this length
  // itself runs at the end of the test.
  std::string exact(kMaxPromptBytes, 'a');
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<std::string> resume;
    HarnessError kind;
  };
  // The blank prompt is a space, a tab and the ideographic space U+3000, so blankness is not
  // judged by ASCII spaces alone.
  const Case cases[] = {
      {"prompt one byte too long", exact + "a", std::nullopt, HarnessError::kInvalidPrompt},
      {"blank prompt", " \t\u3000", std::nullopt, HarnessError::kInvalidPrompt},
      {"prompt with the key", std::string("use ") + kFakeProviderKey, std::nullopt,
       HarnessError::kInvalidPrompt},
      {"prompt with a service token", ipc::fixtures::human_token(std::string(43, 'x')),
       std::nullopt, HarnessError::kInvalidPrompt},
      {"session of 129 characters", "hi", std::string(129, 's'), HarnessError::kInvalidSession},
      {"session beginning with a dash", "hi", "-s", HarnessError::kInvalidSession},
      {"nothing saved to continue", "hi", "conversation-9", HarnessError::kInvalidSession},
  };
  for (const Case& c : cases) {
    auto outcome = turn(c.prompt, c.resume);
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error(), c.kind) << c.name;
  }
  EXPECT_FALSE(fs::exists(log_path()));
  scenario(Json::object());
  EXPECT_TRUE(turn(exact).ok());
}

TEST_F(JcodeTurn, BusyWhileAnotherTurnHoldsTheLock) {
  auto dir = ipc::open_existing_private_dir(session_dir());
  ASSERT_TRUE(dir.ok());
  // The result stays in scope to the end of the test, so the lock is still held while the turn
  // below tries to take it.
  auto held = lock_jcode_turn(*dir);
  ASSERT_TRUE(held.ok());
  auto outcome = turn("hi");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), HarnessError::kBusy);
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(JcodeTurn, LongStatePathsPassTheSocketFromTheWorkingDirectory) {
  // A Unix socket address holds 108 bytes on Linux. This name and the session directory take 80
  // characters before the temporary root and the socket's own part are added. SetUp made the
  // directories under the short name, so they are made again here.
  state_name_ = std::string(60, 'd');
  make_private_dir(state());
  make_private_dir(session_dir());
  scenario(Json::object());
  auto outcome = turn("hi");
  ASSERT_TRUE(outcome.ok()) << static_cast<int>(outcome.error());
  const std::vector<Json> seen = runs();
  ASSERT_EQ(seen.size(), 1u);
  // The harness is given a path relative to its working directory, whose length does not depend on
  // where the state directory lies.
  EXPECT_EQ(seen[0]["argv"][9], "../runtime/turn.sock");
}

TEST_F(JcodeTurn, ALeftoverTurnDirectoryIsRemovedFirstWhenItIsOurs) {
  const fs::path leftover = session_dir() / "jcode-turn";
  make_private_dir(leftover);
  make_private_dir(leftover / "home");
  write_private(leftover / "home" / "old.json", "{}");
  scenario(Json::object());
  EXPECT_TRUE(turn("hi").ok());
  // The leftover went before the turn, and the turn's own directory after it.
  EXPECT_EQ(session_dir_names(), (std::vector<std::string>{"binding.json", "turn.lock"}));

  // One that others may enter is not ours: nothing is removed.
  make_private_dir(leftover);
  // The permissions are replaced, not added to, which gives mode 0750. This part comes second
  // because the refused directory stays in place and would stop a later turn too.
  fs::permissions(leftover, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto refused = turn("hi");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), HarnessError::kIsolation);
  EXPECT_TRUE(fs::exists(leftover));
}

TEST_F(JcodeTurn, TheLoopbackFixtureProviderOverPlainHttp) {
  // The Agent's own provider file names the fixture provider, which only a
  // loopback Worker API origin admits.
  ASSERT_TRUE(fake_->configure(Json{{"key", build::kProviderFixtureKey}}).ok());
  // The file lies outside the configuration directory, where SetUp's HTTPS provider file remains;
  // turn() is given this path explicitly.
  const fs::path own = root_.path() / "agent-provider";
  make_private_dir(own);
  write_private(own / "jcode.env", std::string("OPENAI_API_KEY=") + build::kProviderFixtureKey +
                                       "\nOPENAI_BASE_URL=" + fake_->plain_base_url("/v1") +
                                       "\nOPENAI_MODEL=" + kModel + "\n");
  scenario(Json::object());
  // The two calls differ only in the last argument, so it alone decides whether the plain HTTP
  // provider is admitted.
  auto refused = turn("hi", std::nullopt, {}, (own / "jcode.env").string(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), HarnessError::kInvalidProvider);
  auto outcome = turn("hi", std::nullopt, {}, (own / "jcode.env").string(), true);
  ASSERT_TRUE(outcome.ok()) << static_cast<int>(outcome.error());
  EXPECT_EQ(outcome->text, kReply);
}

}  // namespace
}  // namespace brackwen::worker::harness
