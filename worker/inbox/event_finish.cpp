/*
 * Closes an event in the journal and at the service. finish_inbox_event makes sure there is a turn
 * to close, advances it without a session, writes the journal and goes on to
 * ack_and_journal_event. That function acknowledges the event as processed, then marks the turn
 * completed and writes the journal again.
 */
#include "worker/inbox/event_finish.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json_strict.h"
#include "local-ipc/sha256.h"
#include "worker/inbox/event_operations.h"

namespace brackwen::worker::inbox {

namespace {

ServeError io(IoError error) { return ServeError{std::move(error)}; }

}  // namespace

// The digest is taken over a JSON array, whose quoting keeps the parts apart: "a" with "bc" and
// "ab" with "c" give different scopes.
std::string unavailable_turn_scope(std::string_view binding, std::string_view event_id) {
  const nlohmann::json scope = {"unavailable", binding, event_id};
  return ipc::sha256_hex(scope.dump());
}

boost::asio::awaitable<ServeResult<void>> finish_inbox_event(InboxRun& run,
                                                             const ValidatedEvent& event,
                                                             Journal& journal) {
  // A turn that is already pending is used as it is; beginning another would replace its record.
  if (!journal.record.pending) {
    auto parsed = ipc::parse_json_strict(event.text);
    if (!parsed) co_return fail(ServeError::message(parsed.error().message));
    auto begun = begin_journal_turn(
        journal, json::JsonValue(std::move(*parsed)),
        unavailable_turn_scope(run.host.binding(), event.event->event_id), std::nullopt);
    if (!begun) co_return fail(io(begun.error()));
  }
  auto advanced = advance_journal_stage(journal, false);
  if (!advanced) co_return fail(io(advanced.error()));
  auto written = write_journal(journal, run.host.root());
  if (!written) co_return fail(io(written.error()));
  co_return co_await ack_and_journal_event(run, event, journal);
}

boost::asio::awaitable<ServeResult<void>> ack_and_journal_event(InboxRun& run,
                                                                const ValidatedEvent& event,
                                                                Journal& journal) {
  auto same = run.host.recheck_entry();
  if (!same) co_return fail(at_step(same.error(), "ack_and_journal_event"));
  auto acked = co_await ack_inbox_event(run.client, event.event, AckStage::Processed);
  if (!acked) {
    // Other errors return here with the turn still pending in the journal, so a later pass can
    // acknowledge again.
    if (acked.error().kind != RemoteErrorKind::EventUnavailable) {
      co_return fail(ServeError{acked.error()});
    }
    // The service no longer knows the event: complete it here all the same,
    // keeping no session for a turn nobody confirmed.
    auto advanced = advance_journal_stage(journal, false);
    if (!advanced) co_return fail(io(advanced.error()));
  }
  auto completed = complete_journal_turn(journal);
  if (!completed) co_return fail(io(completed.error()));
  // Until this write succeeds, the stored journal still shows the turn as pending.
  auto written = write_journal(journal, run.host.root());
  if (!written) co_return fail(io(written.error()));
  co_return ServeResult<void>();
}

}  // namespace brackwen::worker::inbox
