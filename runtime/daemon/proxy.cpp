#include "runtime/daemon/proxy.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/local_api.h"
#include "local-ipc/net/http_client.h"
#include "local-ipc/origin.h"
#include "runtime/agents/connection_revocation.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/permit.h"
#include "runtime/daemon/request_checks.h"
#include "runtime/daemon/routes.h"
#include "runtime/projection/reset.h"
#include "runtime/records/identifiers.h"

namespace brackwen::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 8> kForwardedRequestHeaders = {
    "accept",   "accept-encoding", "authorization", "content-type",
    "if-match", "idempotency-key", "range",         ipc::kExpectActorHeader,
};

constexpr std::array<std::string_view, 13> kPassedResponseHeaders = {
    "content-type",
    "content-length",
    "content-encoding",
    "content-disposition",
    "content-range",
    "accept-ranges",
    "etag",
    "retry-after",
    "location",
    "www-authenticate",
    ipc::kActorHeader,
    ipc::kErrorCodeHeader,
    "x-request-id",
};

constexpr std::string_view kSessionPath = "/v1/auth/session";

std::vector<std::string_view> split_segments(std::string_view rest) {
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    rest = rest.substr(slash + 1);
  }
}

// The value of a response header that occurs exactly once and is visible
// ASCII; the same rule the dispatcher applies to request headers.
std::optional<std::string> single_header(const net::HttpHeaders& headers, std::string_view name) {
  LocalRequest view;
  for (const auto& [n, v] : headers) {
    if (n == name) view.headers.emplace_back(n, v);
  }
  return header_text(view, name);
}

// The remote answer's body, handed on as it arrives.
class RemoteBody final : public net::BodySource {
 public:
  explicit RemoteBody(net::HttpBodyReader reader) : reader_(std::move(reader)) {}

  asio::awaitable<Result<std::optional<std::string>, Error>> next() override {
    auto chunk = co_await reader_.next_chunk();
    if (!chunk.ok()) {
      co_return fail(Error{std::string(chunk.error().code()), chunk.error().message});
    }
    // A body cut by a bare close cannot be told from a whole one; it must
    // not end like one.
    if (!*chunk && !reader_.body_complete()) {
      co_return fail(Error{"response_truncated", "the response body may have been cut short"});
    }
    co_return std::move(*chunk);
  }

 private:
  net::HttpBodyReader reader_;
};

// The client's body as it is passed on, failing once more than the limit
// has gone through.
class LimitedBody final : public net::BodySource {
 public:
  LimitedBody(std::shared_ptr<net::BodySource> inner, std::uint64_t limit)
      : inner_(std::move(inner)), limit_(limit) {}

  asio::awaitable<Result<std::optional<std::string>, Error>> next() override {
    auto piece = co_await inner_->next();
    if (piece.ok() && *piece) {
      passed_ += (*piece)->size();
      if (passed_ > limit_) {
        co_return fail(
            Error{"body_too_large", "the body is over " + std::to_string(limit_) + " bytes"});
      }
    }
    co_return piece;
  }

 private:
  std::shared_ptr<net::BodySource> inner_;
  std::uint64_t limit_;
  std::uint64_t passed_ = 0;
};

LocalResponse assemble_answer(net::HttpStreamedResponse& remote) {
  LocalResponse answer;
  answer.status = remote.status;
  for (std::string_view name : kPassedResponseHeaders) {
    for (const auto& [n, v] : remote.headers) {
      if (n == name) answer.headers.emplace_back(n, v);
    }
  }
  answer.body_stream = std::make_shared<RemoteBody>(std::move(remote.body));
  return answer;
}

// Drops every cached row of the profile without denying it, so the next pass
// rebuilds it from the remote service.
Result<void, projection::StoreError> reset_whole_profile(projection::ProjectionStore& store,
                                                         const auth::Principal& principal) {
  if (auto checked = projection::check_profile_key(principal); !checked.ok()) return checked;
  projection::SessionsGuard sessions(store);
  if (!sessions.ok()) return fail(sessions.error());
  auto& state = projection::sync_state_for(*sessions, principal.profile_key);
  return projection::reset_profile_rows(store, principal.profile_key, state, std::nullopt, false);
}

LocalError unconfirmed_or(bool write, std::string_view read_code) {
  return LocalError(write ? "request_unconfirmed" : std::string(read_code), 502);
}

}  // namespace

std::optional<projection::RoomTarget> classify_proxied_change(std::string_view method,
                                                              std::string_view path, int status,
                                                              std::string_view error_code,
                                                              bool success) {
  if (!path.starts_with(ipc::kRemoteApiPrefix)) return std::nullopt;
  const auto segments = split_segments(path.substr(ipc::kRemoteApiPrefix.size()));
  if (segments.size() < 2) return std::nullopt;
  const std::string_view first = segments[0];
  std::string kind;
  if (first == "topics") {
    kind = "topics";
  } else if (first == "dm" || first == "conversations") {
    kind = "conversations";
  } else {
    return std::nullopt;
  }
  const std::string id(segments[1]);
  if (method == "GET") {
    const bool shape =
        segments.size() == 2 ||
        (segments.size() == 3 && (segments[2] == "messages" || segments[2] == "mentions"));
    const bool gone = (status == 403 && error_code == "forbidden") ||
                      (status == 404 && error_code == "not_found");
    if (shape && gone) return projection::RoomTarget{kind, id};
    return std::nullopt;
  }
  if (method == "POST" && first == "topics" && segments.size() == 3 && segments[2] == "leave" &&
      success) {
    return projection::RoomTarget{"topics", id};
  }
  if (method == "PUT" && first == "dm" && segments.size() == 3 && segments[2] == "clear" &&
      success) {
    return projection::RoomTarget{"conversations", id};
  }
  if (method == "DELETE" && first == "topics" && segments.size() == 4 &&
      segments[2] == "messages" && success) {
    return projection::RoomTarget{"topics", id};
  }
  return std::nullopt;
}

std::optional<std::string> split_api_path_segments(std::string_view path) {
  if (!path.starts_with("/")) return std::nullopt;
  const auto raw = split_segments(path.substr(1));
  if (raw.size() != 4) return std::nullopt;
  std::array<std::string, 4> decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto segment = ipc::percent_decode_strict(raw[i]);
    if (!segment) return std::nullopt;
    decoded[i] = std::move(*segment);
  }
  if (decoded[0] != "v1" || decoded[1] != "agent" || decoded[2] != "connections") {
    return std::nullopt;
  }
  if (!records::is_prefixed_hex_id(decoded[3], records::kAgentConnectionPrefix)) {
    return std::nullopt;
  }
  return decoded[3];
}

asio::awaitable<RouteResult> proxy_remote_request(std::shared_ptr<DaemonState> state,
                                                  LocalRequest request, std::string origin,
                                                  std::optional<auth::Principal> principal,
                                                  std::uint64_t body_limit) {
  const std::string& method = request.method;
  const bool write = method != "GET" && method != "HEAD" && method != "OPTIONS";
  // A write's chunked body is taken whole first, within the row's limit, so
  // that the remote service gets it with its length. A body that could not be
  // read whole is refused as one over the limit: the connection's own limit
  // is the same, and its failure must not stand in for this answer. GET and
  // HEAD keep theirs as it comes.
  if (request.body_stream && !request.body_upper && method != "GET" && method != "HEAD") {
    std::shared_ptr<net::BodySource> source = std::move(request.body_stream);
    for (;;) {
      auto piece = co_await source->next();
      if (!piece.ok()) co_return fail(LocalError("body_too_large", 413));
      if (!*piece) break;
      if ((*piece)->size() > body_limit - request.body.size()) {
        co_return fail(LocalError("body_too_large", 413));
      }
      request.body += **piece;
    }
  }
  // The body limit is checked before anything is sent; the server flags a
  // body it would not read whole, and a body of known length is held to
  // it again as it passes.
  if (request.body_lower > body_limit || request.body_too_large ||
      request.body.size() > body_limit) {
    co_return fail(LocalError("body_too_large", 413));
  }
  const auto target = split_origin_form(request.target);
  const std::string path = target ? target->path : request.target;

  // A Human's sign-out never overlaps an Agent operation.
  std::optional<PermitHold> agents_lock;
  if (method == "DELETE" && path == kSessionPath && principal && auth::is_human(*principal)) {
    agents_lock = co_await acquire_permit(state->agents->agents_lock());
    if (!agents_lock) co_return fail(unconfirmed_or(write, "network_error"));
  }

  net::HttpRequest outgoing;
  outgoing.method = method;
  outgoing.url = origin + request.target;
  for (std::string_view name : kForwardedRequestHeaders) {
    for (const auto& [n, v] : request.headers) {
      if (n == name) outgoing.headers.emplace_back(n, v);
    }
  }
  // The server gives a body stream only where the framing says there is a
  // body; one of unknown length goes on in chunks.
  if (request.body_stream) {
    outgoing.body_source =
        std::make_shared<LimitedBody>(std::move(request.body_stream), body_limit);
    outgoing.body_source_length = request.body_upper;
  } else {
    outgoing.body = std::move(request.body);
  }

  auto sent = co_await state->http->send_streaming(std::move(outgoing));
  if (!sent.ok()) co_return fail(unconfirmed_or(write, "network_error"));
  net::HttpStreamedResponse& remote = *sent;
  if (!principal) co_return assemble_answer(remote);

  const std::string kind(auth::kind_name(*principal));
  const auto actor = single_header(remote.headers, ipc::kActorHeader);
  const std::string error_code = single_header(remote.headers, ipc::kErrorCodeHeader).value_or("");
  const bool actor_matches = actor && *actor == kind;
  const bool success = remote.status >= 200 && remote.status < 300;
  if (success && !actor_matches) co_return fail(unconfirmed_or(write, "invalid_response"));

  DaemonState& daemon = *state;
  // Local follow-ups go through the store gateway. After a remote write
  // succeeded, a failing follow-up must not turn the answer into a failure
  // the client would retry.
  auto forget = [&]() -> asio::awaitable<std::optional<LocalError>> {
    auto forgetting = daemon.store.run(
        [&](projection::ProjectionStore& store) -> Result<void, projection::StoreError> {
          return daemon.live_profiles.forget_live_profile(
              *principal, [&](const auth::Principal& p) {
                return projection::reset_profile_target(store, p, std::nullopt);
              });
        });
    auto reset = co_await std::move(forgetting);
    if (reset.ok()) co_return std::nullopt;
    co_return projection_error_to_local(reset.error());
  };

  if (remote.status == 401 && error_code == "unauthorized") {
    if (auto failed = co_await forget()) co_return fail(std::move(*failed));
    co_return assemble_answer(remote);
  }
  if (success && method == "DELETE" && path == kSessionPath) {
    if (co_await forget()) co_return fail(LocalError("request_unconfirmed", 502));
    co_return assemble_answer(remote);
  }
  if (remote.status == 204 && method == "DELETE" && auth::is_human(*principal)) {
    if (auto connection = split_api_path_segments(path)) {
      // The remote revocation stands; a revocation the Daemon could not
      // record is still the answer, so the caller learns it is not yet held.
      auto recording = daemon.store.run([&](projection::ProjectionStore& db) {
        return agents::record_connection_revocation(*daemon.agents, db, *principal, *connection);
      });
      auto recorded = co_await std::move(recording);
      co_await keep_profile_live(daemon, *principal, true);
      if (!recorded.ok()) {
        co_return fail(agents_error_to_local(std::move(recorded).error()));
      }
      co_return assemble_answer(remote);
    }
  }
  if (actor_matches) {
    if (auto room = classify_proxied_change(method, path, remote.status, error_code, success)) {
      const bool agent = auth::is_agent(*principal);
      if (!(agent && remote.status == 403 && !path.ends_with("/messages"))) {
        auto resetting = daemon.store.run([&](projection::ProjectionStore& store) {
          return projection::reset_profile_target(store, *principal, room);
        });
        auto reset = co_await std::move(resetting);
        if (!reset.ok()) {
          if (!(success && write)) co_return fail(projection_error_to_local(reset.error()));
          // The remote change stands. A room the cache cannot name is dropped
          // with the whole profile; a cache that cannot be reset leaves the
          // outcome unconfirmed.
          if (reset.error().kind != projection::StoreErrorKind::kInvalidRoom) {
            co_return fail(LocalError("request_unconfirmed", 502));
          }
          auto dropping = daemon.store.run([&](projection::ProjectionStore& store) {
            return reset_whole_profile(store, *principal);
          });
          auto whole = co_await std::move(dropping);
          if (!whole.ok()) co_return fail(LocalError("request_unconfirmed", 502));
        }
      }
      co_await keep_profile_live(daemon, *principal, true);
      co_return assemble_answer(remote);
    }
  }
  if (success) co_await keep_profile_live(daemon, *principal, write);
  co_return assemble_answer(remote);
}

}  // namespace brackwen::daemon
