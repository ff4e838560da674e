// The per-event handler through one inbox pass against the fake service: the
// exact requests of an answered Topic request and an answered DM, the events
// finished without a turn, the checks around the turn, and each journal
// stage a stopped pass leaves for the next.
#include "worker/inbox/event_handler.h"

#include "testing/manual_clock.h"
#include "testing/worker/inbox_test_support.h"
#include "worker/registry/turn_journal.h"

namespace brackwen::worker::inbox::test {
namespace {

const std::string kStranger = "usr_" + std::string(32, '8');
const std::string kDm = "conv_" + std::string(32, '9');
// Differs from kDm only in its last character, which keeps the same 32-character length after the
// prefix while naming a separate conversation.
const std::string kStrangerDm = "conv_" + std::string(31, '9') + "8";

// Settings of which only the two reply members matter to the handler.
Settings replies(std::string reply_policy, std::string new_messages) {
  Settings settings;
  settings.reply_policy = std::move(reply_policy);
  settings.new_messages = std::move(new_messages);
  return settings;
}

// Drives the handler through whole inbox passes. Tests build a TestHost, post a message and call
// pass(), then judge the outcome by the fake's request log, the prompts the host collected and the
// journal under the host's root. Calling pass() twice with one host stands for a worker that
// stopped and came back, because the journal carries over while the InboxRun is new each time.
class EventHandlerTest : public FakeRemoteTest {
 protected:
  void SetUp() override {
    FakeRemoteTest::SetUp();
    // A fatal failure here returns before agent_ is filled. GoogleTest then skips the test body,
    // so pass() never dereferences an empty optional.
    ASSERT_TRUE(fake_.seed({{"users", {{{"id", kStranger}, {"name", "Bo"}}}},
                            {"dms",
                             {{{"id", kDm}, {"members", {kOwner, kAgent}}},
                              {{"id", kStrangerDm},
                               {"members", {kStranger, kAgent}},
                               {"created_at", "2026-02-01T00:00:00Z"}}}}}));
    agent_.emplace(client());
  }

  StateJson entry(StateJson changes = StateJson::object()) {
    StateJson entry = {{"id", "scout"},
                       {"senderId", kOwner},
                       {"topicId", kTopic},
                       {"connectionId", kAgent},
                       {"apiOrigin", fake_.origin()},
                       {"harness", "jcode"},
                       {"jcode", "/usr/bin/jcode"},
                       {"repo", "/src/app"},
                       {"baseline", "main"},
                       {"branch", "tolve/scout"}};
    // Keys given in changes replace the defaults above, and keys absent there keep them.
    entry.update(changes);
    return entry;
  }

  // With ask set, the message requests a reply from kAgent; DM tests pass false because a DM is
  // answered without it. The checks are EXPECT rather than ASSERT because the function returns a
  // value, so a failed post yields a null json and the test runs on.
  json post(const std::string& room, const std::string& author, const std::string& text,
            bool ask = true) {
    json message = {{"room", room}, {"author", author}, {"text", text}};
    if (ask) message["reply_request"] = kAgent;
    auto posted = fake_.post_message(message);
    EXPECT_TRUE(posted);
    // Emptying the log here makes later counts and positions, such as log[8], start at the first
    // request of the pass.
    EXPECT_TRUE(fake_.clear_log());
    return posted ? *posted : json();
  }

  ServeResult<PassEnd> pass(TestHost& host, const std::function<void()>& between = {}) {
    // The time limit is taken from the host's own clock, so it also holds under a ManualClock: an
    // hour is far beyond the 25-second turns used below.
    InboxRun run{host, *agent_, host.clock().now_steady() + std::chrono::hours(1), std::nullopt};
    auto result = run_to_end(io_, run_inbox_pass(run), between);
    // The run is local to this call, so what tests want to see of it is copied out before it goes.
    // Each pass overwrites the value of the one before.
    pending_preparation_ = run.pending_preparation;
    return result;
  }

  // The name "scout" has to match the id in entry(). A journal that fails to load marks the test
  // as failed and gives a default record, so read later failures in that light.
  journal::Record journal_of(const TestHost& host) {
    auto loaded = load_journal(host.root(), "scout", host.binding());
    EXPECT_TRUE(loaded);
    return loaded ? loaded->record : journal::Record{};
  }

  // Picks out reply attempts in Topics and DMs alike. Acknowledgements are POSTs too but end in
  // "/ack?pull_only=true", so they don't match. Attempts are counted, not confirmed replies: one
  // whose answer was cut is included.
  std::vector<json> posts() {
    std::vector<json> found;
    for (const auto& item : logged()) {
      if (item["method"] == "POST" && item["target"].get<std::string>().ends_with("/messages")) {
        found.push_back(item);
      }
    }
    return found;
  }

  // Names are compared exactly, so callers pass them in lower case. An absent header and one with
  // an empty value both give "".
  static std::string header(const json& item, const std::string& name) {
    for (const auto& h : item["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "";
  }

  std::optional<AgentApiClient> agent_;
  std::optional<std::string> pending_preparation_;
};

TEST_F(EventHandlerTest, TopicRequestIsAnsweredWithTheExactRequests) {
  TestHost host(entry());
  const json message = post(kTopic, kOwner, "  What is new?  ");
  const std::string id = message["message_id"];
  const auto result = pass(host);
  ASSERT_TRUE(result) << result.error().value.index();
  EXPECT_EQ(*result, PassEnd::kHandled);

  const std::string topic = "GET /v1/topics/" + kTopic;
  const std::string policy = topic + "/agents/" + kAgent + "/reply-policy";
  const std::string source = topic + "/messages/" + id;
  std::vector<std::string> seen = targets();
  // The expected list below reads seen[1], so a shorter log must end the test here.
  ASSERT_GE(seen.size(), 2u);
  std::string evt;
  for (const auto& s : seen) {
    if (s.starts_with("POST /v1/agent/events/evt_")) {
      // An event id is taken as 36 characters, the 4 of "evt_" and 32 more, which cuts off the
      // "/ack" or other path that follows it.
      evt = s.substr(std::string("POST /v1/agent/events/").size(), 36);
      break;
    }
  }
  ASSERT_FALSE(evt.empty());
  // The Topic, policy and source reads come three times: when the event is first read, again
  // before the model, and again after the turn just before posting. "Accepted" is acknowledged
  // only after the second set. The cursor is copied from the logged request itself, so its
  // presence and position are checked but not its value.
  const std::vector<std::string> expected = {
      "GET /v1/agent/events/status",
      "GET /v1/agent/events?pull_only=true&limit=1&cursor=" +
          seen[1].substr(seen[1].rfind('=') + 1),
      topic,
      policy,
      source,
      topic,
      policy,
      source,
      "POST /v1/agent/events/" + evt + "/ack?pull_only=true",
      "PUT /v1/agent/events/" + evt + "/reply-preparation",
      topic,
      policy,
      source,
      "POST /v1/topics/" + kTopic + "/messages",
      "DELETE /v1/agent/events/" + evt + "/reply-preparation",
      "POST /v1/agent/events/" + evt + "/ack?pull_only=true",
  };
  EXPECT_EQ(seen, expected);

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  // The key is derived from the event id alone, so a later pass that posts for the same event
  // sends the same key.
  EXPECT_EQ(header(sent[0], "idempotency-key"), "runtime-" + evt);
  EXPECT_EQ(header(sent[0], "x-brackwen-grant-start"), "");
  // The body is compared as text, so member order matters as well as content. The guard carries
  // the policy revision along with the reply.
  EXPECT_EQ(sent[0]["body"], R"({"text":"Here is the answer.","reply_to":")" + id +
                                 R"(","reply_policy_guard":{"revision":")" + kPolicy +
                                 R"(","message_deletion_revision":0}})");
  const auto log = logged();
  // Index 8 follows from the order above: status, page, then two sets of three reads fill 0 to 7.
  EXPECT_EQ(log[8]["body"], R"({"stage":"accepted"})");
  EXPECT_EQ(log.back()["body"], R"({"stage":"processed"})");
  ASSERT_EQ(host.prompts.size(), 1u);
  // The posted text had two spaces on each side; the prompt holds it trimmed.
  EXPECT_EQ(host.prompts[0], R"({"request":"What is new?"})");
  const auto record = journal_of(host);
  EXPECT_FALSE(record.pending);
  EXPECT_EQ(record.completed, 1);
  EXPECT_EQ(record.base, std::string(40, 'b'));
  EXPECT_EQ(pending_preparation_.has_value(), true);
  // The checkpoint moved: the next pass is idle.
  EXPECT_EQ(*pass(host), PassEnd::kIdle);
}

TEST_F(EventHandlerTest, OwnerDmIsAnswered) {
  TestHost host(entry());
  const json message = post(kDm, kOwner, "Hello", false);
  ASSERT_EQ(*pass(host), PassEnd::kHandled);
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["target"], "/v1/dm/" + kDm + "/messages");
  EXPECT_EQ(header(sent[0], "x-brackwen-grant-start"), "");
  EXPECT_EQ(sent[0]["body"], R"({"text":"Here is the answer.","reply_to":")" +
                                 message["message_id"].get<std::string>() + R"("})");
  // A DM has no Topic or reply policy to read, which is also why the body above has no
  // reply_policy_guard.
  for (const auto& target : targets()) EXPECT_EQ(target.find("/v1/topics/"), std::string::npos);
}

TEST_F(EventHandlerTest, GrantedTopicCarriesTheGrantStart) {
  TestHost host(entry());
  // This room is not the topicId of entry(), and that is what brings in the grant header; replies
  // in kTopic go out without it.
  post(kOtherTopic, kOwner, "Over here");
  ASSERT_EQ(*pass(host), PassEnd::kHandled);
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(header(sent[0], "x-brackwen-grant-start"), "2026-01-01T00:00:00Z");
}

TEST_F(EventHandlerTest, EventsFinishedWithoutATurn) {
  struct Case {
    const char* name;
    std::string room;
    std::string author;
    bool ask;
    Settings settings;
    std::size_t reads;  // requests between the page and the acknowledgement
  };
  // The reads show how early each case is decided. A message that asks nobody is dropped from the
  // event alone, while the settings cases first read the Topic, policy and source, or for a DM
  // make a single read.
  const Case cases[] = {
      {"Topic message that asks nobody", kTopic, kOwner, false, {}, 0},
      {"replies disabled", kTopic, kOwner, true, replies("disabled", ""), 3},
      {"direct only, Topic event", kTopic, kOwner, true, replies("", "direct-only"), 3},
      {"replies disabled, DM", kDm, kOwner, false, replies("disabled", ""), 1},
  };
  for (const auto& c : cases) {
    // A new host gives each case its own journal and settings, while the fake service is shared by
    // all four.
    TestHost host(entry());
    host.settings_ = c.settings;
    post(c.room, c.author, "Hi", c.ask);
    const auto result = pass(host);
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(host.prompts.empty()) << c.name;
    EXPECT_TRUE(posts().empty()) << c.name;
    const auto seen = targets();
    // Status, page and one final acknowledgement make 3, so "replies disabled" in a Topic gives 3
    // + 3 = 6. An extra "accepted" acknowledgement would break the count.
    ASSERT_EQ(seen.size(), 3 + c.reads) << c.name;
    EXPECT_TRUE(seen.back().find("/ack?pull_only=true") != std::string::npos) << c.name;
    EXPECT_EQ(logged().back()["body"], R"({"stage":"processed"})") << c.name;
    const auto record = journal_of(host);
    EXPECT_FALSE(record.pending) << c.name;
    ASSERT_TRUE(fake_.clear_log());
  }
}

// Counterpart of the direct-only case in the table above: the same setting that silences a Topic
// event lets a DM through.
TEST_F(EventHandlerTest, DirectOnlyStillAnswersADm) {
  TestHost host(entry());
  host.settings_ = replies("", "direct-only");
  post(kDm, kOwner, "Hi", false);
  ASSERT_TRUE(pass(host));
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(EventHandlerTest, MessageEditedBeforeTheModelStopsBeforeAnyAcknowledgement) {
  TestHost host(entry());
  const json message = post(kTopic, kOwner, "First words");
  // The edit lands between the first read and the recheck before the model, so the two reads
  // disagree. An ASSERT inside this lambda leaves only the lambda, not the test.
  host.during_sync = [&] {
    ASSERT_TRUE(fake_.edit_message({{"message_id", message["message_id"]}, {"text", "Other"}}));
  };
  const auto result = pass(host);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ServeError::message(kRequestChanged));
  for (const auto& target : targets()) EXPECT_EQ(target.find("/ack"), std::string::npos);
  EXPECT_TRUE(host.prompts.empty());
}

// With 25 seconds of turn time, the 20-second renewal falls due once and the next would come at
// 40. Rechecks fall due at 5, 10, 15 and 20 seconds, and the one at 25 may or may not beat the end
// of the turn, giving 1 + 1 + 4 + 1 = 7 or 8 source reads.
TEST_F(EventHandlerTest, LongTurnRenewsOnceAndRechecks) {
  ManualClock clock;
  TestHost host(entry(), clock);
  host.turn_time = std::chrono::seconds(25);
  post(kTopic, kOwner, "Take your time");
  ClockDriver driver(clock, [&] { return host.turn_running.load(); });
  const auto result = pass(host);
  ASSERT_TRUE(result);
  int renewals = 0;
  int source_reads = 0;
  for (const auto& target : targets()) {
    // The first preparation PUT has no renew query, so only true renewals add one here.
    renewals += target.ends_with("reply-preparation?renew=true");
    source_reads += target.find("/messages/msg_") != std::string::npos;
  }
  EXPECT_EQ(renewals, 1);
  // First read, pre-model recheck, four or five rechecks, post-turn recheck.
  EXPECT_GE(source_reads, 7);
  EXPECT_LE(source_reads, 8);
}

TEST_F(EventHandlerTest, UncertainRenewalKeepsTheTurn) {
  ManualClock clock;
  TestHost host(entry(), clock);
  host.turn_time = std::chrono::seconds(25);
  post(kTopic, kOwner, "Take your time");
  std::atomic<bool> armed = false;
  // Once the turn runs, every renewal meets a 503 and the first recheck
  // cannot read the Topic.
  ClockDriver driver(
      clock,
      [&] {
        // The order of the two conditions matters: exchange runs only once the turn is running, so
        // the flag isn't used up early. Faults set sooner would hit the first preparation or the
        // reads before the model instead.
        if (host.turn_running && !armed.exchange(true)) {
          EXPECT_TRUE(fake_.set_fault({{"path", "/v1/agent/events/*/reply-preparation"},
                                       {"method", "PUT"},
                                       {"action", "status"},
                                       {"status", 503},
                                       {"sticky", true}}));
          // Without "sticky" this fault is spent on one read, so later rechecks and the one after
          // the turn can succeed.
          EXPECT_TRUE(fake_.set_fault({{"path", "/v1/topics/*"},
                                       {"method", "GET"},
                                       {"action", "status"},
                                       {"status", 503}}));
        }
        return host.turn_running.load();
      },
      std::chrono::milliseconds(20));
  const auto result = pass(host);
  ASSERT_TRUE(fake_.clear_faults());
  ASSERT_TRUE(result) << result.error().value.index();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(json::parse(posts()[0]["body"].get<std::string>())["text"], "Here is the answer.");
}

TEST_F(EventHandlerTest, StoppedStagesAreTakenUpByTheNextPass) {
  // A turn whose harness failed stays "started": the next pass posts the
  // notice and never runs the harness again.
  TestHost host(entry());
  post(kTopic, kOwner, "Please");
  host.harness_failure =
      ServeError::message("the configured agent harness did not return a successful turn");
  ASSERT_FALSE(pass(host));
  ASSERT_TRUE(journal_of(host).pending);
  // With the failure removed, a second harness run would succeed and show up as a second prompt,
  // so the count of one below proves it was not started.
  host.harness_failure.reset();
  ASSERT_TRUE(fake_.clear_log());
  ASSERT_EQ(*pass(host), PassEnd::kHandled);
  EXPECT_EQ(host.prompts.size(), 1u);
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["text"], kUnconfirmedTurnNotice);
  // The second pass works from the journal and doesn't fetch an event page. "events?" matches only
  // that page request, since acknowledgements have "events/" and an id.
  for (const auto& target : targets()) EXPECT_EQ(target.find("events?"), std::string::npos);
}

TEST_F(EventHandlerTest, UnconfirmedPostIsPostedAgainWithTheSameKey) {
  TestHost host(entry());
  post(kTopic, kOwner, "Please");
  // The fake stores the reply, then cuts its answer.
  fault({{"path", "/v1/topics/" + kTopic + "/messages"},
         {"method", "POST"},
         {"action", "truncated"}});
  const auto first = pass(host);
  ASSERT_FALSE(first);
  ASSERT_TRUE(first.error().remote());
  EXPECT_EQ(first.error().remote()->kind, Kind::UnconfirmedWrite);
  ASSERT_EQ(*pass(host), PassEnd::kHandled);
  EXPECT_EQ(host.prompts.size(), 1u);
  const auto sent = posts();
  // Both attempts are in the log because it isn't cleared between the passes. The same body with a
  // single prompt shows that the second attempt reuses the recorded answer.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(header(sent[0], "idempotency-key"), header(sent[1], "idempotency-key"));
  EXPECT_EQ(sent[0]["body"], sent[1]["body"]);
}

TEST_F(EventHandlerTest, HarnessReplyIsRedactedBeforeTheJournal) {
  TestHost host(entry());
  const std::string token = "tv_x_" + std::string(43, 'Q');
  host.reply = "The key is " + token + " ok";
  post(kTopic, kOwner, "Please");
  // The post is stored but its answer cut, so the pass stops with the reply
  // still in the journal, as a retry would find it.
  fault({{"path", "/v1/topics/" + kTopic + "/messages"},
         {"method", "POST"},
         {"action", "truncated"}});
  ASSERT_FALSE(pass(host));
  const auto record = journal_of(host);
  ASSERT_TRUE(record.pending);
  // Ready is the stage that holds a finished reply not yet confirmed as posted. For another stage
  // get_if gives null, which the next check catches before the dereference.
  const auto* ready = std::get_if<journal::Ready>(&record.pending->stage);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->text, "The key is [credential omitted] ok");
  const auto file = load_journal(host.root(), "scout", host.binding());
  ASSERT_TRUE(file);
  // The raw file is searched as well as the loaded record, since a record cleaned only on loading
  // would hide a token left on disk. Finding the replacement text first shows that the right file
  // was read.
  const std::string bytes = host.read(file->file_name);
  EXPECT_NE(bytes.find("[credential omitted]"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find(token), std::string::npos) << bytes;
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["text"],
            "The key is [credential omitted] ok");
}

TEST_F(EventHandlerTest, DmsOutsideTheSubscriptionEndTheRun) {
  // Seeds the agent again with Topic messages as its only subscribed type, so the DM event added
  // below falls outside it.
  ASSERT_TRUE(fake_.seed(agent_seed({{"subscription", {"topic.message.created"}}})));
  TestHost host(entry());
  ASSERT_TRUE(fake_.add_event({{"connection", kAgent},
                               {"type", "dm.agent.message.created"},
                               {"data",
                                {{"conversation_id", kDm},
                                 {"message_id", "msg_" + std::string(32, 'f')},
                                 {"target_agent_id", kAgent}}}}));
  const auto result = pass(host);
  ASSERT_FALSE(result);
  // An event outside the subscription fails the pass with an error, unlike the events that are
  // finished quietly without a turn.
  EXPECT_EQ(result.error(), ServeError::message(kOutsideScope));
}

}  // namespace
}  // namespace brackwen::worker::inbox::test
