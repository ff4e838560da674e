/*
 * Carries one pass from the identity request to the finished report text, each step awaiting the
 * one before it. The identity answer yields the actor, and the actor's type, scopes and topic
 * decide which later steps run. All steps work from one scope holding the context, the blocking
 * pool and the clock, while counts of removed threads and fetched messages gather in locals until
 * the report is built. A failed step ends the pass with its error, except that a failed request
 * for preparations may be passed over and a failing room lets the other rooms finish first.
 */
#include "runtime/projection/sync_pass.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/projection/collection_sync.h"
#include "runtime/projection/history_sync.h"
#include "runtime/projection/read_rights.h"
#include "runtime/projection/remote_fetch.h"
#include "runtime/projection/sync_operations.h"
#include "runtime/projection/sync_report.h"

namespace brackwen::projection {

namespace {

constexpr std::string_view kIdentityRoute = "/v1/agent/status";
constexpr std::string_view kPreparationsRoute = "/v1/conversations/reply-preparations";

using Report = Result<std::string, StoreError>;

// The principal's actor of the identity answer, normalised for it.
Result<records::Actor, StoreError> identity_actor(const json::Json& identity,
                                                  const auth::Principal& principal) {
  if (!identity.is_object()) return fail(StoreError::invalid_response());
  const auto member = identity.find("actor");
  if (member == identity.end()) return fail(StoreError::invalid_response());
  auto actor = records::actor_from_json_value(*member);
  if (!actor) return fail(StoreError::invalid_response());
  // Yields the actor itself rather than a flag; the normalised value replaces the parsed one from
  // here on.
  auto normalized = principal_id_prefix_ok(std::move(actor).value(), principal);
  if (!normalized) return fail(StoreError::invalid_response());
  return std::move(*normalized);
}

// The profile's bootstrap time, when a time point can hold it.
Result<std::chrono::system_clock::time_point, StoreError> bootstrap_time(std::int64_t micros) {
  using Clock = std::chrono::system_clock;
  // The clock's range in whole microseconds. With a nanosecond clock held in 64 bits it is
  // 9223372036854775, so that the multiplication by 1000 below cannot overflow.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count();
  // Comparing against both limits avoids negating micros, which would overflow for the smallest
  // 64-bit value.
  if (micros > kLimit || micros < -kLimit) return fail(StoreError::cache_error());
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros)));
}

// Failures of one room that end the whole pass at once.
bool ends_pass(const StoreError& error) {
  // A remote 401 whose code is not "unauthorized" does not count here, so it fails its room and
  // the pass goes on to the next one.
  return is_unauthorized_error(error) || error.kind == StoreErrorKind::kCacheError ||
         error.kind == StoreErrorKind::kSuperseded;
}

// A Human's reply preparations; a failed request other than a 401 is no
// reason to end the pass.
boost::asio::awaitable<Result<void, StoreError>> store_preparations(SyncScope scope) {
  const SyncContext& context = scope.context;
  auto fetching = fetch_api_json_guarded(context, std::string(kPreparationsRoute), {});
  auto answer = co_await std::move(fetching);
  if (!answer) {
    if (is_remote_error(answer.error(), 401)) co_return fail(std::move(answer).error());
    // Success with nothing written: the caller goes on with whatever preparations the store
    // already held.
    co_return Result<void, StoreError>{};
  }
  const json::Json& value = answer->get();
  // Without an "items" list the stored preparations stay as they are.
  if (!value.is_object() || !value.contains("items") || !value["items"].is_array()) {
    co_return Result<void, StoreError>{};
  }
  // The lambda refers to locals of this coroutine, which stay alive because the coroutine is
  // suspended until the store step is done.
  auto storing = run_store_step(scope, [&] { return sync_store_preparations(context, value); });
  co_return co_await std::move(storing);
}

// Room by room; a failing room does not keep the others from their turn
// unless its failure ends the pass.
boost::asio::awaitable<Result<std::uint64_t, StoreError>> sync_rooms(
    SyncScope scope, std::vector<HistoryTarget> targets,
    std::chrono::system_clock::time_point bootstrapped_at) {
  // Reaches the caller only when no room failed. With rooms that give 3, a failure and 4, the
  // third room is still synced, but the result is the failure and not 7.
  std::uint64_t messages = 0;
  std::optional<StoreError> first_failure;
  for (const HistoryTarget& target : targets) {
    auto syncing = sync_room_history(scope, target, bootstrapped_at);
    auto room = co_await std::move(syncing);
    if (room) {
      messages += *room;
      continue;
    }
    // This error takes precedence over an earlier one kept in first_failure, and the remaining
    // rooms are not tried.
    if (ends_pass(room.error())) co_return fail(std::move(room).error());
    if (!first_failure) first_failure = std::move(room).error();
  }
  if (first_failure) co_return fail(std::move(*first_failure));
  co_return messages;
}

}  // namespace

boost::asio::awaitable<Report> sync_profile_projection(std::shared_ptr<ProjectionStore> store,
                                                       auth::Principal principal,
                                                       std::uint64_t pass_generation,
                                                       boost::asio::thread_pool& blocking,
                                                       const Clock& clock) {
  // The identity comes first because the context for every later step needs the actor from its
  // answer.
  auto asking = fetch_api_json(store, principal, std::string(kIdentityRoute), {});
  auto identity = co_await std::move(asking);
  if (!identity) co_return fail(std::move(identity).error());
  auto actor = identity_actor(identity->get(), principal);
  if (!actor) co_return fail(std::move(actor).error());

  // The scope keeps its own copies of the store pointer and the principal, but only plain pointers
  // to the pool and the clock, so both must outlive the pass.
  SyncScope scope{
      SyncContext{std::move(actor).value(), store, principal, pass_generation, &blocking},
      &blocking, &clock};
  // Both references point into scope, which therefore has to stay in place and unmoved until the
  // coroutine returns.
  const SyncContext& context = scope.context;
  const records::Actor& rights = context.actor;

  // Yields the profile's bootstrap time in microseconds, where zero means that no bootstrap has
  // been done yet; the history step below branches on it.
  auto storing =
      run_store_step(scope, [&] { return sync_store_profile_identity(context, identity->get()); });
  auto bootstrapped = co_await std::move(storing);
  if (!bootstrapped) co_return fail(std::move(bootstrapped).error());

  // Checked only after the identity is stored, so a principal without this scope still has its
  // identity recorded although the pass fails.
  if (!principal_has_scope(rights, kScopeConversationRead)) {
    co_return fail(StoreError::of(StoreErrorKind::kInsufficientScope));
  }

  std::uint64_t removed_threads = 0;
  for (const CatalogKindInfo& info : kCatalogKinds) {
    // An actor bound to a topic has the topics kind synced even without the general right to read
    // it.
    const bool bound_topic = info.kind == CatalogKind::kTopics && rights.topic_id;
    if (!principal_can_read_kind(rights, info.kind) && !bound_topic) continue;
    auto syncing = sync_collection_kind(scope, info.kind);
    auto removed = co_await std::move(syncing);
    if (!removed) co_return fail(std::move(removed).error());
    removed_threads += *removed;
  }
  const bool human = rights.type == "human";
  // Applies only to actors for whom the loop above skipped topics: not bound to one and without
  // the right to read them. The two ways of syncing topics therefore never both run in one pass,
  // and a human without that right gets neither.
  if (!human && !rights.topic_id && !principal_can_read_kind(rights, CatalogKind::kTopics)) {
    auto filling = sync_topics_from_checkpoints(scope);
    auto removed = co_await std::move(filling);
    if (!removed) co_return fail(std::move(removed).error());
    removed_threads += *removed;
  }
  if (human) {
    auto preparing = store_preparations(scope);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return fail(std::move(prepared).error());
  }

  // Listed after the collection steps, so that the list can reflect what they have just stored.
  auto listing = run_store_step(scope, [&] { return sync_list_history_targets(context); });
  auto targets = co_await std::move(listing);
  if (!targets) co_return fail(std::move(targets).error());
  // Counted over the same list that goes to the report, which subtracts this number from the
  // list's size to get the conversations.
  std::uint64_t topics = 0;
  for (const HistoryTarget& target : *targets) {
    if (target.kind == CatalogKind::kTopics) ++topics;
  }

  std::uint64_t messages_fetched = 0;
  // The first pass loads history for all targets in one call; later passes go room by room from
  // the stored bootstrap time.
  if (*bootstrapped == 0) {
    auto bootstrapping = bootstrap_history(scope, *targets);
    auto written = co_await std::move(bootstrapping);
    if (!written) co_return fail(std::move(written).error());
    messages_fetched = *written;
  } else {
    auto since = bootstrap_time(*bootstrapped);
    if (!since) co_return fail(std::move(since).error());
    auto syncing = sync_rooms(scope, *targets, *since);
    auto written = co_await std::move(syncing);
    if (!written) co_return fail(std::move(written).error());
    messages_fetched = *written;
  }

  auto reporting = run_store_step(scope, [&] {
    return sync_build_report(context, *targets, topics, messages_fetched, removed_threads, clock);
  });
  auto report = co_await std::move(reporting);
  if (!report) co_return fail(std::move(report).error());
  auto text = write_sync_report(*report);
  // The writer fails with a different error type, which is mapped here to the one this function
  // returns.
  if (!text) co_return fail(StoreError::cache_error());
  std::string json = std::move(text).value();
  co_return json;
}

bool is_unauthorized_error(const StoreError& error) {
  if (error.kind == StoreErrorKind::kUnauthorized) return true;
  return error.kind == StoreErrorKind::kRemoteApi && error.remote_status == 401 &&
         error.remote_code == "unauthorized";
}

}  // namespace brackwen::projection
