// The one Agent Inbox loop of a run: each pass re-reads the entry and the
// journal, asks the service where the inbox stands, takes the journal's
// unfinished turn or pulls the single next event, keeps presence fresh, and
// hands the event to the handler. Then the closing step of the run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "worker/inbox/agent_api_client.h"
#include "worker/inbox/inbox_event.h"
#include "worker/inbox/run_host.h"
#include "worker/inbox/subscription_check.h"

namespace brackwen::worker::inbox {

inline constexpr std::chrono::milliseconds kPresenceInterval = std::chrono::seconds(12);
inline constexpr std::chrono::milliseconds kPassPause = std::chrono::seconds(2);

inline constexpr std::string_view kRetentionGap =
    "Agent Inbox retention gap; reconcile before resuming";

// What the loop, the handler and the closing step share for one run.
struct InboxRun {
  RunHost& host;
  AgentApiClient client;
  Clock::SteadyTime presence_due;
  // The event text whose reply preparation the handler holds.
  std::optional<std::string> pending_preparation;
};

// The pass's event, from the journal or from the page; none when idle.
struct PageOutcome {
  std::optional<ValidatedEvent> event;
};

// One page of at most one event after `checkpoint`, with the page checks.
boost::asio::awaitable<Result<PageOutcome, RemoteError>> fetch_next_event(AgentApiClient client,
                                                                          std::string checkpoint);

enum class PassEnd { kHandled, kIdle };

// One pass: entry, journal, subscription, retention, the event, presence
// when due, and the event handled beside the presence ticker.
boost::asio::awaitable<ServeResult<PassEnd>> run_inbox_pass(InboxRun& run);

// Completes only with a failure that may not be retried; the caller races it
// against the stop.
boost::asio::awaitable<ServeResult<void>> poll_agent_inbox(InboxRun& run);

// Releases a held preparation and publishes the offline view, together;
// every failure is ignored. The caller bounds it.
boost::asio::awaitable<void> finish_run(std::optional<std::string> pending_preparation,
                                        AgentApiClient client, RunHost& host);

}  // namespace brackwen::worker::inbox
