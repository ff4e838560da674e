/*
 * Enrolls an Agent on a Human's behalf: it has a worker prepare the state, obtains or proves a
 * credential, completes the remote connection with a subscription and a device, and has a worker
 * add the Agent. start_enrollment does the local checks and captures the session guard;
 * run_agent_enrollment then drives the steps in order, each reading and filling one shared Flow.
 * Blocking work hops to the pool, and the session is compared with the guard between steps. The
 * remote checks are repeated before the add, because the earlier answers may have gone stale. An
 * outcome that cannot be proven ends as the unconfirmed error.
 */
#include "runtime/agents/enrollment.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "local-ipc/credential_shape.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/json/timestamp.h"
#include "local-ipc/local_api.h"
#include "local-ipc/platform/real_path.h"
#include "local-ipc/run_blocking.h"
#include "local-ipc/try.h"
#include "local-ipc/utf8.h"
#include "local-ipc/worker_protocol.h"
#include "runtime/agents/agent_store.h"
#include "runtime/agents/enrollment_files.h"
#include "runtime/agents/grant_checks.h"
#include "runtime/agents/removed_connections.h"
#include "runtime/agents/worker_runner.h"
#include "runtime/projection/store.h"
#include "runtime/records/access.h"

namespace brackwen::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using projection::ProjectionStore;

namespace {

// ASCII white space only; other Unicode spaces stay in names and descriptions.
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

AgentsError unconfirmed() { return management_unconfirmed(); }
AgentsError rejected(AgentsErrorCode code) { return AgentsError(code); }

// Strips white space at both ends: for "  ab " first is 2 and last is 3, so substr(2, 2) gives
// "ab". Empty text, or text of white space alone, gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return std::string(text.substr(first, last - first + 1));
}

// 409 "agent_credential_unavailable", naming the connection when it is one.
AgentsError credential_unavailable_error(const std::string& connection_id) {
  std::optional<std::string> named;
  if (ipc::is_prefixed_hex_id(connection_id, "agtc_")) named = connection_id;
  return AgentsError(AgentsErrorCode::kAgentCredentialUnavailable, std::move(named));
}

json::Timestamp now_of(const Clock& clock) {
  return json::Timestamp::from_sys_time(clock.now_utc());
}

json::Timestamp timestamp_of(SessionExpiry expiry) {
  return json::Timestamp::from_sys_time(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(expiry));
}

// This computer's identity as the configuration directory holds it.
struct LocalDevice {
  fs::path config_dir;  // resolved
  std::string device_id;
};

// The credential file's checked place and its token, when there is one.
struct StoredCredential {
  fs::path path;
  std::optional<std::string> token;
};

// One flow's running values, as the steps build them.
struct Flow {
  // Shared ownership keeps the state alive while the flow is suspended.
  std::shared_ptr<AgentsState> agents;
  projection::StoreGateway store;
  RemoteContext context;
  EnrollmentStart start;
  // Fetched at the start and compared with a fresh answer before the add.
  std::string owner;
  // The store's own directory, which the state_dir in the worker's answer must match.
  fs::path state_dir;
  records::Prepared prepared;
  std::string device_id;

  // Both accessors hand out the flow's own request, so a later manage call sends what the earlier
  // steps filled in.
  records::EnrollmentRequest& request() { return start.request; }
  records::EnrollmentOptions& options() { return start.request.options; }
  const Clock& clock() const { return agents->clock(); }
  asio::thread_pool& blocking() const { return agents->blocking(); }
  asio::awaitable<Result<SessionExpiry, AgentsError>> session_unchanged() const {
    return check_session_unchanged(agents->blocking(), start.guard, agents->clock());
  }
};

// Writes the flow's current request for one action, runs it in a worker and returns the answer. A
// request that cannot be written is unconfirmed, while a worker's error is passed on unchanged.
// publish_before is absent for the prepare action and carries the publish deadline for the add.
asio::awaitable<Result<Json, AgentsError>> manage(Flow& flow, std::string_view action,
                                                  std::optional<json::Timestamp> publish_before) {
  auto body = records::write_manage_request(flow.request(), action, publish_before);
  if (!body.ok()) co_return fail(unconfirmed());
  auto answer =
      co_await run_worker_manage(flow.agents->blocking(), flow.agents->launcher(),
                                 flow.context.principal.origin, flow.owner, std::move(*body));
  if (!answer.ok()) co_return fail(std::move(answer).error());
  co_return Json(answer->get());
}

// Hands both the in-memory removals and the database to is_connection_removed, so the question is
// not settled by the store alone.
asio::awaitable<Result<bool, AgentsError>> connection_removed(Flow& flow, const std::string& id) {
  auto asking = flow.store.run([&](ProjectionStore& db) {
    return is_connection_removed(flow.agents->removed(), db, flow.context.principal.origin, id);
  });
  auto removed = co_await std::move(asking);
  co_return removed;
}

// The stored credential proves its connection by asking as the Agent.
asio::awaitable<Result<std::string, AgentsError>> probe_agent_credential(
    Flow& flow, std::string token, std::string known_connection) {
  net::HttpRequest request;
  request.url = flow.context.principal.origin + "/v1/agent/status";
  request.headers = {{"authorization", "Bearer " + token},
                     {std::string(ipc::kExpectActorHeader), "agent"},
                     {"accept", "application/json"}};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteDeadline);
  request.max_response_body = kReplyBodyLimit;
  auto reply = co_await send_remote(flow.context, std::move(request));
  if (!reply.ok()) co_return fail(std::move(reply).error());
  // A 401 does not say why the token failed. With a known connection its grant is looked up: an
  // unusable grant gives its own error, and one that still looks usable gives the credential error
  // naming the connection. A missing grant, or no known connection, gives that error without a
  // name.
  if (reply->status == 401) {
    if (known_connection.empty()) co_return fail(credential_unavailable_error(""));
    auto grant = co_await find_connection_grant(flow.context, known_connection);
    if (!grant.ok()) co_return fail(std::move(grant).error());
    if (!*grant) co_return fail(credential_unavailable_error(""));
    if (auto usable = check_grant_for_agent(**grant, now_of(flow.clock())); !usable.ok()) {
      co_return fail(std::move(usable).error());
    }
    co_return fail(credential_unavailable_error(known_connection));
  }
  // Comes after the 401 case, which is therefore judged without asking which actor the reply
  // names.
  if (auto checked = check_reply_actor(*reply, "agent"); !checked.ok()) {
    co_return fail(std::move(checked).error());
  }
  if (reply->status == 403) co_return fail(AgentsError(AgentsErrorCode::kAgentAuthorizationDenied));
  auto identity = read_identity_reply(*reply);
  if (!identity.ok()) co_return fail(std::move(identity).error());
  const records::IdentityActor& actor = identity->actor;
  // A working token is not enough: it must belong to an Agent connection of the requested topic,
  // or the flow would go on with somebody else's grant.
  if (actor.type != "agent" || actor.topic_id != flow.options().topic_id ||
      !ipc::is_prefixed_hex_id(actor.id, "agtc_")) {
    co_return fail(AgentsError(AgentsErrorCode::kAgentGrantMismatch));
  }
  co_return actor.id;
}

// Writes the credential of a 201 at once, before any check of the reply can
// fail: the service issues it once, and a retry must find it to converge.
// It runs on the pool (see create_agent_connection), where neither the
// flow's deadline nor a dropped request cuts it short.
Result<void, AgentsError> keep_issued_credential(PrivateTempFile& temp, const fs::path& target,
                                                 const std::string& token,
                                                 const std::string& connection_id) {
  // The content is made durable before the file takes its place at the target, so a failed write
  // leaves the target path untouched. Either failure names the connection, which by now exists at
  // the service.
  if (!temp.write_durably(token + "\n").ok() || !persist_private_file(temp, target).ok()) {
    return fail(credential_unavailable_error(connection_id));
  }
  return {};
}

// Creates the connection and returns its identifier. The private temp file is made before the
// POST, so a directory that cannot be written fails before the service issues a credential that
// could not be kept. Only a 201 whose token was persisted leads to success; a 200 ends in an error
// even when it is well formed.
asio::awaitable<Result<std::string, AgentsError>> create_agent_connection(
    Flow& flow, std::string launch_key, fs::path credential_path) {
  // A bare file name such as "a.token" has an empty parent, which leaves no directory to put the
  // temp file in.
  if (credential_path.parent_path().empty()) co_return fail(credential_unavailable_error(""));
  auto preparing =
      ipc::run_blocking(flow.blocking(), [&]() -> Result<PrivateTempFile, AgentsError> {
        const Clock& clock = flow.clock();
        if (auto same = check_session_unchanged(flow.start.guard, clock); !same.ok()) {
          return fail(std::move(same).error());
        }
        auto made = create_private_temp_file(credential_path.parent_path());
        if (!made.ok()) return fail(credential_unavailable_error(""));
        // Asked again because the session may have changed while the file was being made; nothing
        // has been sent to the service yet.
        if (auto same = check_session_unchanged(flow.start.guard, clock); !same.ok()) {
          return fail(std::move(same).error());
        }
        return std::move(*made);
      });
  auto temp = co_await std::move(preparing);
  if (!temp.ok()) co_return fail(std::move(temp).error());

  nlohmann::json body;  // keys in sorted order
  body["description"] = flow.options().description;
  body["name"] = flow.options().name;
  body["scopes"] = nlohmann::json::array();
  for (std::string_view scope : kEnrollmentScopes) body["scopes"].push_back(scope);
  body["topic_id"] = flow.options().topic_id;
  net::HttpRequest request = human_request(flow.context, "POST", "/v1/agent/connections");
  request.headers.emplace_back("content-type", "application/json");
  // The key is derived from origin, owner, device, topic, repo and id, but not from name or
  // description. A retry after a change to either of those sends a different body under the same
  // key, which the service can answer with "idempotency_conflict".
  request.headers.emplace_back("idempotency-key", launch_key);
  request.body = body.dump();
  request.max_response_body = kCreationReplyLimit;
  auto reply = co_await send_remote(flow.context, std::move(request));
  if (!reply.ok()) co_return fail(std::move(reply).error());
  if (auto checked = check_reply_actor(*reply, "human"); !checked.ok()) {
    co_return fail(std::move(checked).error());
  }
  // Parsed before the status is judged, because a token in the body has to be written first. A
  // parse failure is reported only after the error statuses below have had their turn.
  auto created = records::read_created_grant(reply->body);
  bool persisted = false;
  // Without a token of the right shape nothing is written and persisted stays false, which turns a
  // 201 into an unconfirmed outcome further down.
  if (reply->status == 201 && created.ok() && created->token &&
      ipc::is_agent_credential_token(*created->token)) {
    // Not even a cancellation that came with the reply may stop the write:
    // the co_await of the hop is kept from throwing, and the hop itself runs
    // to its end once started.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto keeping = ipc::run_blocking(flow.blocking(), [&] {
      return keep_issued_credential(*temp, credential_path, *created->token,
                                    created->grant.grant.id);
    });
    auto kept = co_await std::move(keeping);
    // Restores the setting saved above, so that later waits react to cancellation as they did
    // before the write.
    co_await asio::this_coro::throw_if_cancelled(throwing);
    if (!kept.ok()) co_return fail(std::move(kept).error());
    persisted = true;
  }

  // The remote service's code enters here: three are known, any other
  // conflict is a creation conflict.
  const auto code = single_header(reply->headers, ipc::kErrorCodeHeader);
  if (reply->status == 409) {
    if (code == "agent_connection_limit") {
      co_return fail(AgentsError(AgentsErrorCode::kAgentConnectionLimit));
    }
    if (code == "idempotency_conflict") {
      co_return fail(AgentsError(AgentsErrorCode::kIdempotencyConflict));
    }
    if (code == "topic_not_open") {
      co_return fail(AgentsError(AgentsErrorCode::kTopicNotOpenForAgent));
    }
    co_return fail(AgentsError(AgentsErrorCode::kAgentCreationConflict));
  }
  if (reply->status != 200 && reply->status != 201) co_return fail(unconfirmed());
  // A success status that also carries an error code contradicts itself, so it is not taken as
  // success.
  if (reply->headers.end() !=
      std::find_if(reply->headers.begin(), reply->headers.end(),
                   [](const auto& header) { return header.first == ipc::kErrorCodeHeader; })) {
    co_return fail(unconfirmed());
  }
  if (!created.ok()) co_return fail(unconfirmed());
  const records::EnrollmentGrant& grant = created->grant;
  // Holds for 200 and 201 alike: the grant must describe what was asked for, or it is unclear
  // which connection the reply is about.
  if (!ipc::is_prefixed_hex_id(grant.grant.id, "agtc_") ||
      !grant_matches_request(grant, flow.options())) {
    co_return fail(unconfirmed());
  }
  if (reply->status == 201) {
    if (!persisted) co_return fail(unconfirmed());
    // The checks of a grant created now; a failure is unconfirmed, since the
    // service did create something.
    if (!check_grant_for_enrollment(grant.grant, flow.options(), false, now_of(flow.clock()))
             .ok() ||
        grant.grant.device) {
      // A device on the new grant counts as a failure too, since binding happens only later, in
      // bind_runtime_device.
      co_return fail(unconfirmed());
    }
    BRACKWEN_CO_TRY(co_await flow.session_unchanged());
    co_return grant.grant.id;
  }
  // 200: a creation this key already made, answered without the credential.
  if (created->token || !grant.grant.expires_at ||
      (grant.grant.revoked_at && !json::parse_rfc3339(*grant.grant.revoked_at))) {
    // An earlier creation has to come back without a token, with an expiry, and with a revocation
    // time that parses if there is one. Anything else is not recognised as such an answer.
    co_return fail(unconfirmed());
  }
  // Even a proper replay fails: this function is called only when no token was found in the file,
  // and the service does not send it again. The error names the connection whose credential is
  // gone.
  co_return fail(credential_unavailable_error(grant.grant.id));
}

// Fetches the connection afresh, asks whether it was removed here, then applies
// check_enrollment_grant_against. It runs twice in a flow: first with no device required, since
// binding comes later, then with one required. The grant is returned so that the caller works from
// the very state that was checked.
asio::awaitable<Result<records::EnrollmentGrant, AgentsError>> check_enrollment_conflicts(
    Flow& flow, bool device_required, bool already_enrolled) {
  auto found = co_await find_enrollment_connection(flow.context, flow.options().connection_id);
  if (!found.ok()) co_return fail(std::move(found).error());
  auto removed = co_await connection_removed(flow, found->grant.id);
  if (!removed.ok()) co_return fail(std::move(removed).error());
  auto checked = check_enrollment_grant_against(*found, flow.options(), device_required,
                                                already_enrolled, *removed, now_of(flow.clock()));
  if (!checked.ok()) co_return fail(std::move(checked).error());
  co_return std::move(*found);
}

// Subscribes the connection to topic and direct messages. If the service says that a subscription
// exists, the connection is read again and accepted only when that subscription matches, so a
// retry after a lost reply still converges.
asio::awaitable<Result<void, AgentsError>> ensure_inbox_subscription(Flow& flow) {
  BRACKWEN_CO_TRY(co_await flow.session_unchanged());
  const std::string& id = flow.options().connection_id;
  net::HttpRequest request =
      human_request(flow.context, "POST", "/v1/agent/connections/" + id + "/subscription");
  request.headers.emplace_back("content-type", "application/json");
  nlohmann::json body;
  // A list of two plain strings becomes a JSON array; only a list made up of key and value pairs
  // would become an object.
  body["types"] = {kTopicMessageCreated, kDmMessageCreated};
  request.body = body.dump();
  auto reply = co_await send_remote(flow.context, std::move(request));
  if (!reply.ok()) co_return fail(std::move(reply).error());
  if (auto checked = check_reply_actor(*reply, "human"); !checked.ok()) {
    co_return fail(std::move(checked).error());
  }
  const bool has_code = std::any_of(reply->headers.begin(), reply->headers.end(),
                                    [](const auto& h) { return h.first == ipc::kErrorCodeHeader; });
  // A 204 with an error code does not count as success and falls through to the unconfirmed error,
  // as does a 409 with any code other than the one below.
  if (reply->status == 204 && !has_code) co_return Result<void, AgentsError>{};
  if (reply->status == 409 &&
      single_header(reply->headers, ipc::kErrorCodeHeader) == "subscription_exists") {
    auto found = co_await find_enrollment_connection(flow.context, id);
    if (!found.ok()) co_return fail(std::move(found).error());
    if (!subscription_matches_agent_events(found->subscription)) {
      co_return fail(AgentsError(AgentsErrorCode::kSubscriptionConflict));
    }
    co_return Result<void, AgentsError>{};
  }
  co_return fail(unconfirmed());
}

// Binds the connection to this computer's device. A 409 is reported as a device conflict, and a
// 200 counts only when the device in the reply is the one that was sent.
asio::awaitable<Result<void, AgentsError>> bind_runtime_device(Flow& flow) {
  BRACKWEN_CO_TRY(co_await flow.session_unchanged());
  net::HttpRequest request = human_request(
      flow.context, "PUT", "/v1/agent/connections/" + flow.options().connection_id + "/device");
  request.headers.emplace_back("content-type", "application/json");
  nlohmann::json body;
  body["device_id"] = flow.device_id;
  body["device_name"] = local_device_name(flow.context.principal.token);
  request.body = body.dump();
  auto reply = co_await send_remote(flow.context, std::move(request));
  if (!reply.ok()) co_return fail(std::move(reply).error());
  if (auto checked = check_reply_actor(*reply, "human"); !checked.ok()) {
    co_return fail(std::move(checked).error());
  }
  if (reply->status == 409) co_return fail(AgentsError(AgentsErrorCode::kRuntimeDeviceConflict));
  if (reply->status != 200) co_return fail(unconfirmed());
  auto device = records::read_grant_device(reply->body);
  if (!device.ok() || device->id != flow.device_id) co_return fail(unconfirmed());
  co_return Result<void, AgentsError>{};
}

asio::awaitable<Result<void, AgentsError>> check_agent_mentionable(Flow& flow) {
  // Both identifiers go into the URL unescaped. start_enrollment checks the shape of the topic's,
  // and the steps that yield connection_id check that one, so neither can hold a character that
  // would alter the path or query.
  auto reply = co_await list_agent_connections_page(
      flow.context, "GET",
      "/v1/topics/" + flow.options().topic_id + "/mentions?q=" + flow.options().connection_id);
  if (!reply.ok()) co_return fail(std::move(reply).error());
  if (reply->status != 200) co_return fail(unconfirmed());
  auto included = mentions_include_agent(reply->body, flow.options().connection_id);
  if (!included.ok()) co_return fail(std::move(included).error());
  if (!*included) co_return fail(AgentsError(AgentsErrorCode::kAgentNotMentionable));
  co_return Result<void, AgentsError>{};
}

// The worker's "prepare" answer against the request and this Daemon.
Result<void, AgentsError> check_prepared(const Flow& flow) {
  const records::Prepared& p = flow.prepared;
  const records::EnrollmentOptions& options = flow.start.request.options;
  // The worker must answer for the same Agent and state directory and must give a baseline. An
  // empty connection_id is allowed, except when an enrollment is pending, because a pending one
  // has to name the connection it was started for.
  if (p.id != options.id || paths_differ(p.state_dir, flow.state_dir) || p.baseline.empty() ||
      (!p.connection_id.empty() && !ipc::is_prefixed_hex_id(p.connection_id, "agtc_")) ||
      (p.enrollment_pending && p.connection_id.empty())) {
    return fail(unconfirmed());
  }
  // Reported as an invalid workspace rather than as unconfirmed, since the worker ended up at
  // another path than the one requested.
  if (paths_differ(p.repo, options.repo)) {
    return fail(rejected(AgentsErrorCode::kAgentWorkspaceInvalid));
  }
  // An Agent already tied to one connection cannot adopt another. This is settled before the
  // device identifier is loaded or a credential file is read.
  if (!flow.start.adopted_connection.empty() && !p.connection_id.empty() &&
      p.connection_id != flow.start.adopted_connection) {
    return fail(AgentsError(AgentsErrorCode::kAgentGrantMismatch));
  }
  return {};
}

// With state directory /s and id "a1" this is /s/worktree-a1. check_added expects the worker to
// report the same place, and the reply hands it to the caller.
fs::path workspace_of(const Flow& flow) {
  return flow.prepared.state_dir / ("worktree-" + flow.start.request.options.id);
}

// Accepts the answer to the add only if it repeats the identifier, baseline, harness, access mode
// and workspace; otherwise it is unclear what was added.
Result<void, AgentsError> check_added(const Flow& flow, const Json& answer) {
  if (!answer.is_object()) return fail(unconfirmed());
  const auto text_is = [&](const char* key, const std::string& expected) {
    // The type is tested before get, which would throw on a value that is not a string. A missing
    // key counts as a mismatch.
    const auto it = answer.find(key);
    return it != answer.end() && it->is_string() && it->get<std::string>() == expected;
  };
  const records::EnrollmentOptions& options = flow.start.request.options;
  const auto workspace = answer.find("workspace");
  if (!text_is("id", options.id) || !text_is("baseline", options.baseline) ||
      !text_is("harness", options.harness) || !text_is("workspaceAccess", flow.start.access_mode) ||
      workspace == answer.end() || !workspace->is_string() ||
      paths_differ(fs::path(workspace->get<std::string>()), workspace_of(flow))) {
    return fail(unconfirmed());
  }
  return {};
}

// "registered" and "subscribed" are constants because the flow gets here only after the add was
// checked and a subscription was found. "agent_dm" is read from the grant instead, since a
// subscription that existed before this flow was not made by it. Json is the ordered type, so the
// keys stay in the order they are set.
Json enrollment_reply(const Flow& flow, const records::EnrollmentGrant& enrolled) {
  const records::EnrollmentOptions& options = flow.start.request.options;
  Json reply = Json::object();
  reply["agent_dm"] =
      enrolled.subscription && types_include_dm_events(enrolled.subscription->types);
  reply["baseline"] = options.baseline;
  reply["connection_id"] = options.connection_id;
  reply["device_id"] = flow.device_id;
  reply["harness"] = options.harness;
  reply["id"] = options.id;
  reply["registered"] = true;
  reply["subscribed"] = true;
  reply["topic_id"] = options.topic_id;
  reply["workspace"] = workspace_of(flow).string();
  reply["workspace_access"] = flow.start.access_mode;
  return reply;
}

}  // namespace

// Judges a grant from its arguments alone, without asking the store or the service. The first
// check that fails decides the error, so the order matters when several things are wrong: a
// foreign device is reported before a name mismatch, for example.
Result<void, AgentsError> check_enrollment_grant_against(const records::EnrollmentGrant& grant,
                                                         const records::EnrollmentOptions& options,
                                                         bool device_required,
                                                         bool already_enrolled, bool removed,
                                                         json::Timestamp now) {
  // A device that is already bound must be this one. A grant without a device passes here, and
  // device_required is handed to the next check.
  if (grant.grant.device && grant.grant.device->id != options.device_id) {
    return fail(AgentsError(AgentsErrorCode::kRuntimeDeviceConflict));
  }
  if (auto usable = check_grant_for_enrollment(grant.grant, options, device_required, now);
      !usable.ok()) {
    return usable;
  }
  if (removed) return fail(AgentsError(AgentsErrorCode::kAgentGrantMismatch));
  if (grant.name != options.name) return fail(AgentsError(AgentsErrorCode::kAgentNameMismatch));
  if (grant.description != options.description) {
    return fail(AgentsError(AgentsErrorCode::kAgentDescriptionMismatch));
  }
  // An online runtime blocks a first enrollment. For an Agent that is already enrolled it may be
  // the Agent's own worker, so it is let through.
  if (!already_enrolled && grant.runtime && grant.runtime->status == "online") {
    return fail(AgentsError(AgentsErrorCode::kRuntimeAlreadyOnline));
  }
  // A missing subscription passes, because the first round of checks comes before one is made;
  // run_agent_enrollment rules it out after the second round.
  if (grant.subscription && !subscription_covers_agent_events(*grant.subscription)) {
    return fail(AgentsError(AgentsErrorCode::kSubscriptionConflict));
  }
  return {};
}

// Validates and normalizes the request before anything is sent. On success the request is moved
// into the result together with the adoption values, the access mode and the session guard.
Result<EnrollmentStart, AgentsError> start_enrollment(records::EnrollmentRequest request,
                                                      const auth::Principal& principal,
                                                      const std::optional<fs::path>& config_dir,
                                                      const Clock& clock) {
  records::EnrollmentOptions& options = request.options;
  // Refused from a caller; run_agent_enrollment turns reuse on by itself.
  if (request.reuse || !request.mode.empty() || !request.initial_files.empty()) {
    return fail(rejected(AgentsErrorCode::kAgentManagementRejected));
  }
  if (!ipc::is_prefixed_hex_id(options.topic_id, "topic_")) {
    return fail(rejected(AgentsErrorCode::kInvalidTopicId));
  }
  // Adoption takes a connection and its credential file together or neither: one without the other
  // is refused. A device identifier is refused as well, because the flow fills in the one of this
  // computer.
  if (!options.device_id.empty() ||
      options.connection_id.empty() != options.credential_file.empty() ||
      (!options.connection_id.empty() &&
       !ipc::is_prefixed_hex_id(options.connection_id, "agtc_"))) {
    return fail(rejected(AgentsErrorCode::kInvalidAgentAdoption));
  }
  // Only absolute paths pass: "/src/app" does, "src/app" and an empty path do not.
  if (options.repo.empty() || options.repo.front() != '/') {
    return fail(rejected(AgentsErrorCode::kAgentWorkspaceInvalid));
  }
  options.name = trimmed(options.name);
  // A name of white space alone is empty after trimming and becomes the id. The token check comes
  // afterwards, so it covers a name taken from the id too.
  if (options.name.empty()) options.name = options.id;
  options.description = trimmed(options.description);
  // Name and description are sent to the service as part of the connection, so neither may contain
  // the principal's token.
  if (options.name.find(principal.token) != std::string::npos) {
    return fail(rejected(AgentsErrorCode::kInvalidAgentName));
  }
  if (options.description.find(principal.token) != std::string::npos) {
    return fail(rejected(AgentsErrorCode::kInvalidAgentDescription));
  }
  // Must be filled in before the access lookup, which depends on the harness.
  if (options.harness.empty()) options.harness = "jcode";
  auto access =
      workspace_access_for_harness(options.harness, options.workspace_read, options.workspace_full);
  if (!access.ok()) return fail(std::move(access).error());

  EnrollmentStart start;
  // Both values are taken out of the options, so the prepare request goes out without them. The
  // flow puts back the checked file path and the proven connection identifier before the add.
  start.adopted_connection = std::exchange(options.connection_id, std::string());
  start.supplied_credential = std::exchange(options.credential_file, std::string());
  start.access_mode = std::move(*access);
  // Without a configuration directory there is no saved session to guard, which is treated like a
  // changed one.
  if (!config_dir) return fail(AgentsError(AgentsErrorCode::kSessionChanged));
  auto guard = capture_session_guard(*config_dir, principal, clock);
  if (!guard.ok()) return fail(std::move(guard).error());
  start.guard = std::move(*guard);
  // Must stay last: options refers into request and may not be used once request has been moved.
  start.request = std::move(request);
  return start;
}

// Drives one enrollment to its end. Nothing is rolled back on failure; instead, a retry with the
// same inputs derives the same launch key, finds the token file kept earlier and probes that
// connection rather than creating a second one.
asio::awaitable<Result<Json, AgentsError>> run_agent_enrollment(std::shared_ptr<AgentsState> agents,
                                                                projection::StoreGateway store,
                                                                RemoteContext context,
                                                                EnrollmentStart start) {
  Flow flow{
      std::move(agents), std::move(store), std::move(context), std::move(start), {}, {}, {}, {}};
  const std::string origin = flow.context.principal.origin;

  // The saved session cannot change while the flow holds its lock.
  auto session_lock =
      co_await lock_unchanged_session(flow.blocking(), flow.start.guard, flow.clock());
  if (!session_lock.ok()) co_return fail(std::move(session_lock).error());

  auto owner = co_await fetch_agent_status(flow.context);
  if (!owner.ok()) co_return fail(std::move(owner).error());
  flow.owner = std::move(*owner);
  auto topic = co_await check_enrollment_topic(flow.context, flow.options().topic_id);
  if (!topic.ok()) co_return fail(std::move(topic).error());
  // Both flags hold for the prepare and the add, as manage writes the same request object each
  // time.
  flow.request().initialize_repo = false;
  flow.request().reuse = true;
  BRACKWEN_CO_TRY(co_await flow.session_unchanged());

  auto prepared_answer =
      co_await manage(flow, ipc::manage_action_name(ipc::ManageAction::kPrepare), std::nullopt);
  if (!prepared_answer.ok()) co_return fail(std::move(prepared_answer).error());
  auto prepared = records::prepared_from_json_value(*prepared_answer);
  if (!prepared.ok()) co_return fail(unconfirmed());
  flow.prepared = std::move(*prepared);
  // Needed before check_prepared, which compares this directory with the one the worker reported.
  auto finding_dir = flow.store.run([](ProjectionStore& db) { return store_state_dir(db); });
  auto state_dir = co_await std::move(finding_dir);
  if (!state_dir.ok()) co_return fail(std::move(state_dir).error());
  flow.state_dir = std::move(*state_dir);
  if (auto checked = check_prepared(flow); !checked.ok())
    co_return fail(std::move(checked).error());
  BRACKWEN_CO_TRY(co_await flow.session_unchanged());

  // Device, key and credential.
  auto loading = ipc::run_blocking(flow.blocking(), [&]() -> Result<LocalDevice, AgentsError> {
    // Links are resolved first, so the device identifier and the default token path are both based
    // on the resolved directory.
    const auto real_config = ipc::real_path(flow.start.guard.config_dir);
    if (!real_config) return fail(AgentsError(AgentsErrorCode::kDeviceIdStorageError));
    fs::path real_dir(*real_config);
    auto device = load_or_create_device_id(real_dir, origin);
    if (!device.ok()) return fail(std::move(device).error());
    return LocalDevice{std::move(real_dir), std::move(*device)};
  });
  auto local = co_await std::move(loading);
  if (!local.ok()) co_return fail(std::move(local).error());
  const fs::path& config_dir = local->config_dir;
  flow.device_id = local->device_id;
  flow.options().device_id = local->device_id;
  // An Agent that already has a connection must have been prepared for this device. Without a
  // connection, the device_id in the answer is not looked at.
  if (!flow.prepared.connection_id.empty() && flow.prepared.device_id != flow.device_id) {
    co_return fail(AgentsError(AgentsErrorCode::kRuntimeDeviceConflict));
  }
  // Pins the baseline found by the prepare step; the add sends it and check_added expects it back.
  flow.options().baseline = flow.prepared.baseline;
  // One key with two uses: it is the idempotency key of the creation and, unless a connection is
  // adopted, the name of the token file. That pairing lets a retry find the credential of the
  // creation it repeats.
  const std::string launch_key =
      launch_idempotency_key(origin, flow.owner, flow.device_id, flow.options().topic_id,
                             flow.options().repo, flow.options().id);
  const bool adopting = !flow.start.adopted_connection.empty();
  const fs::path credential =
      adopting ? fs::path(flow.start.supplied_credential) : config_dir / (launch_key + ".token");
  auto reading = ipc::run_blocking(flow.blocking(), [&]() -> Result<StoredCredential, AgentsError> {
    // The place is checked against the repo and the state directory before the file is read, and
    // the later steps use the path that this check returned.
    auto located =
        check_credential_file_location(credential, flow.prepared.repo, flow.prepared.state_dir);
    if (!located.ok()) return fail(std::move(located).error());
    // The path travels as text in the request to the worker, so one that is not UTF-8 is refused
    // before the file is read.
    if (!ipc::is_valid_utf8(located->native())) return fail(credential_unavailable_error(""));
    auto token = read_agent_credential_file(*located);
    if (!token.ok()) return fail(std::move(token).error());
    return StoredCredential{std::move(*located), std::move(*token)};
  });
  auto stored = co_await std::move(reading);
  if (!stored.ok()) co_return fail(std::move(stored).error());
  const fs::path& located = stored->path;
  flow.options().credential_file = located.string();

  const std::string known = adopting ? flow.start.adopted_connection : flow.prepared.connection_id;
  std::string connection_id;
  // A stored token is probed for its connection. No token but a known connection is an error,
  // since a new credential cannot be had for it. Neither one means a first enrollment, so a
  // connection is created. An adoption always has a known connection and thus never creates one.
  if (stored->token) {
    auto probed = co_await probe_agent_credential(flow, *stored->token, known);
    if (!probed.ok()) co_return fail(std::move(probed).error());
    connection_id = std::move(*probed);
  } else if (!known.empty()) {
    co_return fail(credential_unavailable_error(known));
  } else {
    auto created = co_await create_agent_connection(flow, launch_key, located);
    if (!created.ok()) co_return fail(std::move(created).error());
    connection_id = std::move(*created);
  }
  flow.options().connection_id = connection_id;
  // The probe reports whichever connection the token belongs to, so a file holding the token of
  // another connection is caught here, for an adopted connection as well as for a prepared one.
  if ((adopting && connection_id != flow.start.adopted_connection) ||
      (!flow.prepared.connection_id.empty() && connection_id != flow.prepared.connection_id)) {
    co_return fail(AgentsError(AgentsErrorCode::kAgentGrantMismatch));
  }

  // Remote registration.
  const bool already_enrolled =
      !flow.prepared.connection_id.empty() && !flow.prepared.enrollment_pending;
  // A pending enrollment does not count as enrolled, so an online runtime still blocks it. No
  // device is required yet, because the binding follows below.
  auto grant = co_await check_enrollment_conflicts(flow, false, already_enrolled);
  if (!grant.ok()) co_return fail(std::move(grant).error());
  // Subscription and device are added only where they are missing, so a retry after a partial run
  // does not repeat what is already in place.
  if (!grant->subscription) {
    auto subscribed = co_await ensure_inbox_subscription(flow);
    if (!subscribed.ok()) co_return fail(std::move(subscribed).error());
  }
  if (!grant->grant.device) {
    auto bound = co_await bind_runtime_device(flow);
    if (!bound.ok()) co_return fail(std::move(bound).error());
  }
  auto mentionable = co_await check_agent_mentionable(flow);
  if (!mentionable.ok()) co_return fail(std::move(mentionable).error());

  // Second checks.
  auto again = co_await fetch_agent_status(flow.context);
  if (!again.ok()) co_return fail(std::move(again).error());
  // Another owner than at the start means that the account behind the session changed, while the
  // launch key and the prepare request were made for the first one.
  if (*again != flow.owner) co_return fail(AgentsError(AgentsErrorCode::kSessionChanged));
  auto topic_again = co_await check_enrollment_topic(flow.context, flow.options().topic_id);
  if (!topic_again.ok()) co_return fail(std::move(topic_again).error());
  // A device is required now. The deadline and the reply are built from this second reading, not
  // from the first grant.
  auto enrolled = co_await check_enrollment_conflicts(flow, true, already_enrolled);
  if (!enrolled.ok()) co_return fail(std::move(enrolled).error());
  // The check above lets a missing subscription pass, so it has to be ruled out separately.
  if (!enrolled->subscription) co_return fail(AgentsError(AgentsErrorCode::kSubscriptionConflict));
  auto expiry = co_await flow.session_unchanged();
  if (!expiry.ok()) co_return fail(std::move(expiry).error());
  auto deadline = publish_deadline(enrolled->grant, timestamp_of(*expiry), now_of(flow.clock()));
  if (!deadline.ok()) co_return fail(std::move(deadline).error());

  // Adding the Agent.
  auto added = co_await manage(flow, ipc::manage_action_name(ipc::ManageAction::kAdd), *deadline);
  if (!added.ok()) co_return fail(std::move(added).error());
  if (auto checked = check_added(flow, *added); !checked.ok()) {
    co_return fail(std::move(checked).error());
  }
  // The connection may have been removed while the worker was adding the Agent. The enrollment
  // then fails, even though the worker's answer was good.
  auto removed = co_await connection_removed(flow, connection_id);
  if (!removed.ok()) co_return fail(std::move(removed).error());
  if (*removed) co_return fail(AgentsError(AgentsErrorCode::kAgentGrantMismatch));
  // Computed again with the current time only to see whether it fails; the worker was given the
  // earlier deadline, and this value is not used.
  auto still = publish_deadline(enrolled->grant, timestamp_of(*expiry), now_of(flow.clock()));
  if (!still.ok()) co_return fail(std::move(still).error());
  co_return enrollment_reply(flow, *enrolled);
}

}  // namespace brackwen::agents
