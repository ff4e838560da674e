/*
 * Sends the runtime heartbeat and writes the view file that goes with it. When active,
 * publish_presence rechecks the entry, sends the heartbeat under a deadline, and after a
 * confirmation rechecks again before writing a view with a last-seen time. When closing, it writes
 * the view first and then sends an empty workspace list. A failed heartbeat changes what is
 * written but is not returned as an error, while failures of the entry or the write are.
 */
#include "worker/inbox/presence.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "local-ipc/identifiers.h"
#include "local-ipc/local_api.h"
#include "local-ipc/net/clock_timer.h"
#include "local-ipc/unicode_class.h"
#include "local-ipc/utf8.h"
#include "worker/registry/state_write.h"
#include "worker/types/inbox_records.h"
#include "worker/types/stored_view_writer.h"

namespace brackwen::worker::inbox {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::ordered_json;

constexpr auto kOperation = AgentApiOperation::Heartbeat;
constexpr std::size_t kMaxWorkspaceIdBytes = 64;
// Counted in decoded scalars, unlike the id limit, which counts bytes.
constexpr std::size_t kMaxWorkspaceNameChars = 80;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool valid_name(std::string_view name) {
  // Trimming must change nothing, so white space at either end is refused.
  if (name.empty() || ipc::trim_white_space(name).size() != name.size()) return false;
  // Refuses a drive prefix: both "C:" and "c:work" fail here.
  if (name.size() >= 2 &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')) &&
      name[1] == ':') {
    return false;
  }
  const auto scalars = ipc::decode_utf8(name);
  if (!scalars || scalars->size() > kMaxWorkspaceNameChars) return false;
  for (char32_t c : *scalars) {
    // Tested on scalars, so a C1 control such as U+009F, two bytes in UTF-8, is caught as one
    // character.
    if (c == '/' || c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

Json workspace_json(const HeartbeatWorkspace& workspace) {
  // The ordered JSON type keeps these keys in the order written.
  return Json{{"id", workspace.id},
              {"name", workspace.name},
              {"policy", "read_only"},
              {"active", workspace.active}};
}

ServeResult<void> write_view(RunHost& host, const std::string& name, const std::string& id,
                             std::optional<json::Timestamp> last_seen) {
  // Without last_seen the view reads "connecting", with it "ready".
  view::ViewWrite view{id, &host.entry().raw, host.checkout_path(), last_seen};
  auto bytes = view::write_stored_view(view);
  if (!bytes) {
    return fail(ServeError{invalid_data("view record: it does not serialise", "write_view")});
  }
  auto written = write_state_bytes(host.root().dir(), name, *bytes, std::nullopt, host.clock());
  if (!written) return fail(ServeError{written.error()});
  return {};
}

asio::awaitable<bool> heartbeat_within_deadline(RunHost& host, std::string device_id,
                                                std::vector<HeartbeatWorkspace> workspaces,
                                                bool active, AgentApiClient client) {
  auto beat = send_runtime_heartbeat(std::move(device_id), std::move(workspaces), active, true,
                                     std::move(client));
  auto expiry = net::sleep_until(host.clock(), host.clock().now_steady() + kHeartbeatDeadline);
  // The loser is cancelled. Running out of time and a failed reply both give false, so the caller
  // sees only confirmed or not.
  auto raced = co_await (std::move(beat) || std::move(expiry));
  co_return raced.index() == 0 && std::get<0>(raced).ok();
}

}  // namespace

bool is_valid_heartbeat_workspace(const HeartbeatWorkspace& workspace) {
  const std::string& id = workspace.id;
  // The first character is held to a stricter rule than the rest: "-scout" fails while "s-1"
  // passes.
  if (id.empty() || id.size() > kMaxWorkspaceIdBytes || !is_ascii_alnum(id[0])) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return valid_name(workspace.name);
}

std::string serialize_heartbeat_body(std::string_view device_id,
                                     const std::vector<HeartbeatWorkspace>& workspaces,
                                     bool active) {
  Json list = Json::array();
  for (const auto& workspace : workspaces) list.push_back(workspace_json(workspace));
  Json body = {{"device_id", device_id}, {"active", active}, {"workspaces", std::move(list)}};
  // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw instead.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

asio::awaitable<Result<void, RemoteError>> send_runtime_heartbeat(
    std::string device_id, std::vector<HeartbeatWorkspace> workspaces, bool active, bool features,
    AgentApiClient client) {
  constexpr RemoteError kInvalidInput{RemoteErrorKind::InvalidInput, 0};
  // All input is checked before a request is built, so invalid input never reaches the network.
  if (!ipc::is_prefixed_hex_id(device_id, ipc::kDevicePrefix) ||
      workspaces.size() > kMaxHeartbeatWorkspaces) {
    co_return fail(kInvalidInput);
  }
  // The views point into workspaces, which must not change while this set is in use.
  std::set<std::string_view> ids;
  for (const auto& workspace : workspaces) {
    // insert reports false for an id already seen, so a duplicate rejects the whole list.
    if (!is_valid_heartbeat_workspace(workspace) || !ids.insert(workspace.id).second) {
      co_return fail(kInvalidInput);
    }
  }
  auto request = build_agent_api_request(client, "PUT", "/v1/agent/runtime/heartbeat");
  request.json_body(serialize_heartbeat_body(device_id, workspaces, active));
  if (features) request.header(std::string(ipc::kRuntimeFeaturesHeader), "agent-dm");
  auto receipt = co_await fetch_json(std::move(request), kOperation, kHeartbeatReplyCap,
                                     wire::parse_heartbeat_receipt);
  if (!receipt) co_return fail(receipt.error());
  // A reply that parses still counts as a failure unless its status is exactly "recorded".
  if (receipt->status != "recorded") co_return fail(protocol_failure(kOperation));
  co_return Result<void, RemoteError>();
}

asio::awaitable<ServeResult<void>> publish_presence(RunHost& host, AgentApiClient client,
                                                    bool active) {
  const ManagedConfig& entry = host.entry().config;
  // Ends before anything is sent or written, since the view's file name is derived from the id.
  if (entry.id.empty()) co_return fail(ServeError::message(kIncompleteEnrollment));
  const std::string id = entry.id;
  auto name = agent_state_file_name(id, "view");
  if (!name) co_return fail(ServeError{name.error()});

  if (active) {
    auto same = host.recheck_entry();
    if (!same) co_return fail(at_step(same.error(), "publish_presence, before the heartbeat"));
  } else {
    // Written before the heartbeat is awaited, so the view stops saying "ready" even if the
    // service never answers.
    auto written = write_view(host, *name, id, std::nullopt);
    if (!written) co_return fail(written.error());
  }
  const std::string device_id = entry.device_id;
  // Stays true when there is no device, which is how such an entry gets its "ready" view.
  bool confirmed = true;
  if (!device_id.empty()) {
    std::vector<HeartbeatWorkspace> workspaces;
    // The id serves as the name too, so it has to pass both sets of rules. Closing leaves the list
    // empty.
    if (active) workspaces.push_back({id, id, true});
    confirmed =
        co_await heartbeat_within_deadline(host, device_id, std::move(workspaces), active, client);
  }
  if (!active) co_return ServeResult<void>();
  if (!confirmed) {
    // Replaces an earlier "ready" view, so a lost confirmation becomes visible.
    auto written = write_view(host, *name, id, std::nullopt);
    if (!written) co_return fail(written.error());
    co_return ServeResult<void>();
  }
  // The entry may have changed while the heartbeat was awaited; "ready" is written only if it
  // still checks out.
  auto same = host.recheck_entry();
  if (!same) co_return fail(at_step(same.error(), "publish_presence, after the heartbeat"));
  auto written =
      write_view(host, *name, id, json::Timestamp::from_sys_time(host.clock().now_utc()));
  if (!written) co_return fail(written.error());
  co_return ServeResult<void>();
}

}  // namespace brackwen::worker::inbox
