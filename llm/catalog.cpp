/*
 * Collects a provider's model list, page by page, into one vector with unique ids.
 * fetch_model_catalog sends a request, checks status, headers and size, parses the body with
 * read_catalog_page and vets the entries; for the Anthropic format it then carries last_id into
 * the next request. The limits on requests, bytes and entries run across the whole loop, and a
 * failure on a later page discards what was gathered before. fetch_model_catalog_within races all
 * of this against one timer.
 */
#include "llm/catalog.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "llm/endpoint.h"
#include "llm/provider_client.h"
#include "llm/white_space.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/utf8.h"

namespace brackwen::llm {

namespace {

using Json = nlohmann::ordered_json;

// A missing display_name is no error: the field stays empty and fetch_model_catalog uses the id as
// the name.
Result<CatalogEntry, Error> read_entry(const Json& value) {
  CatalogEntry entry;
  const json::Field fields[] = {
      {"id", json::Presence::kRequired, json::into(entry.id, json::read_text)},
      {"display_name", json::Presence::kOptional, json::into(entry.display_name, json::read_text)},
  };
  BRACKWEN_TRY(json::read_record(value, json::kTolerantRecord, fields));
  return entry;
}

// Text that is not valid UTF-8 counts as having one, so the caller refuses it. Decoding has to
// come first: "À" is the bytes C3 80, and a bytewise test would take 80 for a control character.
bool has_control_character(std::string_view text) {
  const auto decoded = ipc::decode_utf8(text);
  if (!decoded) return true;
  for (const char32_t c : *decoded) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool passes_secret_check(std::string_view text, std::string_view key) {
  return text_is_free_of_key(text, key);
}

// Meant for any status but 200. A redirect such as 302 is kUnsupported, not followed here, while
// 429, 500 and even 204 fall through to kUnavailable.
CatalogError error_for_status(int status) {
  if (status == 401 || status == 403) return CatalogError::kRejected;
  if ((status >= 300 && status <= 399) || status == 404 || status == 405) {
    return CatalogError::kUnsupported;
  }
  return CatalogError::kUnavailable;
}

// url must not have a query yet. The caller passes the base URL each time, so a new cursor
// replaces the last one: ".../models" and "abc" give ".../models?after_id=abc".
std::string with_cursor(const std::string& url, const std::string& cursor) {
  // The cursor follows the model id rule, so it needs no escape; it is
  // encoded all the same so that the query stays well-formed.
  return url + "?after_id=" + boost::urls::encode(cursor, boost::urls::unreserved_chars);
}

using Fetched = std::optional<Result<std::vector<CatalogModel>, CatalogError>>;

// The race below needs a default-constructible result.
boost::asio::awaitable<Fetched> fetch_into_optional(net::HttpClient& client, std::string url,
                                                    Credentials credentials) {
  // A finished fetch, failed or not, fills the optional. Empty is therefore left to mean that no
  // result arrived.
  co_return co_await fetch_model_catalog(client, std::move(url), std::move(credentials));
}

}  // namespace

// kUnavailable shares the return after the switch, which also catches a value outside the enum.
// Without a default label, compilers can warn when a new enumerator is not handled.
CatalogErrorInfo catalog_error_info(CatalogError error) {
  switch (error) {
    case CatalogError::kKeyRequired:
      return {"model_catalog_key_required", 400};
    case CatalogError::kInvalidConnection:
      return {"invalid_model_connection", 400};
    case CatalogError::kRejected:
      return {"model_catalog_rejected", 502};
    case CatalogError::kUnsupported:
      return {"model_catalog_unsupported", 502};
    case CatalogError::kMalformed:
      return {"model_catalog_malformed", 502};
    case CatalogError::kLimit:
      return {"model_catalog_limit", 502};
    case CatalogError::kTimeout:
      return {"model_catalog_timeout", 504};
    case CatalogError::kUnavailable:
      break;
  }
  return {"model_catalog_unavailable", 502};
}

// Checks only the shape of the page. Id rules, size limits and the meaning of has_more are left to
// fetch_model_catalog.
Result<CatalogPage, Error> read_catalog_page(std::string_view bytes) {
  return json::read_json_text(bytes, [](const Json& value) -> Result<CatalogPage, Error> {
    CatalogPage page;
    const json::Field fields[] = {
        {"data", json::Presence::kRequired, json::into(page.data, json::list_of(read_entry))},
        {"has_more", json::Presence::kOptional, json::into(page.has_more, json::read_bool)},
        {"last_id", json::Presence::kOptional, json::into(page.last_id, json::read_text)},
    };
    BRACKWEN_TRY(json::read_record(value, json::kTolerantRecord, fields));
    return page;
  });
}

// The URL and credentials are taken by value so that the coroutine owns them across suspensions;
// client is a reference and must outlive it.
boost::asio::awaitable<Result<std::vector<CatalogModel>, CatalogError>> fetch_model_catalog(
    net::HttpClient& client, std::string models_url, Credentials credentials) {
  std::vector<CatalogModel> models;
  std::set<std::string, std::less<>> taken;
  std::set<std::string, std::less<>> cursors;
  std::optional<std::string> cursor;
  std::size_t requests = 0;
  std::size_t bytes_read = 0;
  std::size_t entries = 0;
  for (;;) {
    // Tested before counting, so exactly kCatalogMaxRequests requests may go out. Needing one more
    // is an error, not a shortened list.
    if (requests == kCatalogMaxRequests) co_return fail(CatalogError::kLimit);
    ++requests;
    net::HttpRequest request;
    request.url = cursor ? with_cursor(models_url, *cursor) : models_url;
    add_provider_headers(request, credentials.format, credentials.key);
    request.headers.emplace_back("accept", "application/json");
    // Asks for an uncompressed body, because an answer with a content-encoding header is refused
    // below.
    request.headers.emplace_back("accept-encoding", "identity");
    auto answer = co_await client.send_streaming(std::move(request));
    if (!answer) co_return fail(CatalogError::kUnavailable);
    if (answer->status != 200) co_return fail(error_for_status(answer->status));
    if (!has_media_type(answer->headers, "application/json") ||
        has_header(answer->headers, "content-encoding")) {
      co_return fail(CatalogError::kMalformed);
    }
    // Whichever is smaller, the page limit or what is left of the total. As bytes_read grows by at
    // most limit per page, the subtraction cannot wrap below zero.
    const std::size_t limit = std::min(kCatalogPageBytes, kCatalogTotalBytes - bytes_read);
    // Refuses an oversized page before reading it. A missing length is no error, as the read below
    // is bounded too.
    if (const auto length = declared_length(answer->headers); length && *length > limit) {
      co_return fail(CatalogError::kLimit);
    }
    auto body = co_await read_body_limited(answer->body, limit);
    if (!body) {
      co_return fail(body.error() == BodyFailure::kTooLarge ? CatalogError::kLimit
                                                            : CatalogError::kUnavailable);
    }
    bytes_read += body->size();

    auto page = read_catalog_page(*body);
    if (!page) co_return fail(CatalogError::kMalformed);
    // Counts entries before duplicates are dropped, so repeated ids use up the limit as well.
    entries += page->data.size();
    if (entries > kCatalogMaxEntries) co_return fail(CatalogError::kLimit);

    bool more = false;
    if (credentials.format == ProviderFormat::kAnthropic) {
      // This format has to state has_more. In other formats it may be absent, and true is refused
      // because their further pages are not followed.
      if (!page->has_more) co_return fail(CatalogError::kMalformed);
      more = *page->has_more;
      if (more) {
        // The cursor must be the id of the page's last entry and must be new. With pages ending in
        // a, b and a again, the third is refused; otherwise the loop would ask for the same pages
        // until the request limit.
        const auto& last = page->last_id;
        if (!last || page->data.empty() || *last != page->data.back().id ||
            !is_valid_model_id(*last) || !passes_secret_check(*last, credentials.key) ||
            cursors.contains(*last)) {
          co_return fail(CatalogError::kMalformed);
        }
        cursors.insert(*last);
        cursor = *last;
      }
    } else if (page->has_more.value_or(false)) {
      co_return fail(CatalogError::kUnsupported);
    }

    for (auto& entry : page->data) {
      // The id is the fallback: " Foo " becomes "Foo", while a display name of blanks alone leaves
      // the id in place.
      std::string name = entry.id;
      if (entry.display_name) {
        const std::string_view trimmed = trim_white_space(*entry.display_name);
        if (!trimmed.empty()) name = std::string(trimmed);
      }
      // One bad entry fails the whole catalog. This runs before the duplicate test, so a repeated
      // id with a bad name fails too.
      if (!is_valid_model_id(entry.id) || !passes_secret_check(entry.id, credentials.key) ||
          name.size() > kCatalogMaxNameBytes || has_control_character(name) ||
          !passes_secret_check(name, credentials.key)) {
        co_return fail(CatalogError::kMalformed);
      }
      // The first entry with an id wins, and its name is kept. The set takes a copy of the id
      // because the next step moves the original away.
      if (taken.contains(entry.id)) continue;
      taken.insert(entry.id);
      models.push_back(CatalogModel{std::move(entry.id), std::move(name)});
    }
    if (!more) co_return models;
  }
}

boost::asio::awaitable<Result<std::vector<CatalogModel>, CatalogError>> fetch_model_catalog_within(
    net::HttpClient& client, std::string models_url, Credentials credentials,
    std::chrono::milliseconds deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The timer starts once, so the deadline covers all pages together, not each request.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // The operator ends when one side succeeds and cancels the other. An exception does not count as
  // success, so a fetch that throws leaves the timer to finish.
  auto race = fetch_into_optional(client, std::move(models_url), std::move(credentials)) ||
              timer.async_wait(boost::asio::use_awaitable);
  auto raced = co_await std::move(race);
  // Index 0 is the fetch. Its own errors, such as kRejected, are passed on unchanged; only a win
  // by the timer or an empty optional becomes kTimeout.
  if (raced.index() == 0 && std::get<0>(raced)) co_return std::move(*std::get<0>(raced));
  co_return fail(CatalogError::kTimeout);
}

}  // namespace brackwen::llm
