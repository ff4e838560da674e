/*
 * Questions the remote service on behalf of the Human and turns its replies into an owner id, a
 * topic check or a connection's grant. Requests pass through list_agent_connections_page, which
 * builds and sends them and checks which actor the reply names before its content is used. The
 * functions above it judge status and body, and confirm_connection_revoked combines them. A reply
 * that does not fit becomes the single "unconfirmed" error, while recognised refusals keep errors
 * of their own.
 */
#include "runtime/agents/remote_human.h"

#include <set>
#include <utility>

#include "local-ipc/identifiers.h"
#include "local-ipc/json/timestamp.h"
#include "local-ipc/local_api.h"
#include "local-ipc/net/header_text.h"
#include "runtime/agents/agent_store.h"
#include "runtime/projection/remote_fetch.h"

namespace brackwen::agents {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConnectionsPath = "/v1/agent/connections";

AgentsError unconfirmed() { return management_unconfirmed(); }

// A reply without a single usable header of this name compares unequal to any code, so it counts
// as not having the error.
bool has_error_code(const net::HttpResponse& reply, std::string_view code) {
  return single_header(reply.headers, ipc::kErrorCodeHeader) == code;
}

// A grant without an expiry does not count as expired here. The boundary belongs to the expired
// side: a grant that ends at 12:00:00 is expired when the clock shows 12:00:00.
bool grant_expired(const records::Grant& grant, const Clock& clock) {
  return grant.expires_at && json::Timestamp::from_sys_time(clock.now_utc()) >= *grant.expires_at;
}

// The scan of the Human's connections for one identifier, read as `Page`
// (whose items are `Item`); `grant_of` gives an item's grant members.
template <class Item, class Page, class ReadPage, class GrantOf>
asio::awaitable<Result<std::optional<Item>, AgentsError>> scan_connections(
    const RemoteContext& context, const std::string& connection_id, ReadPage read_page,
    GrantOf grant_of) {
  // Empty for the first page, which is then requested without a cursor.
  std::optional<std::string> cursor;
  std::optional<Item> match;
  std::set<std::string> followed;
  for (;;) {
    auto reply =
        co_await list_agent_connections_page(context, "GET", std::string(kConnectionsPath), cursor);
    if (!reply.ok()) co_return fail(std::move(reply).error());
    if (reply->status != 200) co_return fail(unconfirmed());
    auto page = read_page(reply->body);
    if (!page.ok()) co_return fail(unconfirmed());
    // A page larger than the limit asked for breaks the protocol. An empty page that promises more
    // would let the scan go on without making progress.
    if (page->items.size() > kConnectionsPageItems || (page->items.empty() && page->has_more)) {
      co_return fail(unconfirmed());
    }
    for (Item& item : page->items) {
      const records::Grant& grant = grant_of(item);
      // Each item is checked, not just the one looked for, so a malformed neighbour fails the scan
      // too.
      if (!ipc::is_prefixed_hex_id(grant.id, "agtc_")) co_return fail(unconfirmed());
      // Callers test only whether `revoked_at` is present, so text that is not a valid time is
      // refused here and does not pass for a revocation.
      if (grant.revoked_at && !json::parse_rfc3339(*grant.revoked_at)) {
        co_return fail(unconfirmed());
      }
      if (grant.id != connection_id) continue;
      // The scan reads on after a match, so a second grant with the same id is noticed. Which of
      // the two counts cannot be decided, so neither is returned.
      if (match) co_return fail(unconfirmed());
      match = std::move(item);
    }
    // An empty `match` means that the whole list was read without finding the id. That is a
    // success, and the caller decides what absence means.
    if (!page->has_more) co_return match;
    const std::string& next = page->next_cursor;
    // Refusing a cursor seen before keeps the scan from running in circles: with cursors a, b, a
    // it fails at the second a.
    if (next.empty() || next.size() > kCursorLimit || followed.contains(next)) {
      co_return fail(unconfirmed());
    }
    followed.insert(next);
    cursor = next;
  }
}

}  // namespace

// `path` is appended directly to the origin, so it has to begin with a slash. The request states
// that it expects to act as a human, and check_reply_actor compares the reply against that.
net::HttpRequest human_request(const RemoteContext& context, std::string method, std::string path) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = context.principal.origin + path;
  request.headers = {{"authorization", "Bearer " + context.principal.token},
                     {std::string(ipc::kExpectActorHeader), "human"},
                     {"accept", "application/json"}};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteDeadline);
  request.max_response_body = kReplyBodyLimit;
  return request;
}

std::optional<std::string> single_header(const net::HttpHeaders& headers, std::string_view name) {
  return net::single_header_text(headers, name);
}

Result<void, AgentsError> check_reply_actor(const net::HttpResponse& reply,
                                            std::string_view expected) {
  // Tested before the actor header, so a rejected session is recognised even when the reply names
  // no actor. Status and code are both required: a 401 with another code goes on to the actor test
  // and, if that passes, is left to the caller's status check.
  if (expected == "human" && reply.status == 401 && has_error_code(reply, "unauthorized")) {
    return fail(AgentsError(AgentsErrorCode::kUnauthorized));
  }
  if (single_header(reply.headers, ipc::kActorHeader) != expected) return fail(unconfirmed());
  return {};
}

asio::awaitable<Result<net::HttpResponse, AgentsError>> send_remote(const RemoteContext& context,
                                                                    net::HttpRequest request) {
  auto sent = co_await context.client->send(std::move(request));
  // Details of a failed send are dropped. A reply with any status counts as sent, and its meaning
  // is judged further up.
  if (!sent.ok()) co_return fail(unconfirmed());
  co_return std::move(sent).value();
}

asio::awaitable<Result<net::HttpResponse, AgentsError>> list_agent_connections_page(
    const RemoteContext& context, std::string method, std::string path,
    std::optional<std::string> cursor) {
  std::string target = path;
  // Only the list path takes the limit and the cursor; for other paths the cursor is ignored. The
  // URL is built with an empty origin because human_request puts the origin in front.
  if (path == kConnectionsPath) {
    projection::RemoteQuery query = {{"limit", std::to_string(kConnectionsPageItems)}};
    if (cursor) query.emplace_back("cursor", *cursor);
    target = projection::remote_url("", path, query);
  }
  net::HttpRequest request = human_request(context, std::move(method), target);
  auto reply = co_await send_remote(context, std::move(request));
  if (!reply.ok()) co_return reply;
  // The actor is checked before the status, so a 404 that does not name the human actor is not
  // taken as proof that the connection is missing.
  if (auto checked = check_reply_actor(*reply, "human"); !checked.ok()) {
    co_return fail(std::move(checked).error());
  }
  if (reply->status == 404 && has_error_code(*reply, "connection_not_found")) {
    co_return fail(AgentsError(AgentsErrorCode::kConnectionNotFound));
  }
  // All other statuses are passed on unchanged, so each caller has to test for the one it needs.
  co_return reply;
}

Result<records::Identity, AgentsError> read_identity_reply(const net::HttpResponse& reply) {
  // A body that was cut short is refused before it is parsed, even with status 200.
  if (reply.status != 200 || !reply.body_complete) return fail(unconfirmed());
  auto identity = records::read_identity(reply.body);
  if (!identity.ok()) return fail(unconfirmed());
  return std::move(*identity);
}

asio::awaitable<Result<std::string, AgentsError>> fetch_agent_status(const RemoteContext& context) {
  auto reply = co_await list_agent_connections_page(context, "GET", "/v1/agent/status");
  if (!reply.ok()) co_return fail(std::move(reply).error());
  auto identity = read_identity_reply(*reply);
  if (!identity.ok()) co_return fail(std::move(identity).error());
  auto owner = human_actor_id(identity->actor);
  // The identity may be well formed and still not give a human's id, which is no proof of an
  // owner.
  if (!owner) co_return fail(unconfirmed());
  co_return std::move(*owner);
}

asio::awaitable<Result<void, AgentsError>> check_enrollment_topic(const RemoteContext& context,
                                                                  std::string topic_id) {
  auto reply = co_await list_agent_connections_page(context, "GET", "/v1/topics/" + topic_id);
  if (!reply.ok()) co_return fail(std::move(reply).error());
  const AgentsError closed(AgentsErrorCode::kTopicNotOpenForAgent);
  // A topic that is forbidden or not found gives the same error as one that is not open, so the
  // caller cannot tell these cases apart.
  if (reply->status == 403 || reply->status == 404) co_return fail(closed);
  if (reply->status != 200) co_return fail(unconfirmed());
  auto topic = records::read_enrollment_topic(reply->body);
  // The topic in the reply must be the one asked for; otherwise its state and membership would say
  // nothing about this request.
  if (!topic.ok() || topic->id != topic_id) co_return fail(unconfirmed());
  // State comes before membership, so a closed topic in which the Human does not take part is
  // reported as not open.
  if (topic->state != "open") co_return fail(closed);
  if (!topic->participant) co_return fail(AgentsError(AgentsErrorCode::kTopicMembershipRequired));
  co_return Result<void, AgentsError>{};
}

asio::awaitable<Result<std::optional<records::Grant>, AgentsError>> find_connection_grant(
    const RemoteContext& context, std::string connection_id) {
  co_return co_await scan_connections<records::Grant, records::GrantPage>(
      context, connection_id, [](std::string_view text) { return records::read_grant_page(text); },
      [](const records::Grant& grant) -> const records::Grant& { return grant; });
}

// The same scan over larger items, with the grant found inside each. Absence becomes an error
// here, while find_connection_grant leaves it to its caller.
asio::awaitable<Result<records::EnrollmentGrant, AgentsError>> find_enrollment_connection(
    const RemoteContext& context, std::string connection_id) {
  auto found = co_await scan_connections<records::EnrollmentGrant, records::EnrollmentGrantPage>(
      context, connection_id,
      [](std::string_view text) { return records::read_enrollment_grant_page(text); },
      [](const records::EnrollmentGrant& item) -> const records::Grant& { return item.grant; });
  if (!found.ok()) co_return fail(std::move(found).error());
  if (!*found) co_return fail(AgentsError(AgentsErrorCode::kConnectionNotFound));
  co_return std::move(**found);
}

asio::awaitable<Result<ConfirmedConnection, AgentsError>> confirm_connection_revoked(
    const RemoteContext& context, ConfirmKind kind, std::string connection_id, const Clock& clock) {
  // The owner is established before anything else, so a DELETE is sent only after the service has
  // confirmed a human actor.
  auto owner = co_await fetch_agent_status(context);
  if (!owner.ok()) co_return fail(std::move(owner).error());
  if (kind == ConfirmKind::kRemove) {
    auto reply = co_await list_agent_connections_page(context, "DELETE",
                                                      "/v1/agent/connections/" + connection_id);
    if (!reply.ok()) co_return fail(std::move(reply).error());
    // Only 204 confirms the removal. A connection reported as not found has already returned above
    // with its own error.
    if (reply->status != 204) co_return fail(unconfirmed());
  } else {
    auto grant = co_await find_connection_grant(context, connection_id);
    if (!grant.ok()) co_return fail(std::move(grant).error());
    if (!*grant) co_return fail(AgentsError(AgentsErrorCode::kConnectionNotFound));
    const records::Grant& found = **grant;
    // Settings need a grant that is still live, and revocation is tested first, so a grant both
    // revoked and expired is reported as revoked. The remaining case is the reverse and succeeds
    // only if the grant is revoked.
    if (kind == ConfirmKind::kSettings) {
      if (found.revoked_at) co_return fail(AgentsError(AgentsErrorCode::kAgentGrantRevoked));
      if (grant_expired(found, clock)) {
        co_return fail(AgentsError(AgentsErrorCode::kAgentGrantExpired));
      }
    } else if (!found.revoked_at) {
      co_return fail(AgentsError(AgentsErrorCode::kAgentNotRevoked));
    }
  }
  co_return ConfirmedConnection{context.principal.origin, std::move(*owner),
                                std::move(connection_id)};
}

}  // namespace brackwen::agents
