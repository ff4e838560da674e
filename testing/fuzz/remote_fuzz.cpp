// The remote service's answers as the Daemon reads them: each reply through
// its record reader and then through the checks the sync, the Agent manager
// and the realtime client apply to what was read, as far as they go without
// the store or a connection.
#include <date/date.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/projection/catalog_write.h"
#include "runtime/projection/collection_sync.h"
#include "runtime/projection/cursor.h"
#include "runtime/projection/history_page.h"
#include "runtime/projection/history_plan.h"
#include "runtime/realtime/realtime_client.h"
#include "runtime/records/enrollment_grants.h"
#include "runtime/records/history.h"
#include "runtime/records/identifiers.h"
#include "runtime/records/identity.h"
#include "runtime/records/pages.h"
#include "testing/fuzz/fuzz_target.h"
#include "testing/manual_clock.h"

namespace {

using namespace brackwen;
using projection::CatalogKind;

constexpr CatalogKind kAllKinds[] = {CatalogKind::kTopics, CatalogKind::kConversations,
                                     CatalogKind::kFriends, CatalogKind::kGrants};

// The rooms the history checks hold a page against; the seeds' cursors are
// made for them.
const std::string kTopic = "topic_" + std::string(32, '1');
const std::string kTopicConversation = "conv_" + std::string(32, '2');
const std::string kConversation = "conv_" + std::string(32, '3');

// A fixed "now", so that a seed reads the same on every run.
std::chrono::system_clock::time_point fixed_now() {
  return date::sys_days{date::year{2030} / 1 / 1} + std::chrono::hours(12);
}

// A list page: every kind's listing checks, twice over, as a second page
// of the same listing meets the cursors and ids of the first.
void read_pages(std::string_view text) {
  if (auto page = records::read_directory_page(text)) {
    for (const CatalogKind kind : kAllKinds) {
      std::set<std::string> seen;
      std::map<std::string, projection::CatalogRecord> listing;
      if (projection::add_directory_page(kind, *page, seen, listing)) {
        (void)projection::add_directory_page(kind, *page, seen, listing);
      }
    }
  }
  if (auto page = records::read_changes_page(text)) {
    // The first page of a feed, and a later one after the cursor it was
    // asked from.
    (void)projection::check_changes_page(*page, "");
    (void)projection::check_changes_page(*page, projection::encode_cursor("changes", 5));
    for (const CatalogKind kind : kAllKinds) {
      if (auto records = projection::merge_catalog_entries(kind, page->items)) {
        for (const auto& record : *records) (void)projection::catalog_rank(record.metadata);
      }
    }
  }
  if (auto metadata = records::read_metadata(text)) (void)projection::catalog_rank(*metadata);
}

projection::HistoryTarget history_target(CatalogKind kind, const std::string& room,
                                         const std::string& conversation) {
  projection::HistoryTarget target;
  target.kind = kind;
  target.metadata.id = room;
  target.metadata.conversation_id = conversation;
  return target;
}

// A room's history page in each way the sync asks for one, and what a page
// that passes leaves of the history window.
void read_history(std::string_view text) {
  auto page = records::read_history_page(text);
  if (!page) return;
  const projection::HistoryTarget targets[] = {
      history_target(CatalogKind::kTopics, kTopic, kTopicConversation),
      history_target(CatalogKind::kConversations, kConversation, kConversation)};
  for (const auto& target : targets) {
    const std::string& room = target.metadata.id;
    const projection::HistoryFetchMode modes[] = {
        projection::HistoryFetchMode::latest(),
        projection::HistoryFetchMode::after(projection::encode_cursor(room, 2)),
        projection::HistoryFetchMode::before(projection::encode_cursor(room, 40)),
        projection::HistoryFetchMode::before(page->previous_cursor)};
    for (const auto& mode : modes) {
      for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{100}}) {
        auto fetched = projection::check_history_page(*page, target, mode, limit);
        if (!fetched) continue;
        (void)projection::next_history_cursor(fetched->state, room,
                                              fixed_now() - projection::kHistoryWindow);
      }
    }
  }
}

// The recent threads and checkpoints of the first bootstrap: planned, then
// merged into a target for every room they name.
void read_recent(std::string_view text) {
  auto recent = records::read_recent(text);
  if (!recent) return;
  std::vector<records::RecentThread> threads =
      recent->threads.value_or(std::vector<records::RecentThread>{});
  projection::CheckpointMap checkpoints = recent->checkpoints.value_or(projection::CheckpointMap{});
  std::vector<projection::HistoryTarget> targets;
  for (const auto& [room, checkpoint] : checkpoints) {
    for (const CatalogKind kind : {CatalogKind::kTopics, CatalogKind::kConversations}) {
      (void)projection::check_thread_cursors(checkpoint, room, kind);
    }
    const bool conversation = room.starts_with(records::kConversationPrefix);
    targets.push_back(
        history_target(conversation ? CatalogKind::kConversations : CatalogKind::kTopics, room,
                       conversation ? room : checkpoint.conversation_id));
  }
  auto plan = projection::plan_history_fetch(threads, fixed_now());
  if (!plan) return;
  for (const auto& [room, planned] : plan->threads) {
    const bool conversation = room.starts_with(records::kConversationPrefix);
    targets.push_back(
        history_target(conversation ? CatalogKind::kConversations : CatalogKind::kTopics, room,
                       planned.conversation_id));
  }
  (void)projection::merge_recent_threads(targets, plan->threads, checkpoints);
}

// Who a credential is and what it may do: the status and identity replies,
// the grants of enrollment and the device. The actor the store keeps must
// come back the same through its writer.
void read_identity(std::string_view text) {
  (void)records::read_identity(text);
  if (auto actor = records::read_actor(text)) {
    auto written = records::write_actor(*actor);
    if (written) {
      auto again = records::read_actor(*written);
      if (!again || !(*again == *actor)) std::abort();
    }
  }
  (void)records::read_grant(text);
  (void)records::read_grant_page(text);
  (void)records::read_grant_device(text);
  (void)records::read_created_grant(text);
  (void)records::read_enrollment_grant_page(text);
  (void)records::read_enrollment_topic(text);
}

// A realtime ticket, judged for a Human and for an Agent, and the URL of an
// accepted one read as the session reads it to connect. The session is
// given no time, so it ends before any connection is opened.
void read_ticket(std::string_view text) {
  auto ticket = records::read_ticket(text);
  if (!ticket) return;
  const std::string tokens[] = {std::string(build::kHumanTokenPrefix) + std::string(43, 'h'),
                                std::string(build::kAgentTokenPrefix) + std::string(43, 'a')};
  ManualClock clock(fixed_now());
  for (const char* origin : {"https://api.tolve.example", "http://127.0.0.1:8080"}) {
    for (const std::string& token : tokens) {
      auto principal = auth::make_principal(origin, token);
      if (!principal) std::abort();
      auto bound =
          realtime::accept_realtime_ticket(*ticket, *principal, clock, realtime::kLongestSession);
      if (!bound) continue;
      // However far off the expiry, a session lasts from none to the
      // longest.
      if (*bound < std::chrono::milliseconds(0) || *bound > realtime::kLongestSession) {
        std::abort();
      }
      boost::asio::io_context io;
      realtime::RealtimeOptions options;
      options.clock = &clock;
      boost::asio::co_spawn(
          io,
          realtime::realtime_session(
              ticket->url, ticket->token, [] {}, std::chrono::milliseconds(0), options),
          [](std::exception_ptr thrown) {
            if (thrown) std::abort();
          });
      io.run();
    }
  }
}

// One text message of a realtime session: what each of its lines means.
void read_realtime_message(std::string_view text) { (void)realtime::realtime_message_kinds(text); }

}  // namespace

namespace brackwen::fuzz {

std::span<const FuzzTarget> area_targets() {
  static constexpr FuzzTarget kTargets[] = {
      {"remote_pages", read_pages},     {"remote_history", read_history},
      {"remote_recent", read_recent},   {"remote_identity", read_identity},
      {"realtime_ticket", read_ticket}, {"realtime_message", read_realtime_message},
  };
  return kTargets;
}

}  // namespace brackwen::fuzz
