// The pieces of HTTP/1.1 messages that both clients share, the pooled one of
// http_client.cpp and the one-connection one of http_connection.cpp: the
// framing of a request and the reader of an answer. Internal to net/; only
// those two sources include it.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/net/http_client.h"

namespace brackwen::net {

bool is_token(std::string_view text);
// A header value must not end the header line early or carry control bytes
// other than tab.
bool is_field_value(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view text);

// Whether the request's body comes from its body source.
bool is_streamed(const HttpRequest& request);

// The request as it goes on the wire: `request.headers` in order, "host"
// unless given, "accept: */*" unless given, the body framed by the client.
// The body (when not streamed) is moved out of `request`.
Result<boost::beast::http::request<boost::beast::http::string_body>, HttpError> build_request(
    HttpRequest& request, std::string_view host_header, std::string_view path_and_query);

// Collects an answer as it arrives: Beast's own fields container would group
// repeated names together, while the caller gets the headers in wire order.
class ResponseReader final : public boost::beast::http::basic_parser<false> {
 public:
  // Largest status line plus headers accepted.
  static constexpr std::uint32_t kMaxHead = 256 * 1024;

  // No `max_body`: the body is handed on as it arrives, so any length goes.
  ResponseReader(std::optional<std::size_t> max_body, bool is_head);

  int status = 0;
  HttpHeaders headers;
  std::string body;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::system::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::system::error_code&) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code&) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view bytes, boost::system::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                 boost::system::error_code&) override;
  void on_finish_impl(boost::system::error_code&) override {}

  bool reserve_body_ = false;
};

// An error of Beast's HTTP parser (as opposed to one of the connection).
bool is_parse_error(const boost::system::error_code& ec);

}  // namespace brackwen::net
