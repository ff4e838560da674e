/*
 * Serves the model settings routes: viewing the settings, saving them, checking the provider
 * connection and listing a provider's models. serve_model_route turns away principals that are not
 * human, resolves the configuration directory and picks a handler by path and method. The handlers
 * do their file work in lambdas run through on_pool, so the coroutine's own thread does not block
 * on disk. Changes go through guard_change, which holds the session's lock while files are written
 * or read; the catalog route takes no lock and instead compares session fingerprints before,
 * during and after its work. Failures travel as LocalError, and a session that no longer matches
 * the request gives 409 session_changed.
 */
#include "runtime/daemon/model_routes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "llm/catalog.h"
#include "llm/config_dir.h"
#include "llm/connection_check.h"
#include "llm/endpoint.h"
#include "llm/model_state.h"
#include "llm/provider_client.h"
#include "local-ipc/local_api.h"
#include "local-ipc/run_blocking.h"
#include "local-ipc/session.h"
#include "runtime/daemon/dispatcher.h"
#include "runtime/daemon/json_body.h"
#include "runtime/daemon/request_checks.h"
#include "runtime/daemon/routes.h"
#include "runtime/records/model_replies.h"

namespace brackwen::daemon {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kCatalogPath = ipc::kModelCatalogPath;

LocalError refusal(std::string_view code, std::uint16_t status) {
  return LocalError(std::string(code), status);
}

LocalError session_changed() { return refusal("session_changed", 409); }

records::ProviderInfo to_record(const llm::ProviderInfo& info) {
  // The source is converted by its number, so the enumerators of both ProviderSource types must
  // keep equal values. The format is chosen by name, and whatever is not kAnthropic becomes
  // kOpenai, including a format added later.
  return records::ProviderInfo{static_cast<records::ProviderSource>(info.source),
                               info.format == llm::ProviderFormat::kAnthropic
                                   ? records::ProviderFormat::kAnthropic
                                   : records::ProviderFormat::kOpenai,
                               info.base_url, info.model};
}

records::ModelStatus to_record(const llm::ModelStatus& view) {
  records::ModelStatus status;
  status.env_file = view.env_file;
  status.default_model = view.default_model;
  if (view.manual) status.manual = to_record(*view.manual);
  if (view.provider) status.provider = to_record(*view.provider);
  // Also converted by number: reordering either enum without the other would report a wrong
  // health.
  status.status = static_cast<records::ModelHealth>(view.status);
  return status;
}

LocalResponse to_response(const records::ModelReply& reply, bool human) {
  LocalResponse response;
  response.status = reply.status;
  response.set_header("content-type", reply.content_type);
  response.body = reply.body;
  // The actor header is set only for an answer to a checked human principal; an anonymous view
  // goes out without it.
  if (human) set_actor_header(response, "human");
  return response;
}

LocalResponse view_response(const llm::ModelStatus& view, bool human) {
  return to_response(records::write_model_settings_reply(to_record(view)), human);
}

// The saved Human session must hold the principal's token; its fingerprint
// tells later whether it changed.
Result<ipc::SessionFingerprint, LocalError> require_human_session(
    const std::filesystem::path& config_dir, const auth::Principal& principal, const Clock& clock) {
  auto snapshot = ipc::read_session_with_fingerprint(config_dir, principal.origin, clock);
  // A failed read, an absent session and a different token all end in the same 409, so the client
  // is not told which it was.
  if (!snapshot || !snapshot->session || snapshot->session->token != principal.token) {
    return fail(session_changed());
  }
  return snapshot->fingerprint;
}

// The session's lock, taken without waiting, between two equal reads of
// the session. This and the above read files: the routes call them, and the
// model files' own reads and writes, on the blocking pool.
Result<ipc::UniqueFd, LocalError> guard_change(const std::filesystem::path& config_dir,
                                               const auth::Principal& principal,
                                               const Clock& clock) {
  auto first = require_human_session(config_dir, principal, clock);
  if (!first) return fail(std::move(first).error());
  auto lock = ipc::try_lock_session(config_dir, principal.origin);
  if (!lock) return fail(session_changed());
  // Closes the gap between the first read and the lock. If the first read gives fingerprint A and
  // the session is rewritten before the lock is taken, this read gives B and the change is
  // refused, even when the token stayed the same.
  auto second = require_human_session(config_dir, principal, clock);
  if (!second || *second != *first) return fail(session_changed());
  // The caller owns the lock through the returned descriptor and must keep it in a local for as
  // long as the files are in use.
  return std::move(*lock);
}

// What a model route works with: the model configuration directory, the
// clock of the session checks and the pool its files are read on.
struct ModelPlace {
  // The members are references, so a ModelPlace must not outlive what it was built from. The
  // directory is a local of serve_model_route, which awaits each handler to its end.
  const std::filesystem::path& config_dir;
  const Clock& clock;
  asio::thread_pool& blocking;
};

// Runs `fn` on the blocking pool and resumes the caller with its result. The lambdas passed in
// capture the caller's locals by reference, which holds only because each caller awaits the result
// before those locals end.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_pool(const ModelPlace& place, Fn fn) {
  auto running = ipc::run_blocking(place.blocking, std::move(fn));
  auto result = co_await std::move(running);
  co_return result;
}

asio::awaitable<RouteResult> serve_view(const ModelPlace& place,
                                        const std::optional<auth::Principal>& principal) {
  auto viewing = on_pool(place, [&]() -> RouteResult {
    if (principal) {
      auto session = require_human_session(place.config_dir, *principal, place.clock);
      if (!session) return fail(std::move(session).error());
    }
    return view_response(llm::load_model_status(place.config_dir), principal.has_value());
  });
  auto viewed = co_await std::move(viewing);
  co_return viewed;
}

asio::awaitable<RouteResult> serve_update(const ModelPlace& place, const LocalRequest& request,
                                          const auth::Principal& principal,
                                          std::uint64_t body_limit) {
  // The body is read before the lock is taken, so a slow client cannot hold the session's lock
  // while it sends.
  auto body = co_await read_json_body(request, body_limit, kModelBodyDeadline);
  if (!body) co_return fail(std::move(body).error());
  auto update = llm::read_update(*body);
  if (!update) co_return fail(refusal("invalid_json", 400));
  auto saving = on_pool(place, [&]() -> RouteResult {
    auto lock = guard_change(place.config_dir, principal, place.clock);
    if (!lock) return fail(std::move(lock).error());
    if (!llm::save_model_settings(place.config_dir, *update)) {
      return fail(refusal("invalid_model_settings", 400));
    }
    // The lock is let go only once the answer is built.
    return view_response(llm::load_model_status(place.config_dir), true);
  });
  auto saved = co_await std::move(saving);
  co_return saved;
}

asio::awaitable<RouteResult> serve_check(const ModelPlace& place,
                                         const auth::Principal& principal) {
  // The lock covers only the loading of the state and is released when this lambda returns, so the
  // connection check below runs without it. The check can therefore come back empty, which is
  // answered with 409 model_settings_changed.
  auto reading = on_pool(place, [&]() -> Result<llm::ProviderState, LocalError> {
    auto lock = guard_change(place.config_dir, principal, place.clock);
    if (!lock) return fail(std::move(lock).error());
    return llm::load_provider_state(place.config_dir);
  });
  auto read = co_await std::move(reading);
  if (!read) co_return fail(std::move(read).error());
  auto checked = co_await llm::finish_connection_check(
      place.config_dir, std::move(*read), co_await asio::this_coro::executor, place.blocking);
  if (!checked) co_return fail(refusal("model_settings_changed", 409));
  co_return view_response(*checked, true);
}

LocalError catalog_refusal(llm::CatalogError error) {
  const auto info = llm::catalog_error_info(error);
  return refusal(info.code, static_cast<std::uint16_t>(info.status));
}

asio::awaitable<RouteResult> serve_catalog(const ModelPlace& place, const LocalRequest& request,
                                           const auth::Principal& principal,
                                           std::uint64_t body_limit) {
  // Used three times, each time on the pool since it reads files: before the body, just before the
  // credentials are resolved, and after the fetch.
  const auto session_now = [&] {
    return require_human_session(place.config_dir, principal, place.clock);
  };
  auto first_read = on_pool(place, session_now);
  auto first = co_await std::move(first_read);
  if (!first) co_return fail(std::move(first).error());
  auto body = co_await read_json_body(request, body_limit, kModelBodyDeadline);
  if (!body) co_return fail(std::move(body).error());
  auto manual = llm::read_manual(*body);
  if (!manual) co_return fail(refusal("invalid_json", 400));
  // None when the session changed.
  using Resolved = std::optional<Result<llm::Credentials, llm::Status>>;
  // Two layers of failure: an empty optional means the session changed and ends the request at
  // once, while an error inside it is about the credentials and becomes a catalog error below.
  auto resolving = on_pool(place, [&]() -> Resolved {
    auto second = session_now();
    if (!second || *second != *first) return std::nullopt;
    return llm::resolve_manual_credentials(place.config_dir, *manual);
  });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(session_changed());

  // Stays kUnavailable when no client can be built. Failures from here on are kept in `fetched`
  // rather than returned, so the last session check comes first: a missing key under a changed
  // session answers session_changed, not the key error.
  Result<std::vector<llm::CatalogModel>, llm::CatalogError> fetched =
      fail(llm::CatalogError::kUnavailable);
  auto& credentials = *resolved;
  if (!credentials) {
    fetched =
        fail(credentials.error() == llm::Status::kMissing ? llm::CatalogError::kKeyRequired
                                                          : llm::CatalogError::kInvalidConnection);
  } else if (auto url = llm::catalog_endpoint_url(*credentials); !url) {
    fetched = fail(llm::CatalogError::kInvalidConnection);
  } else {
    // A client's TLS context reads the system's certificate store.
    auto executor = co_await asio::this_coro::executor;
    auto building = on_pool(place, [&] { return llm::build_provider_client(executor); });
    auto client = co_await std::move(building);
    if (client) {
      // The credentials are moved away here, so the URL has to be derived from them earlier.
      fetched = co_await llm::fetch_model_catalog_within(
          *client, std::move(*url), std::move(*credentials), llm::kCatalogDeadline);
    }
  }
  // A list fetched under a session that ended is never shown.
  auto third_read = on_pool(place, session_now);
  auto third = co_await std::move(third_read);
  if (!third || *third != *first) co_return fail(session_changed());
  if (!fetched) co_return fail(catalog_refusal(fetched.error()));

  records::ModelCatalogReply reply;
  for (auto& model : *fetched) {
    reply.models.push_back(records::ModelChoice{std::move(model.id), std::move(model.name)});
  }
  co_return to_response(records::write_model_catalog_reply(reply), true);
}

}  // namespace

asio::awaitable<RouteResult> serve_model_route(DaemonState& state, const LocalRequest& request,
                                               std::optional<auth::Principal> principal,
                                               std::uint64_t body_limit) {
  // A request without a principal passes this test; the branches below decide what it may do.
  if (principal && principal->kind != ipc::TokenKind::kHuman) {
    co_return fail(refusal("actor_mismatch", 403));
  }
  const auto config_dir = llm::resolve_llm_config_dir();
  if (!config_dir) co_return fail(refusal("model_config_unavailable", 503));
  const ModelPlace place{*config_dir, state.clock, state.blocking};
  // Drops the query: "/a?b=1" becomes "/a". Without a '?', find gives npos and substr keeps the
  // whole target.
  const std::string_view path =
      std::string_view(request.target).substr(0, request.target.find('?'));
  // Tested before the method, so the catalog path never reaches the settings handlers.
  if (path == kCatalogPath) {
    if (!principal) co_return fail(refusal("unauthorized", 401));
    co_return co_await serve_catalog(place, request, *principal, body_limit);
  }
  // A PUT or POST without a principal matches no branch and falls through to the 401 at the end;
  // only GET is served without one.
  if (request.method == "PUT" && principal) {
    co_return co_await serve_update(place, request, *principal, body_limit);
  }
  if (request.method == "POST" && principal) co_return co_await serve_check(place, *principal);
  if (request.method == "GET") co_return co_await serve_view(place, principal);
  co_return fail(refusal("unauthorized", 401));
}

}  // namespace brackwen::daemon
