/*
 * Proves that an Agent's connection works by asking the service up to three questions in order:
 * who the credential is, whether the Topic is open to it, and, for a reusing add, whether its
 * inbox can be used. The first failure ends the probe, and map_failure turns it into the error
 * that management callers see. run_enrollment_probe wraps the coroutine for callers that have no
 * event loop.
 */
#include "worker/inbox/enrollment_probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "worker/inbox/agent_status_check.h"
#include "worker/inbox/subscription_check.h"
#include "worker/types/inbox_records.h"

namespace brackwen::worker::inbox {

namespace {

namespace asio = boost::asio;
using Code = ipc::ManageErrorCode;

// `at_status`: the failure came from the status check, where a mismatch
// means the credential is not this Agent's.
ManageFailure map_failure(RemoteError error, bool at_status) {
  switch (error.kind) {
    case RemoteErrorKind::IdentityMismatch:
      // The same kind has two meanings: after the status check the grant is wrong, but after a
      // later check the service merely answered for something else, which says nothing about the
      // credential.
      if (at_status) return ManageFailure::of(Code::kGrantMismatch);
      return ManageFailure::unavailable();
    case RemoteErrorKind::Unauthorized:
      return ManageFailure::of(Code::kAuthorizationDenied);
    case RemoteErrorKind::InboxMismatch:
      return ManageFailure::of(Code::kSubscriptionConflict);
    case RemoteErrorKind::RouteUnavailable:
      return ManageFailure::of(Code::kTopicNotOpen);
    default:
      return ManageFailure::unavailable();
  }
}

// The client is taken by value, so the coroutine frame keeps its own while it waits for the reply.
asio::awaitable<Result<void, RemoteError>> check_topic_open(AgentApiClient client) {
  auto request = build_agent_api_request(client, "GET", "/v1/topics/" + client.identity().topic_id);
  auto topic = co_await fetch_json(std::move(request), AgentApiOperation::TopicRead, kJsonReplyCap,
                                   wire::parse_topic_check);
  if (!topic) co_return fail(topic.error());
  if (topic->id != client.identity().topic_id) {
    co_return fail(RemoteError{RemoteErrorKind::IdentityMismatch, 0});
  }
  if (topic->state != "open" || !topic->participant) {
    co_return fail(RemoteError{RemoteErrorKind::RouteUnavailable, 0});
  }
  co_return Result<void, RemoteError>();
}

}  // namespace

// The request is a value because check_agent_status receives views into its strings.
asio::awaitable<ManageResult<void>> probe_agent_enrollment(EnrollmentProbeRequest request) {
  auto client =
      co_await check_agent_status(request.api_origin, request.credential, request.owner_id,
                                  request.connection_id, request.topic_id);
  if (!client) co_return fail(map_failure(client.error(), true));
  auto topic = co_await check_topic_open(*client);
  if (!topic) co_return fail(map_failure(topic.error(), false));
  if (request.adding && request.reuse) {
    auto subscription = co_await check_event_subscription(*client);
    if (!subscription) co_return fail(map_failure(subscription.error(), false));
  }
  co_return ManageResult<void>();
}

ManageResult<void> run_enrollment_probe(const EnrollmentProbeRequest& request) {
  asio::io_context io(1);
  // This outcome stands if the probe throws or the context runs out of work before the handler is
  // called.
  ManageResult<void> outcome = fail(ManageFailure::unavailable());
  bool done = false;
  asio::co_spawn(io, probe_agent_enrollment(request),
                 [&](std::exception_ptr error, ManageResult<void> result) {
                   done = true;
                   if (!error) outcome = std::move(result);
                 });
  // Pooled connections keep timers of their own after the probe ends, so
  // the context runs only until the probe has.
  while (!done && io.run_one() > 0) {
  }
  return outcome;
}

}  // namespace brackwen::worker::inbox
