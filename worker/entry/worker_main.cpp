/*
 * Turns the process arguments into one parsed call, finds the handler for its command in a table
 * and maps the handler's result to an exit status. Parsing settles the command word and the number
 * of operands; each handler then checks, in an order of its own, the standard handles it depends
 * on and the content of the operands. Answers on standard output go through one function, so a
 * failed write overrides the status the handler had reached.
 */
#include "worker/entry/worker_main.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "build_config.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/json_strict.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/std_pipe.h"
#include "local-ipc/utf8.h"
#include "local-ipc/worker_protocol.h"
#include "worker/entry/detach_command.h"
#include "worker/entry/enroll_command.h"
#include "worker/entry/managed_list.h"
#include "worker/entry/pause_resume.h"
#include "worker/entry/settings_command.h"
#include "worker/registry/entry_origin.h"
#include "worker/registry/roster.h"
#include "worker/turn/manage_failure.h"

namespace brackwen::worker {
namespace {

using ipc::ManageAction;
using ipc::StdHandle;
using ipc::WorkerCommand;
using ipc::WorkerExit;

// One byte more than a request may have, so that an oversized one shows.
constexpr std::size_t kRequestReadCap = kRequestCap + 1;

// How many operands followed the command word.
enum class Operands {
  kNone,
  kOriginAndSubject,  // an API origin, then an owner or connection identifier
  // One operand, or three and more. Parsing lets this through for `roster` alone, which answers it
  // with kRejected.
  kOther,
};

// The command line, read once: the commands below see only its fields.
struct WorkerCall {
  // The defaults describe a bare version call, which parse_worker_call returns unchanged.
  WorkerCommand command = WorkerCommand::kVersion;
  std::string state_dir;
  Operands shape = Operands::kNone;
  std::string origin;   // with kOriginAndSubject
  std::string subject;  // with kOriginAndSubject
};

// A call that names a command with a shape it may have; none ends the worker
// with a failure and no output. Only `roster` takes a bare word, and only
// `roster` answers a wrong number of operands itself.
std::optional<WorkerCall> parse_worker_call(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args.size() == 1) {
    // A lone argument can only be the version word: the other commands come second, after the
    // state directory.
    if (ipc::worker_command_from_word(args[0]) != WorkerCommand::kVersion) return std::nullopt;
    return WorkerCall{};
  }
  if (!ipc::is_valid_utf8(args[1])) return std::nullopt;
  auto command = ipc::worker_command_from_word(args[1]);
  // The version word takes no state directory, so it is refused in second place.
  if (!command || *command == WorkerCommand::kVersion) return std::nullopt;
  WorkerCall call;
  call.command = *command;
  call.state_dir = args[0];
  // Four arguments are state directory, command word and two operands, so args[2] is the origin
  // and args[3] the subject. Only the count is settled here; the handlers check what the two
  // operands hold.
  if (args.size() == 4) {
    call.shape = Operands::kOriginAndSubject;
    call.origin = args[2];
    call.subject = args[3];
  } else {
    // Two arguments leave no operand; three, or five and more, leave a wrong number. Commands
    // other than `roster` need exactly two operands and end here.
    call.shape = args.size() == 2 ? Operands::kNone : Operands::kOther;
    if (call.command != WorkerCommand::kRoster) return std::nullopt;
  }
  return call;
}

bool output_is_private() { return ipc::std_handle_is_private_pipe(StdHandle::kOutput); }
bool input_is_private() { return ipc::std_handle_is_private_pipe(StdHandle::kInput); }

// The status stands only once every byte of the answer is out.
WorkerExit finish(const CommandOutcome& outcome) {
  if (!outcome.output.empty() && !ipc::write_all(ipc::kStandardOutput, outcome.output)) {
    return WorkerExit::kFailure;
  }
  return outcome.status;
}

// dump() throws on a string that is not valid UTF-8. The empty result can stand for that failure
// because no JSON value encodes to zero bytes.
std::string compact(const StateJson& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// The value a management command answers with, compact; an unencodable value
// (never made by the commands) is a failure.
WorkerExit answer(const StateJson& value, std::string_view suffix) {
  std::string bytes = compact(value);
  // Tested before the suffix is added; afterwards a failed encoding with a line feed behind it
  // would pass for an answer.
  if (bytes.empty()) return WorkerExit::kFailure;
  bytes += suffix;
  return finish({WorkerExit::kSuccess, std::move(bytes)});
}

// None covers a request that is not an object, has no "action", or has one that is not a string or
// not a known name. The string test must precede get_ref, which throws on another type.
std::optional<ManageAction> read_manage_action(const StateJson& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("action");
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return ipc::manage_action_from_name(it->get_ref<const std::string&>());
}

WorkerExit version_command(const WorkerCall&, const WorkerSeams&) {
  return finish({WorkerExit::kSuccess, std::string("brackwen-worker ") + build::kVersion + "\n"});
}

WorkerExit roster_command(const WorkerCall& call, const WorkerSeams&) {
  // Comes before the operand checks, so without a private output pipe even a wrong operand count
  // ends in kFailure, not kRejected.
  if (!output_is_private()) return WorkerExit::kFailure;
  if (call.shape == Operands::kOther) return WorkerExit::kRejected;
  std::optional<RosterFilter> filter;
  if (call.shape == Operands::kOriginAndSubject) {
    const std::string& owner = call.subject;
    if (!ipc::is_valid_utf8(call.origin) || !ipc::is_valid_utf8(owner)) {
      return WorkerExit::kRejected;
    }
    if (!validate_worker_api_origin(call.origin)) return WorkerExit::kRejected;
    if (!ipc::is_prefixed_hex_id(owner, "usr_")) return WorkerExit::kRejected;
    filter = RosterFilter{call.origin, owner};
  }
  // Without operands `filter` is still none at this point, and roster_report receives it that way.
  auto report = roster_report(call.state_dir, filter);
  if (!report) return WorkerExit::kFailure;
  // A report over the cap fails as a whole; it is never cut to fit.
  if (report->size() > kRosterReportCap) return WorkerExit::kFailure;
  return finish({WorkerExit::kSuccess, std::move(report).value()});
}

WorkerExit run_command(const WorkerCall& call, const WorkerSeams& seams) {
  // Standard input is only checked here, not read.
  if (!input_is_private()) return WorkerExit::kFailure;
  if (!ipc::is_valid_utf8(call.origin) || !ipc::is_valid_utf8(call.subject)) {
    return WorkerExit::kRejected;
  }
  auto ran = run_worker(call.state_dir, call.origin, call.subject, seams.run);
  if (ran) return WorkerExit::kSuccess;
  // The only text the worker ever writes to standard error: the stop line,
  // and before it, when the run refused invalid data, what it refused.
  const std::string lines =
      invalid_data_line(ran.error()) + "Worker stopped: " + ran.error().text + "\n";
  (void)ipc::write_all(ipc::kStandardError, lines);
  // The result of the write above is dropped because the status is kFailure whether or not the
  // text got out.
  return WorkerExit::kFailure;
}

WorkerExit manage_command(const WorkerCall& call, const WorkerSeams& seams) {
  if (!input_is_private() || !output_is_private()) return WorkerExit::kFailure;
  const std::string& origin = call.origin;
  const std::string& owner = call.subject;
  if (!ipc::is_valid_utf8(origin) || !validate_worker_api_origin(origin) ||
      !ipc::is_valid_utf8(owner)) {
    return WorkerExit::kRejected;
  }
  auto bytes = ipc::read_up_to(ipc::kStandardInput, kRequestReadCap);
  if (!bytes) return WorkerExit::kFailure;
  // A request of exactly kRequestCap bytes passes. One byte more fills the read buffer's extra
  // place and is rejected before any parsing.
  if (bytes->size() > kRequestCap) return WorkerExit::kRejected;
  auto request = ipc::parse_json_strict(*bytes);
  if (!request) return WorkerExit::kRejected;
  auto action = read_manage_action(*request);
  if (!action) return WorkerExit::kRejected;

  // Stays in force when the state directory cannot be opened for a pause or resume, so that case
  // is answered as unavailable.
  ManageResult<StateJson> result = fail(ManageFailure::unavailable());
  switch (*action) {
    case ManageAction::kAdd:
    case ManageAction::kAccess:
    case ManageAction::kPrepare:
      // The callee gets the request's raw bytes, not the value parsed above, which served only to
      // pick the action.
      result = enroll_managed_agent(call.state_dir, origin, owner, *bytes, seams.enrollment);
      break;
    case ManageAction::kPause:
    case ManageAction::kResume: {
      auto root = open_state_dir_verified(call.state_dir);
      if (root) result = pause_resume_agent(*root, origin, owner, *bytes);
      break;
    }
  }
  if (!result) return finish(manage_failure_outcome(result.error()));
  return answer(*result, "");
}

// `set` and `detach` open the state root before anything else.
std::optional<StateRoot> open_for_change(const WorkerCall& call) {
  // All causes collapse into none, so for `set` and `detach` operands that are not UTF-8 end in
  // kFailure, where `run` and `manage` answer kRejected.
  if (!output_is_private()) return std::nullopt;
  auto root = open_state_dir_verified(call.state_dir);
  if (!root || !ipc::is_valid_utf8(call.origin) || !ipc::is_valid_utf8(call.subject)) {
    return std::nullopt;
  }
  return std::move(*root);
}

WorkerExit detach_command(const WorkerCall& call, const WorkerSeams&) {
  auto root = open_for_change(call);
  if (!root) return WorkerExit::kFailure;
  // Nothing is written in either case; the exit status is the whole answer.
  return detach_agent(*root, call.origin, call.subject) ? WorkerExit::kSuccess
                                                        : WorkerExit::kFailure;
}

WorkerExit set_command(const WorkerCall& call, const WorkerSeams&) {
  auto root = open_for_change(call);
  if (!root) return WorkerExit::kFailure;
  if (!input_is_private()) return WorkerExit::kFailure;
  auto bytes = ipc::read_up_to(ipc::kStandardInput, kRequestReadCap);
  if (!bytes) return WorkerExit::kFailure;
  // The size is not judged here: up to kRequestCap + 1 bytes are handed on.
  auto result = set_agent_settings(*root, call.origin, call.subject, *bytes);
  if (!result) return finish(set_failure_outcome(result.error()));
  // This answer ends with a line feed, while the one of `manage` has no suffix.
  return answer(*result, "\n");
}

struct CommandRow {
  WorkerCommand command;
  WorkerExit (*run)(const WorkerCall&, const WorkerSeams&);
};

constexpr CommandRow kCommandRows[] = {
    {WorkerCommand::kVersion, version_command}, {WorkerCommand::kRoster, roster_command},
    {WorkerCommand::kRun, run_command},         {WorkerCommand::kSet, set_command},
    {WorkerCommand::kDetach, detach_command},   {WorkerCommand::kManage, manage_command},
};
// Compares counts only, so a new command word without a row stops the build, but the rows must
// still name different commands.
static_assert(std::size(kCommandRows) == ipc::kWorkerCommandWords.size(),
              "every command word has a row");

}  // namespace

int worker_main(const std::vector<std::string>& args, const WorkerSeams& seams) {
  // Must precede any write: with SIGPIPE ignored, writing to a closed pipe returns an error that
  // finish can turn into kFailure, instead of ending the process by signal.
  ipc::ignore_sigpipe();
  auto call = parse_worker_call(args);
  if (!call) return ipc::worker_exit_status(WorkerExit::kFailure);
  for (const CommandRow& row : kCommandRows) {
    if (row.command == call->command) return ipc::worker_exit_status(row.run(*call, seams));
  }
  return ipc::worker_exit_status(WorkerExit::kFailure);
}

}  // namespace brackwen::worker
