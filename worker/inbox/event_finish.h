// The two ways an event handled without error ends: acknowledged as
// processed with the turn completed in the journal, and, for an event that
// gets no reply, first a turn marked as dealt with. The journal is written
// before each acknowledgement, so a stop in between acknowledges again on
// the next pass instead of handling the event again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "worker/inbox/inbox_loop.h"
#include "worker/registry/turn_journal.h"

namespace brackwen::worker::inbox {

// The scope of a turn begun only to finish its event: the digest of
// ["unavailable", binding, event id].
std::string unavailable_turn_scope(std::string_view binding, std::string_view event_id);

boost::asio::awaitable<ServeResult<void>> finish_inbox_event(InboxRun& run,
                                                             const ValidatedEvent& event,
                                                             Journal& journal);

boost::asio::awaitable<ServeResult<void>> ack_and_journal_event(InboxRun& run,
                                                                const ValidatedEvent& event,
                                                                Journal& journal);

}  // namespace brackwen::worker::inbox
