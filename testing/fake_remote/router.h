// Matches a request to its route, resolves the caller from its bearer
// credential and stamps every answer with the caller's actor kind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_remote/http_types.h"
#include "testing/fake_remote/state.h"

namespace brackwen::fake_remote {

class FaultSet;
class RealtimeHub;
class RequestLog;

// Who may call a route.
enum class Access { anyone, signed_in, human, agent, control };

struct RouteContext {
  FakeState& state;
  FaultSet& faults;
  RequestLog& log;
  RealtimeHub& realtime;
  const Request& request;
  const Principal* principal;                 // set for every route but anyone/control
  std::map<std::string, std::string> params;  // "{name}" segments of the pattern

  const std::string& param(const std::string& name) const { return params.at(name); }
};

using Handler = std::function<Response(RouteContext&)>;

class Router {
 public:
  Router(FakeState& state, FaultSet& faults, RequestLog& log, RealtimeHub& realtime)
      : state_(state), faults_(faults), log_(log), realtime_(realtime) {}

  // `pattern` is a path such as "/v1/topics/{id}/messages"; a "{name}"
  // segment matches any one segment.
  void add(std::string method, std::string_view pattern, Access access, Handler handler);

  Response dispatch(const Request& request);

  // The caller's actor word: "human", "agent" or "anonymous".
  std::string actor_of(const Request& request) const;
  // An error answer as the route itself would have given it.
  Response error(const Request& request, int status, std::string_view code,
                 std::string_view message) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> pattern;
    Access access;
    Handler handler;
  };

  // nullopt without credential; an empty Principal id for an unknown one.
  std::optional<Principal> principal_of(const Request& request) const;

  FakeState& state_;
  FaultSet& faults_;
  RequestLog& log_;
  RealtimeHub& realtime_;
  std::vector<Route> routes_;
  std::uint64_t next_request_ = 1;
};

void add_control_routes(Router& router);
void add_identity_routes(Router& router);
void add_list_routes(Router& router);
void add_message_routes(Router& router);
void add_agent_routes(Router& router);
void add_device_routes(Router& router);
void add_topic_routes(Router& router);

}  // namespace brackwen::fake_remote
