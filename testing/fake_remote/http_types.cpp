/*
 * Gives the routes their lookups on a request and their builders for answers. parse_target has to
 * run before path, segments or query are read, since it fills them from target. Header names are
 * compared without regard to case, query names exactly; a single lookup gives the first match.
 */
#include "testing/fake_remote/http_types.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

namespace brackwen::fake_remote {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters because std::tolower is undefined for negative values, which a plain
           // char may hold for bytes above 127.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void Response::set_header(std::string_view name, std::string value) {
  // Drops each copy of the name first, so one value remains, and it moves to the end of the list.
  // The name must not point into this response's own headers, because they change before it is
  // copied.
  remove_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return iequals(header.first, name); });
}

bool parse_target(Request& request) {
  // The parsed URL is a view into request.target, so the target must stay unchanged until the
  // loops below are done. On failure the other fields keep their old values.
  auto url = boost::urls::parse_origin_form(request.target);
  if (!url) return false;
  request.path = std::string(url->encoded_path());
  request.segments.clear();
  // Segments are decoded after splitting: "/a%2Fb" gives the single segment "a/b", while path
  // keeps "%2F".
  for (auto segment : url->segments()) request.segments.push_back(std::string(segment));
  request.query.clear();
  for (auto param : url->params()) {
    request.query.emplace_back(std::string(param.key), std::string(param.value));
  }
  return true;
}

Response json_reply(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.emplace_back("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

Response no_content() {
  Response response;
  response.status = 204;
  return response;
}

Response error_reply(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  Response response = json_reply(status, body.dump());
  response.headers.emplace_back("x-brackwen-error-code", std::string(code));
  return response;
}

}  // namespace brackwen::fake_remote
