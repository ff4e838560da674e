#include "worker/entry/worker_main.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "build_config.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/json_strict.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/std_pipe.h"
#include "local-ipc/utf8.h"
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

using ipc::StdHandle;

// One byte more than a request may have, so that an oversized one shows.
constexpr std::size_t kRequestReadCap = kRequestCap + 1;

bool output_is_private() { return ipc::std_handle_is_private_pipe(StdHandle::kOutput); }
bool input_is_private() { return ipc::std_handle_is_private_pipe(StdHandle::kInput); }

// The status stands only once every byte of the answer is out.
int finish(const CommandOutcome& outcome) {
  if (!outcome.output.empty() && !ipc::write_all(ipc::kStandardOutput, outcome.output)) {
    return kExitFailure;
  }
  return outcome.status;
}

std::string compact(const StateJson& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// The value a management command answers with, compact; an unencodable value
// (never made by the commands) is a failure.
int answer(const StateJson& value, std::string_view suffix) {
  std::string bytes = compact(value);
  if (bytes.empty()) return kExitFailure;
  bytes += suffix;
  return finish({kExitSuccess, std::move(bytes)});
}

std::optional<std::string> read_manage_action(const StateJson& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("action");
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int roster_command(const std::vector<std::string>& args) {
  if (!output_is_private()) return kExitFailure;
  std::optional<RosterFilter> filter;
  if (args.size() == 4) {
    const std::string& origin = args[2];
    const std::string& owner = args[3];
    if (!ipc::is_valid_utf8(origin) || !ipc::is_valid_utf8(owner)) return kExitRejected;
    if (!validate_worker_api_origin(origin)) return kExitRejected;
    if (!ipc::is_prefixed_hex_id(owner, "usr_")) return kExitRejected;
    filter = RosterFilter{origin, owner};
  }
  auto report = roster_report(args[0], filter);
  if (!report) return kExitFailure;
  if (report->size() > kRosterReportCap) return kExitFailure;
  return finish({kExitSuccess, std::move(report).value()});
}

int run_command(const std::vector<std::string>& args, const RunSeams& seams) {
  if (!input_is_private()) return kExitFailure;
  if (!ipc::is_valid_utf8(args[2]) || !ipc::is_valid_utf8(args[3])) return kExitRejected;
  auto ran = run_worker(args[0], args[2], args[3], seams);
  if (ran) return kExitSuccess;
  // The only text the worker ever writes to standard error: the stop line,
  // and before it, when the run refused invalid data, what it refused.
  const std::string lines =
      invalid_data_line(ran.error()) + "Worker stopped: " + ran.error().text + "\n";
  (void)ipc::write_all(ipc::kStandardError, lines);
  return kExitFailure;
}

int manage_command(const std::vector<std::string>& args, const EnrollmentChecks& checks) {
  if (!input_is_private() || !output_is_private()) return kExitFailure;
  const std::string& origin = args[2];
  const std::string& owner = args[3];
  if (!ipc::is_valid_utf8(origin) || !validate_worker_api_origin(origin) ||
      !ipc::is_valid_utf8(owner)) {
    return kExitRejected;
  }
  auto bytes = ipc::read_up_to(ipc::kStandardInput, kRequestReadCap);
  if (!bytes) return kExitFailure;
  if (bytes->size() > kRequestCap) return kExitRejected;
  auto request = ipc::parse_json_strict(*bytes);
  if (!request) return kExitRejected;
  auto action = read_manage_action(*request);
  if (!action) return kExitRejected;

  ManageResult<StateJson> result = fail(ManageFailure::unavailable());
  if (*action == "add" || *action == "access" || *action == "prepare") {
    result = enroll_managed_agent(args[0], origin, owner, *bytes, checks);
  } else if (*action == "pause" || *action == "resume") {
    auto root = open_state_dir_verified(args[0]);
    if (root) result = pause_resume_agent(*root, origin, owner, *bytes);
  } else {
    return kExitRejected;
  }
  if (!result) return finish(manage_failure_outcome(result.error()));
  return answer(*result, "");
}

int set_or_detach_command(const std::vector<std::string>& args) {
  if (!output_is_private()) return kExitFailure;
  const std::string& origin = args[2];
  const std::string& connection = args[3];
  auto root = open_state_dir_verified(args[0]);
  if (!root || !ipc::is_valid_utf8(origin) || !ipc::is_valid_utf8(connection)) {
    return kExitFailure;
  }
  if (args[1] == "detach") {
    return detach_agent(*root, origin, connection) ? kExitSuccess : kExitFailure;
  }
  if (!input_is_private()) return kExitFailure;
  auto bytes = ipc::read_up_to(ipc::kStandardInput, kRequestReadCap);
  if (!bytes) return kExitFailure;
  auto result = set_agent_settings(*root, origin, connection, *bytes);
  if (!result) return finish(set_failure_outcome(result.error()));
  return answer(*result, "\n");
}

}  // namespace

int worker_main(const std::vector<std::string>& args, const WorkerSeams& seams) {
  ipc::ignore_sigpipe();
  if (args.empty()) return kExitFailure;
  if (args.size() == 1) {
    if (args[0] != "--version") return kExitFailure;
    return finish({kExitSuccess, std::string("brackwen-worker ") + build::kVersion + "\n"});
  }
  const std::string& word = args[1];
  if (!ipc::is_valid_utf8(word)) return kExitFailure;
  if (args.size() == 2) return word == "roster" ? roster_command(args) : kExitFailure;
  if (args.size() != 4) {
    if (word != "roster") return kExitFailure;
    return output_is_private() ? kExitRejected : kExitFailure;
  }
  if (word == "roster") return roster_command(args);
  if (word == "run") return run_command(args, seams.run);
  if (word == "manage") return manage_command(args, seams.enrollment);
  if (word == "set" || word == "detach") return set_or_detach_command(args);
  return kExitFailure;
}

}  // namespace brackwen::worker
