// The inbox loop against the fake service: the page checks, the first pass,
// the retention gap, the pause after a retryable pass, presence beside a turn
// and the closing step's release.
#include "worker/inbox/inbox_loop.h"

#include "testing/manual_clock.h"
#include "testing/worker/inbox_test_support.h"
#include "worker/inbox/event_handler.h"
#include "worker/inbox/inbox_seams.h"
#include "worker/registry/turn_journal.h"

namespace brackwen::worker::inbox::test {
namespace {

// The id "scout" also names the journal and the view file that the tests read, and the origin
// sends the requests to the fake service.
StateJson loop_entry(const std::string& origin) {
  return {{"id", "scout"},
          {"senderId", kOwner},
          {"topicId", kTopic},
          {"connectionId", kAgent},
          {"apiOrigin", origin},
          {"harness", "jcode"},
          {"jcode", "/usr/bin/jcode"},
          {"repo", "/src/app"},
          {"baseline", "main"},
          {"branch", "tolve/scout"},
          {"deviceId", kDevice}};
}

// Encodes "connection:sequence" as unpadded base64url, the form decode_event_cursor accepts. A
// lone "0" (0x30) would give 12, or 'M', with two zero bits left over, which the last step turns
// into 'A'.
std::string cursor(std::int64_t sequence) {
  const std::string text = kAgent + ":" + std::to_string(sequence);
  std::string out;
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  int bits = 0;
  unsigned value = 0;
  for (unsigned char c : text) {
    // High bits that were already written may shift out of the value; the mask reads only the
    // lowest pending bits.
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += kAlphabet[(value >> (bits - 6)) & 0x3F];
      bits -= 6;
    }
  }
  // Two or four bits can be left over; they are shifted to the top of a last six-bit group, with
  // zeros below.
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 0x3F];
  return out;
}

// finish_run yields no value, so this wrapper gives run_to_end one to return.
asio::awaitable<bool> closing(std::optional<std::string> pending, AgentApiClient client,
                              RunHost& host) {
  co_await finish_run(std::move(pending), std::move(client), host);
  co_return true;
}

class InboxLoopTest : public FakeRemoteTest {
 protected:
  void SetUp() override {
    FakeRemoteTest::SetUp();
    // The client comes from the base fixture, so it is built after the base SetUp; the optional
    // allows for that delay.
    agent_.emplace(client());
  }

  // Replaces the service's own page with one built here, so a test can combine items, cursor and
  // flags in ways that contradict each other.
  json page(std::vector<json> items, std::int64_t next, bool has_more = false,
            bool retry_pending = false) {
    return json_reply_fault("/v1/agent/events", json{{"items", items},
                                                     {"next_cursor", cursor(next)},
                                                     {"has_more", has_more},
                                                     {"retry_pending", retry_pending}}
                                                    .dump());
  }

  // Ends the loop once the journal shows `sequence` completed.
  static void stop_when_completed(TestHost& host, std::int64_t sequence) {
    // The hook runs at the loop's own entry recheck. A plain message error has no remote part, so
    // it can't be retried and ends polling. Requiring no pending turn keeps it from firing halfway
    // through a turn.
    host.on_recheck = [&host, sequence]() -> std::optional<ServeError> {
      auto journal = load_journal(host.root(), "scout", host.binding());
      if (journal && journal->record.completed >= sequence && !journal->record.pending) {
        return ServeError::message("done");
      }
      return std::nullopt;
    };
  }

  std::optional<AgentApiClient> agent_;
};

TEST_F(InboxLoopTest, PageChecks) {
  const json one = topic_event_json(1);
  const json two = topic_event_json(2);
  struct Case {
    const char* name;
    json fault;
    Kind expected;
  };
  // Where a page holds one item, its sequence must equal the next cursor: item 1 with cursor 0 and
  // item 2 with cursor 1 both fail.
  const Case cases[] = {
      {"two items", page({one, two}, 2), Kind::InvalidResponse},
      {"more without an item", page({}, 0, true), Kind::InvalidResponse},
      {"retry pending with an item", page({one}, 1, false, true), Kind::InboxChanged},
      {"item at the current sequence", page({one}, 0), Kind::InvalidResponse},
      {"item other than the next", page({two}, 1), Kind::InvalidResponse},
      {"next cursor behind", page({}, 2), Kind::InvalidResponse},
      {"inbox changed",
       {{"path", "/v1/agent/events"},
        {"action", "status"},
        {"status", 409},
        {"code", "inbox_changed"}},
       Kind::InboxChanged},
      {"cursor expired",
       {{"path", "/v1/agent/events"},
        {"action", "status"},
        {"status", 410},
        {"code", "cursor_expired"}},
       Kind::CursorExpired},
  };
  for (const auto& c : cases) {
    fault(c.fault);
    // Falling behind takes a start above zero: from 3, a next cursor of 2 is a step back. The
    // other cases start at 0.
    const std::string from = std::string(c.name) == "next cursor behind" ? cursor(3) : cursor(0);
    const auto result = run_to_end(io_, fetch_next_event(*agent_, from));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.expected) << c.name;
    // A fault left over from this case could answer the next one's request.
    ASSERT_TRUE(fake_.clear_faults());
  }
  // The same empty page without has_more is valid, and it means idle, not an error.
  fault(page({}, 0));
  const auto idle = run_to_end(io_, fetch_next_event(*agent_, cursor(0)));
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->event);
}

TEST_F(InboxLoopTest, FirstPassOnAnEmptyInboxPublishesPresence) {
  TestHost host(loop_entry(fake_.origin()));
  // Due as a run hands it over, before anyone read the time.
  InboxRun run{host, *agent_, RunLoopState{}.presence_due, std::nullopt};
  const auto pass = run_to_end(io_, run_inbox_pass(run));
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, PassEnd::kIdle);
  const auto seen = targets();
  // The order matters as much as the count: the subscription is checked before the page is
  // fetched, and presence follows both. The cursor is 0 because nothing has been completed yet.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "GET /v1/agent/events/status");
  EXPECT_EQ(seen[1], "GET /v1/agent/events?pull_only=true&limit=1&cursor=" + cursor(0));
  EXPECT_EQ(seen[2], "PUT /v1/agent/runtime/heartbeat");
  EXPECT_EQ(json::parse(host.read("managed-scout.view.json"))["status"], "ready");
  // Publishing must move the due time ahead, or the next pass would publish again at once.
  EXPECT_GT(run.presence_due, host.clock().now_steady());
}

TEST_F(InboxLoopTest, RetentionGapEndsTheRun) {
  TestHost host(loop_entry(fake_.origin()));
  // With nothing completed, expired_through 0 is the boundary that still passes; raising it to 1
  // means event 1 expired unhandled.
  ASSERT_TRUE(fake_.set_inbox({{"connection", kAgent}, {"expired_through", 0}}));
  InboxRun run{host, *agent_, host.clock().now_steady(), std::nullopt};
  EXPECT_TRUE(run_to_end(io_, run_inbox_pass(run)));
  ASSERT_TRUE(fake_.set_inbox({{"connection", kAgent}, {"expired_through", 1}}));
  // Goes through the polling loop to show that the gap is returned at once and not retried after a
  // pause.
  const auto result = run_to_end(io_, poll_agent_inbox(run));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ServeError::message(kRetentionGap));
}

TEST_F(InboxLoopTest, RetryPendingPausesThenHandles) {
  ManualClock clock;
  TestHost host(loop_entry(fake_.origin()), clock);
  // The first page is refused as InboxChanged, which the loop must survive by pausing and asking
  // again.
  ASSERT_TRUE(fake_.set_inbox({{"connection", kAgent}, {"retry_pending", 1}}));
  ASSERT_TRUE(fake_.post_message(
      {{"room", kTopic}, {"author", kOwner}, {"text", "Hi"}, {"reply_request", kAgent}}));
  // Drops the setup's own requests, so the counts below cover only the loop.
  ASSERT_TRUE(fake_.clear_log());
  stop_when_completed(host, 1);
  InboxRun run{host, *agent_, clock.now_steady(), std::nullopt};
  // Manual time moves on without condition here; otherwise the two-second pause would never end.
  ClockDriver driver(
      clock, [] { return true; }, std::chrono::milliseconds(50));
  const auto result = run_to_end(io_, poll_agent_inbox(run));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ServeError::message("done"));
  int pages = 0;
  int replies = 0;
  for (const auto& target : targets()) {
    pages += target.starts_with("GET /v1/agent/events?");
    replies += target == "POST /v1/topics/" + kTopic + "/messages";
  }
  // One page was refused and one brought the event. The hook ends the loop before a third is asked
  // for, and the single reply shows that the retry didn't repeat the turn.
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(run.pending_preparation);
}

// A subscription check that cannot reach the service does not end a turn;
// presence is published all the same.
TEST_F(InboxLoopTest, TickerRidesOutAnUnreachableSubscriptionCheck) {
  ManualClock clock;
  TestHost host(loop_entry(fake_.origin()), clock);
  // Longer than one presence interval of 12 seconds but shorter than two, so exactly one tick
  // falls within the turn.
  host.turn_time = std::chrono::seconds(14);
  ASSERT_TRUE(fake_.post_message(
      {{"room", kTopic}, {"author", kOwner}, {"text", "Hi"}, {"reply_request", kAgent}}));
  ASSERT_TRUE(fake_.clear_log());
  auto heartbeats = [&] {
    int count = 0;
    for (const auto& target : targets()) count += target == "PUT /v1/agent/runtime/heartbeat";
    return count;
  };
  std::atomic<bool> armed = false;
  const auto start = clock.now_steady();
  // A limit in real time: if the second heartbeat never comes, manual time moves on after a minute
  // and the count below fails instead of the test hanging.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ClockDriver driver(
      clock,
      [&] {
        // The fault is set once, and only when the turn is running, because the pass's own
        // subscription check comes earlier and has to succeed.
        if (host.turn_running && !armed.exchange(true)) {
          EXPECT_TRUE(fake_.set_fault({{"path", "/v1/agent/events/status"},
                                       {"action", "status"},
                                       {"status", 503},
                                       {"sticky", true}}));
        }
        // The clock waits past the tick for the ticker's real requests, so
        // that a slow machine cannot end the turn while they are on the way.
        if (clock.now_steady() - start >= std::chrono::seconds(13) && heartbeats() < 2 &&
            std::chrono::steady_clock::now() < patience) {
          return false;
        }
        // Manual time stands still outside the turn, so the requests made before it don't use up
        // the interval.
        return host.turn_running.load();
      },
      std::chrono::milliseconds(30));
  InboxRun run{host, *agent_, clock.now_steady(), std::nullopt};
  const auto pass = run_to_end(io_, run_inbox_pass(run));
  ASSERT_TRUE(fake_.clear_faults());
  ASSERT_TRUE(pass) << run_error_text(pass.error());
  // One heartbeat comes from the pass before the turn, the other from the ticker in spite of the
  // failing check.
  EXPECT_EQ(heartbeats(), 2);
}

TEST_F(InboxLoopTest, ClosingReleasesAHeldPreparationAndGoesOffline) {
  TestHost host(loop_entry(fake_.origin()));
  run_to_end(io_, closing(topic_event_json(7).dump(), *agent_, host));
  auto seen = targets();
  // The release and the heartbeat run side by side, so the test counts requests and doesn't rely
  // on their order.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(
      std::count(seen.begin(), seen.end(),
                 "DELETE /v1/agent/events/evt_" + std::string(31, '0') + "7/reply-preparation"),
      1);
  EXPECT_EQ(json::parse(host.read("managed-scout.view.json"))["status"], "connecting");

  // An event of another connection is never released; idle, nothing is.
  json foreign = topic_event_json(8);
  // Validation refuses this event as an identity mismatch, so the closing step sends no DELETE for
  // it.
  foreign["data"]["reply_requested_from"] = "agtc_" + std::string(32, '9');
  for (const std::optional<std::string>& pending :
       {std::optional<std::string>(foreign.dump()), std::optional<std::string>()}) {
    // Each round starts with an empty log, so the one request seen must be this round's heartbeat.
    ASSERT_TRUE(fake_.clear_log());
    run_to_end(io_, closing(pending, *agent_, host));
    seen = targets();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "PUT /v1/agent/runtime/heartbeat");
  }
}

}  // namespace
}  // namespace brackwen::worker::inbox::test
