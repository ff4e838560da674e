// The Daemon's local API as one table: for each route its method and path,
// the handler that serves it, and what it needs before the handler runs.
// The dispatcher routes by this table alone, and meets each need in one
// fixed order (dispatcher.h).
//
// Adding a route:
//   - Spell its path in local-ipc/local_api.h, so that tolve and the worker
//     name it as the Daemon does.
//   - Write its handler beside the handlers of its kind (routes.h declares
//     them), and a RouteHandler in route_table.cpp that hands it the call;
//     a handler that reads or passes on a body takes the row's limit from
//     the call and keeps none of its own.
//   - Add its row to the table in route_table.cpp above every row whose
//     path or prefix also covers it: the first row that matches serves.
//   - Declare its needs: who may call it, the expected-actor check, its
//     body and limit, and how a stop meets it. A route whose work waits
//     only for the blocking pool is served to its end (a stop cannot cut a
//     pool hop short); one that waits for the network, the worker, a
//     client's body or a lock is raced against the stop.
//   - Test it through the socket in testing/local_api_test.cpp or the
//     route's own integration test.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/local_error.h"
#include "runtime/daemon/local_request.h"
#include "runtime/daemon/local_response.h"
#include "runtime/daemon/request_checks.h"

namespace brackwen::daemon {

// The methods a row serves, as bits.
namespace method_bits {
inline constexpr std::uint8_t kGet = 1;
inline constexpr std::uint8_t kHead = 2;
inline constexpr std::uint8_t kPost = 4;
inline constexpr std::uint8_t kPut = 8;
inline constexpr std::uint8_t kDelete = 16;
inline constexpr std::uint8_t kOther = 32;
inline constexpr std::uint8_t kAny = 63;
}  // namespace method_bits

// The bit of a request's method.
std::uint8_t method_bit(std::string_view method);

enum class PathMatch : std::uint8_t {
  kExact,
  kPrefix,       // the path begins with the row's text
  kExactOrUnder  // the row's path itself, or any path under it and "/"
};

enum class QueryRule : std::uint8_t {
  kAny,      // with or without a query
  kAbsent,   // the row serves only a target without a query
  kRefused,  // a query is refused (400 "invalid_request") before the credential
};

// What the row asks of the cache-read header (ipc::kLocalReadHeader).
enum class LocalReadRule : std::uint8_t {
  kAny,
  kSnapshot,  // present once, asking for the snapshot read
  kPresent,   // present, whatever it says
  kAbsent,
};

// Who may call: the credential the row needs. Without one where it needs
// one: 401 "unauthorized"; a credential that is not valid is 401 wherever it
// is read, and a missing or refused API origin is 400 "invalid_config".
enum class Credential : std::uint8_t {
  kNotRead,  // answered before any credential or origin is looked at
  // The local operator's: a request that carries a credential is refused
  // (403 "local_operator_required"); the origin header is passed on as it is.
  kRefused,
  kOptional,  // passed on when there is one
  kRequired,  // of any kind
  // A Human's. The handler refuses another kind (403 "actor_mismatch") once
  // it has told its sub-routes apart, so that an unknown one is 404 first.
  kHuman,
  // A Human's, or none for a GET, which then reads neither the origin nor a
  // credential (and must name no expected actor).
  kHumanOrNoneForGet,
};

// The check of the actor the client expects (ipc::kExpectActorHeader).
enum class ExpectedActor : std::uint8_t {
  kNotRead,
  // When named, it must be the credential's kind; named without a
  // credential it never is (403 "actor_mismatch").
  kMatches,
  // As kMatches; the handler also requires "human" to be named where its
  // sub-route asks for it.
  kMatchesThenHuman,
};

enum class BodyPolicy : std::uint8_t {
  // Known to be empty: any other body is refused at once (400
  // "invalid_request").
  kEmpty,
  // Read whole as JSON by the handler, once its own checks before the body
  // have passed, at most the row's `body_limit` bytes (handed to it in the
  // RouteCall); a body the server did not read for its size is refused
  // first (400 "invalid_request").
  kJson,
  // As kJson, but the handler also answers a body the server did not read
  // (413 "body_too_large").
  kJsonSizedByHandler,
  // Passed on to the remote service as it arrives, at most the row's
  // `body_limit` bytes (handed to the handler as for kJson).
  kPassedOn,
  // Allowed and never read: the answer does not depend on it.
  kUnread,
};

// How the Daemon's stop meets a request of the row.
enum class StopRace : std::uint8_t {
  kAtOnce,  // answered without waiting: nothing to race
  kRaced,   // a stop answers at once; the handler is cancelled
  // Served to its end; the stop is polled after it. Only for a row whose
  // work waits for nothing but hops to the blocking pool, which a stop
  // cannot cut short.
  kServedToEnd,
};

// What a handler is given: the request, its checked target, where the row
// reads them, the normalised API origin and the principal, and the row's
// limit of the body it reads or passes on, which is the only limit the
// handler holds the body to.
struct RouteCall {
  std::shared_ptr<DaemonState> state;
  LocalRequest request;
  TargetParts target;
  std::string origin;
  std::optional<auth::Principal> principal;
  std::uint64_t body_limit = 0;
};

using RouteHandler = boost::asio::awaitable<Result<LocalResponse, LocalError>> (*)(RouteCall call);
// For a row answered at once.
using AtOnceHandler = LocalResponse (*)(const DaemonState& state);

struct Route {
  std::uint8_t methods;
  PathMatch match;
  std::string_view path;
  QueryRule query;
  LocalReadRule local_read;
  Credential credential;
  ExpectedActor actor;
  BodyPolicy body;
  std::uint64_t body_limit;  // of a body that is read or passed on
  StopRace stop;
  RouteHandler handler;   // every row but those answered at once
  AtOnceHandler at_once;  // only those
};

// What a request is matched by.
struct RouteKey {
  std::uint8_t method;
  std::string_view path;
  bool has_query = false;
  LocalReadRule local_read = LocalReadRule::kAbsent;  // kAbsent, kSnapshot or kPresent
};

// The first row that serves `key`; the last row serves every request.
const Route& find_route(const RouteKey& key);

}  // namespace brackwen::daemon
