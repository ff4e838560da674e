/*
 * Builds a request ready for the wire and collects the answer as Beast's parser takes it apart. On
 * the way out, names and values are checked before they enter the message, the framing is decided
 * last, and a refusal comes back as an invalid_request error, also when Beast throws. On the way
 * in, the parser calls back for the status line, each header and each piece of body, so the
 * collected fields are complete only once the parser is done. Nothing here does I/O; the caller
 * moves the bytes.
 */
#include "local-ipc/net/http_message.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <exception>

namespace brackwen::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

HttpError message_error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message), false, false};
}

}  // namespace

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Bytes from 0x80 up pass, as does an empty value. The cast matters where char is signed: without
// it those bytes would be negative and fall under 0x20.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_streamed(const HttpRequest& request) {
  // An unknown length counts as 1, so the source is used; a source known to hold 0 bytes is not
  // streamed, and `request.body` is sent instead.
  return request.body_source && request.body_source_length.value_or(1) > 0;
}

Result<http::request<http::string_body>, HttpError> build_request(HttpRequest& request,
                                                                  std::string_view host_header,
                                                                  std::string_view path_and_query) {
  if (!is_token(request.method)) {
    return fail(message_error(HttpErrorKind::invalid_request, "the method is not a valid token"));
  }
  http::request<http::string_body> message;
  try {
    message.version(11);
    message.method_string(request.method);
    message.target(path_and_query);
    const auto has = [&](std::string_view name) {
      return std::any_of(request.headers.begin(), request.headers.end(),
                         [&](const auto& header) { return iequals(header.first, name); });
    };
    // Goes in ahead of the caller's headers. A "host" among those wins, and an empty `host_header`
    // adds none.
    if (!has("host") && !host_header.empty()) message.insert(http::field::host, host_header);
    for (const auto& [name, value] : request.headers) {
      if (!is_token(name)) {
        return fail(
            message_error(HttpErrorKind::invalid_request, "a header name is not a valid token"));
      }
      if (!is_field_value(value)) {
        return fail(
            message_error(HttpErrorKind::invalid_request,
                          "the value of header \"" + lower(name) + "\" holds control characters"));
      }
      // `insert` adds beside an equal name where `set` would replace it, so repeated headers
      // survive.
      message.insert(name, value);
    }
    if (!has("accept")) message.insert(http::field::accept, "*/*");
    // The framing of the body is the client's alone.
    message.erase(http::field::content_length);
    message.erase(http::field::transfer_encoding);
    const bool streamed = is_streamed(request);
    if (!streamed) message.body() = std::move(request.body);
    // Throws for a TRACE with a non-empty string body; the catch below turns that into an error. A
    // streamed body is still empty here, so its framing is set afterwards.
    message.prepare_payload();
    if (streamed) {
      // Beast refuses a body on TRACE when it frames one itself; so does this.
      if (message.method() == http::verb::trace) {
        return fail(
            message_error(HttpErrorKind::invalid_request, "a TRACE request carries no body"));
      }
      // A source of known length 10 goes out with "content-length: 10", one of unknown length
      // chunked. Either call replaces the framing that `prepare_payload` chose.
      if (request.body_source_length) {
        message.content_length(*request.body_source_length);
      } else {
        message.chunked(true);
      }
    }
  } catch (const std::exception& e) {
    return fail(message_error(HttpErrorKind::invalid_request,
                              std::string("the request cannot be framed: ") + e.what()));
  }
  return message;
}

ResponseReader::ResponseReader(std::optional<std::size_t> max_body, bool is_head)
    : reserve_body_(max_body.has_value()) {
  header_limit(kMaxHead);
  if (max_body) {
    body_limit(static_cast<std::uint64_t>(*max_body));
  } else {
    body_limit(boost::none);
  }
  // The answer to HEAD announces a length but carries no body.
  if (is_head) skip(true);
}

void ResponseReader::on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                                     error_code& ec) {
  ec = http::error::bad_version;
}

void ResponseReader::on_response_impl(int code, beast::string_view, int, error_code&) {
  status = code;
}

void ResponseReader::on_field_impl(http::field, beast::string_view name, beast::string_view value,
                                   error_code&) {
  headers.emplace_back(lower(name), std::string(value));
}

// A chunked answer has no length here and grows as it arrives. Without a limit nothing is
// reserved, since the announced length could be any number.
void ResponseReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A body collected whole is reserved at once; the body limit has already
  // refused a longer announced length.
  if (length && reserve_body_) body.reserve(static_cast<std::size_t>(*length));
}

std::size_t ResponseReader::on_body_impl(beast::string_view bytes, error_code&) {
  body.append(bytes.data(), bytes.size());
  // The count tells the parser how much was taken; a smaller one would leave the rest unconsumed.
  return bytes.size();
}

std::size_t ResponseReader::on_chunk_body_impl(std::uint64_t, beast::string_view bytes,
                                               error_code&) {
  body.append(bytes.data(), bytes.size());
  return bytes.size();
}

bool is_parse_error(const error_code& ec) {
  // All of Beast's HTTP errors share one category, so `bad_version` merely serves to obtain it.
  return ec.category() == error_code(http::error::bad_version).category();
}

}  // namespace brackwen::net
