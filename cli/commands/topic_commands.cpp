/*
 * Decides whether a command takes this branch and, if so, hands it to the matching sender or
 * reader. The question must be asked first: the second function tests for the two sending commands
 * and treats whatever is left as a cached history read.
 */
#include "cli/commands/topic_commands.h"

#include "cli/commands/history_output.h"
#include "cli/commands/topic_create.h"
#include "cli/commands/topic_invite.h"

namespace brackwen::cli {

bool runs_topic_branch(const CommandRun& run) {
  switch (run.row->kind) {
    case CommandKind::kTopicCreate:
    case CommandKind::kTopicInviteCreate:
      return true;
    case CommandKind::kHistory:
      // History in another read mode is left to the caller.
      return run.plan.read_mode == ReadMode::kCached;
    default:
      return false;
  }
}

boost::asio::awaitable<Result<DaemonReply, CliError>> run_topic_branch(net::HttpConnection& sender,
                                                                       const CommandRun& run) {
  // A credential must be present by now; the branch refers to it and does not copy it.
  const CliCredential& credential = *run.credential;
  if (run.row->kind == CommandKind::kTopicCreate) {
    auto creating = send_topic_create(sender, run.plan, run.options, credential);
    co_return co_await std::move(creating);
  }
  if (run.row->kind == CommandKind::kTopicInviteCreate) {
    auto inviting =
        send_topic_invite(sender, run.plan, run.positional.at(0), run.options, credential);
    co_return co_await std::move(inviting);
  }
  HistoryReadContext context{std::string(run.row->route.value_or("")), run.positional.at(0),
                             run.limit};
  auto reading =
      read_cached_history(sender, run.plan, std::move(context), credential, run.flags.prompt);
  co_return co_await std::move(reading);
}

}  // namespace brackwen::cli
