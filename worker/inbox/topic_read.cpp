/*
 * Collects what a Topic event is answered under by sending two or three requests in sequence and
 * racing the whole chain against one timer. Control enters at fetch_event_topic, which refuses a
 * foreign client or an event without a Topic before anything is sent, then starts read_topic. That
 * coroutine passes each answer through its checks before building the next request, so the first
 * failure ends the chain with its own error kind. The TopicRead is filled after the policy read,
 * and the grant instant is added when the Topic is not the identity's own.
 */
#include "worker/inbox/topic_read.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>
#include <variant>

#include "local-ipc/identifiers.h"
#include "local-ipc/net/clock_timer.h"
#include "worker/inbox/event_cursor.h"
#include "worker/types/inbox_records.h"

namespace brackwen::worker::inbox {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr auto kOperation = AgentApiOperation::TopicRead;
// Stands for an answer that contradicts itself or the request; a well-formed answer that merely
// rules out a reply gets RouteUnavailable or StaleGrant instead.
constexpr RemoteError kInvalidTopic{RemoteErrorKind::InvalidResponse, 0};

RemoteError kind(RemoteErrorKind k) { return RemoteError{k, 0}; }

// Checks run from consistency to state to participation, and the first miss decides the kind: a
// paused Topic without a participation instant is RouteUnavailable, not InvalidResponse.
Result<void, RemoteError> check_topic(const wire::GrantedTopic& topic, const InboxEvent& event,
                                      const TopicRoute& route) {
  if (topic.id != route.topic_id || topic.conversation_id != event.conversation_id ||
      topic.message_deletion_revision < 0) {
    return fail(kInvalidTopic);
  }
  // When the state word is present it must agree with the flag in both directions; an absent word
  // leaves the flag to speak alone.
  if (topic.participation_state && topic.participant != (*topic.participation_state == "active")) {
    return fail(kInvalidTopic);
  }
  // The comparison is exact, so "paused" is a known closed state while "OPEN" is an unknown word
  // and makes the answer invalid.
  if (topic.state != "open") {
    static const std::set<std::string, std::less<>> kClosed = {"draft", "paused", "closed",
                                                               "archived"};
    return fail(kClosed.contains(topic.state) ? kind(RemoteErrorKind::RouteUnavailable)
                                              : kInvalidTopic);
  }
  if (!topic.participant) return fail(kind(RemoteErrorKind::RouteUnavailable));
  // Asked only of participants, and read_topic later dereferences this optional on the strength of
  // it.
  if (!topic.participation_updated_at) return fail(kInvalidTopic);
  // Equal instants pass; a change even one nanosecond after the event means the participation is
  // not the one the event arose under.
  if (*topic.participation_updated_at > event.created_at) {
    return fail(kind(RemoteErrorKind::StaleGrant));
  }
  return {};
}

// The started_at of the event Topic's grant, after the list's own checks.
Result<json::Timestamp, RemoteError> event_grant(const std::vector<wire::Grant>& grants,
                                                 const AgentIdentity& identity,
                                                 const InboxEvent& event, const TopicRoute& route) {
  if (grants.size() > kMaxTopicGrants) return fail(kInvalidTopic);
  // The views point into the strings of grants, which must stay unchanged while the set is in use.
  std::set<std::string_view> seen;
  std::optional<json::Timestamp> started;
  for (const auto& grant : grants) {
    if (!ipc::is_prefixed_hex_id(grant.topic_id, ipc::kTopicPrefix) ||
        grant.topic_id == identity.topic_id || !seen.insert(grant.topic_id).second) {
      return fail(kInvalidTopic);
    }
    // The loop goes on after a match so that a bad or repeated entry further down still refuses
    // the whole list.
    if (grant.topic_id == route.topic_id) started = grant.started_at;
  }
  if (!started || *started > event.created_at) return fail(kind(RemoteErrorKind::StaleGrant));
  return *started;
}

// The client and event are taken by value so the coroutine frame keeps them alive across each
// suspension. The event must carry a Topic, which the caller has checked before the dereference
// below.
asio::awaitable<Result<TopicRead, RemoteError>> read_topic(
    AgentApiClient client, std::shared_ptr<const InboxEvent> event) {
  const TopicRoute& route = *event->topic();
  const std::string topic_path = "/v1/topics/" + route.topic_id;
  auto topic = co_await fetch_json(build_agent_api_request(client, "GET", topic_path), kOperation,
                                   kJsonReplyCap, wire::parse_granted_topic);
  if (!topic) co_return fail(topic.error());
  auto checked = check_topic(*topic, *event, route);
  if (!checked) co_return fail(checked.error());

  const AgentIdentity& identity = client.identity();
  auto policy_request = build_agent_api_request(
      client, "GET", topic_path + "/agents/" + identity.connection_id + "/reply-policy");
  auto policy = co_await fetch_json(std::move(policy_request), kOperation, kJsonReplyCap,
                                    wire::parse_reply_policy);
  if (!policy) co_return fail(policy.error());
  // A revision must be there exactly when the policy is configured; either one without the other
  // is refused.
  if (policy->configured != policy->revision.has_value() ||
      (policy->revision && !is_lowercase_uuid(*policy->revision))) {
    co_return fail(kInvalidTopic);
  }
  TopicRead read{topic->id,
                 topic->conversation_id,
                 topic->message_deletion_revision,
                 *topic->participation_updated_at,
                 policy->revision,
                 std::nullopt};
  // The own Topic needs no grant, so the read ends after two requests and grant_started_at stays
  // empty.
  if (route.topic_id == identity.topic_id) co_return read;

  auto grants_request = build_agent_api_request(
      client, "GET", "/v1/agent/connections/" + identity.connection_id + "/topic-grants");
  auto grants = co_await fetch_json(std::move(grants_request), kOperation, kJsonReplyCap,
                                    wire::parse_topic_grants);
  if (!grants) co_return fail(grants.error());
  auto started = event_grant(*grants, identity, *event, route);
  if (!started) co_return fail(started.error());
  read.grant_started_at = *started;
  co_return read;
}

}  // namespace

asio::awaitable<Result<TopicRead, RemoteError>> fetch_event_topic(
    AgentApiClient client, std::shared_ptr<const InboxEvent> event, const Clock& clock) {
  auto same = check_client_identity(client, *event);
  if (!same) co_return fail(same.error());
  if (!event->topic()) co_return fail(kind(RemoteErrorKind::InvalidInput));
  // One absolute instant covers all requests: three answers of 3 s each would miss the 8 s limit
  // although each alone fits it.
  const auto deadline = clock.now_steady() + kTopicReadDeadline;
  auto reading = read_topic(std::move(client), std::move(event));
  auto expiry = net::sleep_until(clock, deadline);
  // The first side to finish cancels the other. A refused read also finishes, since it returns its
  // error as a value, so it is reported at once rather than at the deadline.
  auto raced = co_await (std::move(reading) || std::move(expiry));
  if (raced.index() == 1) co_return fail(kind(RemoteErrorKind::Transport));
  Result<TopicRead, RemoteError> result = std::get<0>(std::move(raced));
  co_return result;
}

}  // namespace brackwen::worker::inbox
