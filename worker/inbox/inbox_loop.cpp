/*
 * Drives the inbox one event at a time. A pass checks the entry, journal and subscription, takes
 * the journal's unfinished turn or fetches the next event, and races its handler against a
 * presence ticker. The polling loop repeats passes at once after a handled event, and after a
 * pause when the inbox was idle or the error can be retried. The run's presence_due is shared by
 * the pass and the ticker, and pending_preparation lets the closing step release what a handler
 * still held.
 */
#include "worker/inbox/inbox_loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "local-ipc/json/json_writer.h"
#include "local-ipc/json_strict.h"
#include "local-ipc/net/clock_timer.h"
#include "worker/inbox/event_cursor.h"
#include "worker/inbox/event_handler.h"
#include "worker/inbox/event_operations.h"
#include "worker/inbox/presence.h"
#include "worker/registry/turn_journal.h"
#include "worker/types/inbox_records.h"

namespace brackwen::worker::inbox {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr RemoteError kInvalidPage{RemoteErrorKind::InvalidResponse, 0};

// Local errors have no remote part and so always end the loop. Of the remote ones, only these
// three kinds lead to another pass.
bool retryable(const ServeError& error) {
  const RemoteError* remote = error.remote();
  return remote != nullptr && (remote->kind == RemoteErrorKind::InboxChanged ||
                               remote->kind == RemoteErrorKind::Transport ||
                               remote->kind == RemoteErrorKind::UnconfirmedWrite);
}

ServeError remote(RemoteError error) { return ServeError{error}; }

// The journal's unfinished turn as an event of this client.
ServeResult<ValidatedEvent> pending_event(const Journal& journal, const AgentApiClient& client) {
  auto text = json::write_json(journal.record.pending->event.get());
  if (!text) return fail(ServeError::message(text.error().message));
  // The journal's text gets the same size cap and strict parse as text from outside, and then full
  // validation, so a turn stored for another agent is refused instead of resumed.
  if (text->size() > kMaxEventTextBytes || !ipc::parse_json_strict(*text)) {
    return fail(remote(kInvalidPage));
  }
  auto validated = validate_inbox_event(client, std::move(*text));
  if (!validated) return fail(remote(validated.error()));
  return std::move(validated).value();
}

// The presence ticker beside a running handler; it only ends with an error.
asio::awaitable<ServeError> presence_ticker(InboxRun& run) {
  for (;;) {
    co_await net::sleep_until(run.host.clock(), run.presence_due);
    // The entry is rechecked on each tick, so a turn that runs long still stops when the entry no
    // longer holds.
    auto same = run.host.recheck_entry();
    if (!same) co_return at_step(same.error(), "presence_ticker");
    auto subscription = co_await check_event_subscription(run.client);
    // A passing network failure or a changed inbox must not end a running turn, so presence is
    // published anyway; other errors are returned and win the race against the handler.
    if (!subscription && subscription.error().kind != RemoteErrorKind::InboxChanged &&
        subscription.error().kind != RemoteErrorKind::Transport) {
      co_return remote(subscription.error());
    }
    auto published = co_await publish_presence(run.host, run.client, true);
    if (!published) co_return published.error();
    // Counted from after the publish, so slow requests push the next tick back and ticks never
    // pile up.
    run.presence_due = run.host.clock().now_steady() + kPresenceInterval;
  }
}

}  // namespace

asio::awaitable<ServeResult<PassEnd>> run_inbox_pass(InboxRun& run) {
  RunHost& host = run.host;
  auto same = host.recheck_entry();
  if (!same) co_return fail(at_step(same.error(), "run_inbox_pass"));
  const std::string& id = host.entry().config.id;
  if (id.empty()) co_return fail(ServeError::message(kIncompleteEnrollment));
  auto loaded = load_journal(host.root(), id, host.binding());
  if (!loaded) co_return fail(ServeError{loaded.error()});
  Journal journal = std::move(loaded).value();

  auto checkpoint = co_await check_event_subscription(run.client);
  if (!checkpoint) co_return fail(remote(checkpoint.error()));
  // Events up to expired_through are gone. With completed at 0, a value of 0 is fine, but 1 means
  // event 1 was lost unhandled. The test also comes before a pending turn is resumed.
  if (checkpoint->expired_through > journal.record.completed) {
    co_return fail(ServeError::message(kRetentionGap));
  }

  std::optional<ValidatedEvent> event;
  // An unfinished turn goes first and no page is fetched, so a new event can't overtake it.
  if (journal.record.pending) {
    auto pending = pending_event(journal, run.client);
    if (!pending) co_return fail(pending.error());
    event = std::move(pending).value();
  } else {
    auto page = co_await fetch_next_event(run.client, checkpoint->checkpoint);
    if (!page) co_return fail(remote(page.error()));
    event = std::move(page->event);
  }

  // Done for idle passes too, since no ticker runs then. It also moves the due time, so the ticker
  // started below first waits out the interval.
  if (host.clock().now_steady() >= run.presence_due) {
    auto published = co_await publish_presence(host, run.client, true);
    if (!published) co_return fail(published.error());
    run.presence_due = host.clock().now_steady() + kPresenceInterval;
  }
  if (!event) co_return PassEnd::kIdle;

  auto handling = handle_inbox_event(*checkpoint, journal, run, std::move(*event));
  auto ticking = presence_ticker(run);
  // Whichever side returns first cancels the other, and a returned error counts as finishing.
  // Index 1 is the ticker, which returns only errors, so its win always fails the pass.
  auto raced = co_await (std::move(handling) || std::move(ticking));
  if (raced.index() == 1) co_return fail(std::get<1>(std::move(raced)));
  ServeResult<void> handled = std::get<0>(std::move(raced));
  if (!handled) co_return fail(handled.error());
  co_return PassEnd::kHandled;
}

namespace {

asio::awaitable<void> release_pending_preparation(std::optional<std::string> pending,
                                                  AgentApiClient client) {
  // Nothing held, or text that can't be used, simply means there is nothing to release; the
  // closing step reports no failure.
  if (!pending || pending->size() > kMaxEventTextBytes || !ipc::parse_json_strict(*pending)) {
    co_return;
  }
  auto validated = validate_inbox_event(client, std::move(*pending));
  if (!validated || !check_client_identity(client, *validated->event)) co_return;
  auto released =
      co_await prepare_event_reply(client, validated->event, ReplyPreparationMode::Release);
  (void)released;
}

asio::awaitable<void> publish_offline(RunHost& host, AgentApiClient client) {
  auto published = co_await publish_presence(host, std::move(client), false);
  (void)published;
}

}  // namespace

asio::awaitable<Result<PageOutcome, RemoteError>> fetch_next_event(AgentApiClient client,
                                                                   std::string checkpoint) {
  constexpr auto kOperation = AgentApiOperation::EventsPage;
  const std::string& connection = client.identity().connection_id;
  // The starting cursor must decode for this connection before anything is sent; a bad one is the
  // caller's input error, not a bad response.
  const auto current = decode_event_cursor(checkpoint, connection);
  if (!current) co_return fail(RemoteError{RemoteErrorKind::InvalidInput, 0});
  auto request = build_agent_api_request(client, "GET", "/v1/agent/events");
  request.query("pull_only", "true").query("limit", "1").query("cursor", checkpoint);
  auto page =
      co_await fetch_json(std::move(request), kOperation, kEventsPageCap, wire::parse_event_page);
  if (!page) co_return fail(page.error());
  // Tested before the page checks, so an item that comes with retry_pending is dropped and the
  // loop asks again after its pause.
  if (page->retry_pending) co_return fail(RemoteError{RemoteErrorKind::InboxChanged, 0});
  const auto next = decode_event_cursor(page->next_cursor, connection);
  // An empty page may repeat the current cursor but not fall behind it, and it can't claim that
  // more events follow.
  if (!next || page->items.size() > 1 || (page->has_more && page->items.empty()) ||
      *next < *current) {
    co_return fail(kInvalidPage);
  }
  if (page->items.empty()) co_return PageOutcome{};
  auto validated = validate_inbox_event(client, std::move(page->items.front()));
  if (!validated) co_return fail(validated.error());
  // The item must sit exactly at the next cursor and beyond the current one. Gaps are allowed:
  // from 3, an event 7 with next cursor 7 passes.
  if (validated->event->sequence != *next || *next <= *current) co_return fail(kInvalidPage);
  co_return PageOutcome{std::move(validated).value()};
}

asio::awaitable<ServeResult<void>> poll_agent_inbox(InboxRun& run) {
  for (;;) {
    auto pass = co_await run_inbox_pass(run);
    if (pass && *pass == PassEnd::kHandled) {
      // The turn is over, so the closing step must not release its preparation. A failed pass
      // leaves the text in place.
      run.pending_preparation.reset();
      continue;
    }
    if (!pass && !retryable(pass.error())) co_return fail(pass.error());
    co_await net::sleep_until(run.host.clock(), run.host.clock().now_steady() + kPassPause);
  }
}

asio::awaitable<void> finish_run(std::optional<std::string> pending_preparation,
                                 AgentApiClient client, RunHost& host) {
  // Creating the two coroutines starts nothing; both run once they are awaited together, so a slow
  // release doesn't hold back the offline notice.
  auto releasing = release_pending_preparation(std::move(pending_preparation), client);
  auto publishing = publish_offline(host, client);
  co_await (std::move(releasing) && std::move(publishing));
}

}  // namespace brackwen::worker::inbox
