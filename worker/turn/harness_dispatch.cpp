/*
 * Builds the JSON text a turn sends as its prompt, and admits or refuses a turn before handing it
 * to the harness. The two functions share no state. dispatch_harness takes finished prompt text in
 * its inputs and does not search it for the credential, so that search has to happen while
 * worktree_guidance builds the document. Harness failures arrive as kinds and leave
 * dispatch_harness as text in a RunError.
 */
#include "worker/turn/harness_dispatch.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"
#include "local-ipc/unicode_class.h"

namespace brackwen::worker {
namespace {

constexpr std::string_view kOwnerConversationGuidance =
    "Linux Agents currently support conversations only. If asked about files, explain that "
    "this runtime does not provide file tools. Do not guess file contents or paths.";
constexpr std::string_view kNoFileAccessGuidance =
    "This request has no file access. Do not inspect or disclose local paths or files. If "
    "asked, explain that only the owner's own direct messages or requests in the linked Topic "
    "can use the workspace.";
constexpr std::string_view kReadWriteGuidance =
    "Read and write only inside your assigned worktree. Edit files only when requested.";
constexpr std::string_view kReadOnlyGuidance =
    "Your assigned worktree is read-only. Do not attempt edits.";
// The leading space separates this from the sentence before it. It follows both the read-only and
// the read-write text, so its wording has to fit either.
constexpr std::string_view kFileToolsSuffix =
    " Use native file tools first: agentgrep in find mode with path '.' to actually enumerate "
    "workspace files, read for contents, and write only when authorized. Use relative paths. Do "
    "not infer the current files from README text or earlier turns. Bash may be blocked even "
    "when file access works. Report only what you verified, including any gaps or tool errors.";

constexpr std::string_view kUnsupportedWorkerHarness = "unsupported Worker harness";

// The sender matters only without workspace access: kNone gives the conversation text to a
// matching sender and the no-access text to any other. For kRead and kReadWrite the flag is
// ignored.
std::string guidance_text(WorkspaceAccess access, bool sender_matches) {
  switch (access) {
    case WorkspaceAccess::kNone:
      return std::string(sender_matches ? kOwnerConversationGuidance : kNoFileAccessGuidance);
    case WorkspaceAccess::kRead:
      return std::string(kReadOnlyGuidance) + std::string(kFileToolsSuffix);
    case WorkspaceAccess::kReadWrite:
      return std::string(kReadWriteGuidance) + std::string(kFileToolsSuffix);
  }
  // Reached only by a value outside the enumerators, which gets the text that grants nothing.
  return std::string(kNoFileAccessGuidance);
}

bool holds(std::string_view text, std::string_view credential) {
  // An empty credential would be found everywhere; a run never holds one.
  return !credential.empty() && text.find(credential) != std::string_view::npos;
}

}  // namespace

// A harness other than "jcode" gets a document with the request alone: no guidance, no
// introduction and no credential check.
Result<std::string, HarnessError> worktree_guidance(std::string_view harness,
                                                    std::string_view prompt,
                                                    const Settings& settings,
                                                    std::string_view credential,
                                                    WorkspaceAccess access, bool sender_matches) {
  StateJson document = StateJson::object();
  document["request"] = std::string(prompt);
  if (harness == "jcode") {
    document["worktree_guidance"] = guidance_text(access, sender_matches);
    // Stays empty for a blank introduction, so the member is left out and the search below finds
    // nothing in it. Trimming only decides blankness; the stored text goes in with its outer
    // spaces.
    std::string_view introduction;
    if (!ipc::trim_white_space(settings.introduction).empty()) {
      introduction = settings.introduction;
      document["introduction"] = settings.introduction;
    }
    // The raw strings are searched, not the serialized text, where JSON escaping would alter a
    // credential containing a quote or backslash and hide the match.
    if (holds(prompt, credential) || holds(introduction, credential)) {
      return fail(HarnessError::kInvalidPrompt);
    }
  }
  std::string text;
  if (!json::append_sorted_json(text, document)) return fail(HarnessError::kInvalidPrompt);
  return text;
}

// The coroutine holds `context` and `jcode` by reference across its suspension, so the caller must
// keep both alive until it finishes; `harness` and `inputs` are its own copies. The order of
// refusals decides the message: a codex turn without a repo reports the unsupported harness, not
// the incomplete enrollment.
boost::asio::awaitable<RunResult<HarnessTurn>> dispatch_harness(const RunContext& context,
                                                                HarnessSettings harness,
                                                                TurnInputs inputs,
                                                                JcodeHarness& jcode) {
  if (harness.name == "codex") {
    co_return fail(RunError(harness_error_text(HarnessError::kUnsupported)));
  }
  // The match is exact, so "Jcode" is refused here.
  if (harness.name != "jcode") co_return fail(RunError(kUnsupportedWorkerHarness));
  const std::string& repo = context.entry.config.repo;
  if (repo.empty()) co_return fail(RunError(kIncompleteEnrollment));
  if (!inputs.model_settings) {
    co_return fail(RunError(harness_error_text(HarnessError::kModelSettings)));
  }
  // Filled by position. The last four members are all plain strings, so reordering them in
  // JcodeTurnRequest would still compile and silently swap paths.
  JcodeTurnRequest request{std::move(inputs.final_prompt),
                           std::move(inputs.model_settings),
                           std::move(inputs.resume_session),
                           std::move(inputs.sessions_dir),
                           context.root_path,
                           repo,
                           harness.executable};
  // This build's jcode turns have no file tools: reading or writing the
  // checkout is refused before any process starts.
  if (harness.access != WorkspaceAccess::kNone) {
    co_return fail(RunError(harness_error_text(HarnessError::kToolUnavailable)));
  }
  auto running = jcode.run_turn(std::move(request));
  auto turn = co_await std::move(running);
  if (!turn) co_return fail(RunError(harness_error_text(turn.error())));
  co_return std::move(turn).value();
}

}  // namespace brackwen::worker
