/*
 * Collects a request's JSON body as text, without parsing it, under a size limit and a deadline.
 * The content type is checked first, then the size known so far, and only then is a body already
 * in memory returned or a streamed one gathered piece by piece.
 */
#include "runtime/daemon/json_body.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "runtime/daemon/agent_route_classes.h"

namespace brackwen::daemon {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using Piece = std::optional<Result<std::optional<std::string>, Error>>;

asio::awaitable<Piece> next_piece(std::shared_ptr<net::BodySource> source) {
  co_return co_await source->next();
}

}  // namespace

// The request is held by reference across every wait, so the caller must keep it alive until the
// coroutine ends.
asio::awaitable<Result<std::string, LocalError>> read_json_body(
    const LocalRequest& request, std::size_t limit, std::chrono::milliseconds deadline) {
  if (auto typed = require_json_content_type(request); !typed.ok()) {
    co_return fail(std::move(typed).error());
  }
  const LocalError too_large("body_too_large", 413);
  if (request.body_too_large || request.body_lower > limit) co_return fail(too_large);
  if (!request.body_stream) {
    if (request.body.size() > limit) co_return fail(too_large);
    co_return request.body;
  }
  // Set once, before the loop: the deadline bounds the whole body, not each piece.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::string body;
  for (;;) {
    auto race = next_piece(request.body_stream) || timer.async_wait(asio::use_awaitable);
    auto raced = co_await std::move(race);
    // A timeout, a missing result and a failed read all answer alike.
    if (raced.index() != 0 || !std::get<0>(raced) || !*std::get<0>(raced)) {
      co_return fail(LocalError("invalid_json", 400));
    }
    auto piece = std::move(**std::get<0>(raced));
    if (!piece) break;
    // The subtraction cannot wrap, since body never exceeds limit. With limit 10 and 8 bytes held,
    // a 3-byte piece is refused because 3 > 2.
    if (piece->size() > limit - body.size()) co_return fail(too_large);
    body += *piece;
  }
  co_return body;
}

}  // namespace brackwen::daemon
