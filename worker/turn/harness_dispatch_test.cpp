/*
 * Checks the prompt document and the dispatch of a turn against expected texts written out here.
 * The WorktreeGuidance tests call worktree_guidance directly and compare its JSON. The
 * DispatchTest tests load a context from an entry written to a state root, then run
 * dispatch_harness to its end on a local io_context with RecordingHarness as the harness. What the
 * recorder captured shows both what a turn passes on and that a refused turn never reached it.
 */
#include "worker/turn/harness_dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "testing/worker/management_test_support.h"

namespace brackwen::worker::test {
namespace {

namespace asio = boost::asio;

// Repeated here because the constant in harness_dispatch.cpp has internal linkage; a change of
// wording has to be made in both places.
const std::string kSuffix =
    " Use native file tools first: agentgrep in find mode with path '.' to actually enumerate "
    "workspace files, read for contents, and write only when authorized. Use relative paths. Do "
    "not infer the current files from README text or earlier turns. Bash may be blocked even "
    "when file access works. Report only what you verified, including any gaps or tool errors.";

// On an error this records a failure and returns a null value, so the calling test goes on to its
// own checks instead of dereferencing a missing text.
StateJson document(const Result<std::string, HarnessError>& text) {
  EXPECT_TRUE(text.ok());
  return text.ok() ? StateJson::parse(*text) : StateJson();
}

Settings introduced(std::string introduction) {
  Settings settings;
  settings.introduction = std::move(introduction);
  return settings;
}

// Both senders are tried for kNone, where the flag picks the text. The other two rows use opposite
// flags and still get the text of their access.
TEST(WorktreeGuidance, ChoosesTheTextByAccessAndSender) {
  const Settings settings = introduced("");
  struct Case {
    WorkspaceAccess access;
    bool sender_matches;
    std::string text;
  };
  const Case cases[] = {
      {WorkspaceAccess::kNone, true,
       "Linux Agents currently support conversations only. If asked about files, explain that "
       "this runtime does not provide file tools. Do not guess file contents or paths."},
      {WorkspaceAccess::kNone, false,
       "This request has no file access. Do not inspect or disclose local paths or files. If "
       "asked, explain that only the owner's own direct messages or requests in the linked "
       "Topic can use the workspace."},
      {WorkspaceAccess::kRead, true,
       "Your assigned worktree is read-only. Do not attempt edits." + kSuffix},
      {WorkspaceAccess::kReadWrite, false,
       "Read and write only inside your assigned worktree. Edit files only when requested." +
           kSuffix},
  };
  for (const auto& c : cases) {
    auto text = worktree_guidance("jcode", "hello", settings, kToken, c.access, c.sender_matches);
    ASSERT_TRUE(text.ok());
    // The blank introduction adds no member, so exactly two are expected. They are listed in byte
    // order, "request" before "worktree_guidance", because the whole text is compared and not only
    // the parsed value.
    const StateJson expected = {{"request", "hello"}, {"worktree_guidance", c.text}};
    // Compact, members in ascending byte order.
    EXPECT_EQ(*text, expected.dump());
  }
}

// The blank case mixes ASCII white space with U+3000, the ideographic space, so trimming has to
// know Unicode white space. The kept case has two spaces at each end, which must survive.
TEST(WorktreeGuidance, KeepsANonBlankIntroductionAsStored) {
  const auto blank = document(worktree_guidance("jcode", "q", introduced(" \u3000\t"), kToken,
                                                WorkspaceAccess::kNone, true));
  EXPECT_FALSE(blank.contains("introduction"));
  const auto kept = document(worktree_guidance("jcode", "q", introduced("  I help.  "), kToken,
                                               WorkspaceAccess::kNone, true));
  EXPECT_EQ(kept["introduction"], "  I help.  ");
  // Neither the introduction nor the read access leaves a trace in a codex document.
  const auto codex = document(
      worktree_guidance("codex", "q", introduced("I help."), kToken, WorkspaceAccess::kRead, true));
  EXPECT_EQ(codex, StateJson({{"request", "q"}}));
}

// The credential sits between letters in the prompt, so a check by whole words would miss it. The
// second case has a harmless prompt and puts the credential in the introduction, which must be
// searched as well.
TEST(WorktreeGuidance, RefusesAJcodePromptThatWouldShowTheCredential) {
  const std::string inside_word = "see" + kToken + "word";
  EXPECT_EQ(
      worktree_guidance("jcode", inside_word, Settings{}, kToken, WorkspaceAccess::kNone, true)
          .error(),
      HarnessError::kInvalidPrompt);
  EXPECT_EQ(worktree_guidance("jcode", "q", introduced("token " + kToken), kToken,
                              WorkspaceAccess::kNone, true)
                .error(),
            HarnessError::kInvalidPrompt);
  // The codex document is built; its turn is refused at dispatch.
  EXPECT_TRUE(
      worktree_guidance("codex", inside_word, Settings{}, kToken, WorkspaceAccess::kNone, true)
          .ok());
}

struct ModelSettings final : JcodeModelSettings {
  std::string provider_identity() const override { return "provider"; }
};

// Stands in for the harness: it stores each request and replies with `answer`, or with kTimedOut
// while `answer` is unset. Dispatch does not call preflight, so its fixed failure plays no part in
// these tests.
class RecordingHarness final : public JcodeHarness {
 public:
  ModelSettingsResult preflight(const JcodePreflightRequest&) override {
    return fail(HarnessError::kModelSettings);
  }
  asio::awaitable<Result<HarnessTurn, HarnessError>> run_turn(JcodeTurnRequest request) override {
    requests.push_back(std::move(request));
    if (answer) co_return *answer;
    co_return fail(HarnessError::kTimedOut);
  }
  std::vector<JcodeTurnRequest> requests;
  std::optional<HarnessTurn> answer;
};

// Each test starts from a context loaded out of a freshly written entry, so the repo and root path
// that dispatch reads come through the real loading code.
class DispatchTest : public RunnableStateTest {
 protected:
  void SetUp() override {
    RunnableStateTest::SetUp();
    write_entries({runnable("a", 1)});
    auto loaded = load_local_enrollment(root_path_.string(), kOrigin, connection(1));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    context_.emplace(std::move(loaded).value());
  }
  // Turns the coroutine into a blocking call: io.run() returns once the spawned work is done.
  // Passing false for `with_model` gives the null model settings that dispatch must refuse.
  RunResult<HarnessTurn> dispatch(HarnessSettings settings, bool with_model = true) {
    TurnInputs inputs{"{\"request\":\"q\"}",
                      with_model ? std::make_shared<ModelSettings>() : nullptr, "sess_1",
                      "/state/native-sessions-a/scope"};
    asio::io_context io;
    // Still empty if the coroutine ended by an exception, which `detached` discards; the caller
    // then sees "no result" instead of a crash.
    std::optional<RunResult<HarnessTurn>> result;
    // The lambda needs a name: its coroutine reaches the captures through the lambda object, which
    // must live until io.run() returns. A temporary would be gone before the first resumption.
    auto body = [&]() -> asio::awaitable<void> {
      auto turn = dispatch_harness(*context_, std::move(settings), std::move(inputs), harness_);
      result = co_await std::move(turn);
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    return result ? std::move(*result) : fail(RunError("no result"));
  }
  // `repo` stays empty on purpose of the test's inputs: dispatch takes the path from the context's
  // entry, not from these settings.
  static HarnessSettings named(std::string name, WorkspaceAccess access = WorkspaceAccess::kNone) {
    HarnessSettings settings;
    settings.name = std::move(name);
    settings.access = access;
    settings.executable = "/usr/bin/jcode";
    return settings;
  }
  std::optional<RunContext> context_;
  RecordingHarness harness_;
};

// Each row breaks one condition and expects that refusal's exact text. The read-write codex row
// also shows that the harness name is judged before the access.
TEST_F(DispatchTest, RefusesWhatThisBuildCannotRunBeforeTheHarnessStarts) {
  struct Case {
    HarnessSettings settings;
    bool with_model;
    std::string error;
  };
  const Case cases[] = {
      {named("codex"), true, "isolated Codex turns require macOS"},
      {named("codex", WorkspaceAccess::kReadWrite), true, "isolated Codex turns require macOS"},
      {named("Jcode"), true, "unsupported Worker harness"},
      {named("jcode"), false,
       "Check the local Jcode model in TOLVE Desktop: Overview \u2192 Model configuration"},
      {named("jcode", WorkspaceAccess::kRead), true,
       "the isolated Codex workspace-read tool is unavailable"},
      {named("jcode", WorkspaceAccess::kReadWrite), true,
       "the isolated Codex workspace-read tool is unavailable"},
  };
  for (const auto& c : cases) {
    auto result = dispatch(c.settings, c.with_model);
    ASSERT_FALSE(result.ok()) << c.settings.name;
    EXPECT_EQ(result.error(), c.error);
  }
  // Done after the table because it alters the shared context, and every jcode row above needs the
  // repo in place to get past that check.
  context_->entry.raw.erase("repo");
  context_->entry.config.repo.clear();
  EXPECT_EQ(dispatch(named("jcode")).error(), kIncompleteEnrollment);
  // Covers all the calls above at once: one recorded request would mean a refusal came too late.
  EXPECT_TRUE(harness_.requests.empty());
}

// Every request field is compared because the request is filled by position, where two swapped
// strings would still compile.
TEST_F(DispatchTest, AJcodeTurnGetsItsInputsAndGivesItsAnswerOrItsKind) {
  harness_.answer = HarnessTurn{"the reply", "sess_2"};
  auto turn = dispatch(named("jcode"));
  ASSERT_TRUE(turn.ok()) << turn.error();
  EXPECT_EQ(turn->reply, "the reply");
  EXPECT_EQ(turn->session_id, "sess_2");
  ASSERT_EQ(harness_.requests.size(), 1u);
  const JcodeTurnRequest& request = harness_.requests[0];
  EXPECT_EQ(request.prompt, "{\"request\":\"q\"}");
  EXPECT_EQ(request.model_settings->provider_identity(), "provider");
  EXPECT_EQ(request.resume_session, "sess_1");
  EXPECT_EQ(request.sessions_dir, "/state/native-sessions-a/scope");
  EXPECT_EQ(request.state_root_path, context_->root_path);
  EXPECT_EQ(request.repo_path, "/srv/a");
  EXPECT_EQ(request.executable, "/usr/bin/jcode");

  // Without an answer the recorder fails with kTimedOut, which must come back as that kind's text.
  harness_.answer.reset();
  EXPECT_EQ(dispatch(named("jcode")).error(), "isolated Codex turn timed out");
}

}  // namespace
}  // namespace brackwen::worker::test
