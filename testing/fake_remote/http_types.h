// The fake remote service's view of one HTTP exchange, free of any transport
// type, so that the routes never see the socket and a later upgrade path
// (realtime WebSocket) can sit beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen::fake_remote {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;                 // as received: path and query
  std::string path;                   // the path part, still percent-encoded
  std::vector<std::string> segments;  // the path split at "/", each decoded
  HeaderList query;                   // decoded pairs, in order
  HeaderList headers;                 // names as received, in order
  std::string body;

  // Values of a header, compared without regard to case, in order.
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;  // sent in this order; repeated names stay repeated
  std::string body;

  void set_header(std::string_view name, std::string value);
  void remove_header(std::string_view name);
};

// Splits the request target into path, decoded segments and query pairs;
// false when the target is not an origin-form URL.
bool parse_target(Request& request);

// A reply with a JSON body already written by the caller.
Response json_reply(int status, std::string body);
Response no_content();
// The service's error shape: {"error":{"code":...,"message":...}} with the
// code repeated in "x-brackwen-error-code".
Response error_reply(int status, std::string_view code, std::string_view message);

bool iequals(std::string_view a, std::string_view b);

}  // namespace brackwen::fake_remote
