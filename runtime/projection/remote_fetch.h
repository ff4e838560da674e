// The one request pattern of every call the sync makes to the remote service:
// a GET with the principal's bearer credential and expected actor, a 12-second
// deadline and a 64 MiB body cap, whose answer is checked before anything of
// it may reach the cache. Nothing here writes to the store, and no store lock
// is held while a request is under way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/base/thread_annotations.h"
#include "local-ipc/clock.h"
#include "local-ipc/json/json_value.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/store.h"
#include "runtime/projection/store_error.h"
#include "runtime/projection/store_gateway.h"
#include "runtime/projection/sync_context.h"
#include "runtime/records/history.h"

namespace brackwen::projection {

inline constexpr std::chrono::milliseconds kRemoteRequestDeadline = std::chrono::seconds(12);
inline constexpr std::size_t kRemoteBodyLimit = 67108864;

// (name, value) pairs, form-encoded into the URL in this order.
using RemoteQuery = std::vector<std::pair<std::string, std::string>>;

// A running pass as its steps see it: the context of its guarded operations,
// the pool on which those operations (SQLite work) run, and the clock whose
// time the pass reads (the history window, the bootstrap time, the report).
struct SyncScope {
  SyncContext context;
  boost::asio::thread_pool* blocking = nullptr;
  const Clock* clock = &SystemClock::instance();
};

// Runs one guarded store operation of the pass through the store gateway.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_store_step(const SyncScope& scope, Fn fn) {
  auto step = run_store_work(*scope.blocking, std::move(fn));
  co_return co_await std::move(step);
}

// The URL of a remote route: the origin, the path and the form-encoded query.
std::string remote_url(std::string_view origin, std::string_view path, const RemoteQuery& query);

// Superseded unless the profile's state still carries the pass generation
// and is not stale; cache_error when the sessions lock is broken or the
// store closed. Takes the sessions lock only for the look-up.
Result<void, StoreError> check_pass_generation(const SyncContext& context)
    BRACKWEN_EXCLUDES(context.store->sessions());

// The request pattern without a generation check: the body of a 200 answer
// that names the principal's kind as its actor. A failure before an answer
// arrived is a transport failure; another status is the remote API error
// (status and `x-brackwen-error-code`); a wrong actor header, an oversized
// or broken body is invalid_response.
boost::asio::awaitable<Result<std::string, StoreError>> fetch_remote_text(
    std::shared_ptr<RemoteClient> client, auth::Principal principal, std::string path,
    RemoteQuery query);

// The request pattern with the pass-generation check before it.
boost::asio::awaitable<Result<std::string, StoreError>> fetch_remote_text_guarded(
    SyncContext context, std::string path, RemoteQuery query);

// The answer as one JSON value; no generation check (the identity request).
boost::asio::awaitable<Result<json::JsonValue, StoreError>> fetch_api_json(
    std::shared_ptr<ProjectionStore> store, auth::Principal principal, std::string path,
    RemoteQuery query);
boost::asio::awaitable<Result<json::JsonValue, StoreError>> fetch_api_json_guarded(
    SyncContext context, std::string path, RemoteQuery query);
// The recent-threads routes, read as `Recent`.
boost::asio::awaitable<Result<records::Recent, StoreError>> fetch_recent_threads(
    SyncContext context, std::string path, RemoteQuery query);

// Whether the error is the remote service's answer with this status (and
// code).
bool is_remote_error(const StoreError& error, std::uint16_t status);
bool is_remote_error(const StoreError& error, std::uint16_t status, std::string_view code);

}  // namespace brackwen::projection
