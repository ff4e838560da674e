/*
 * Runs the report, the registry load and the credential reader against real files in a temporary
 * state root. The fixture writes entries with working credentials, and the tests then spoil one
 * condition at a time to see what drops out of the result. Substitute clocks drive lock waits and
 * session ages, and HangingReads blocks credential reads on demand, so deadlines can be tested
 * without a slow disk. Where the presence of members matters as much as their values, the whole
 * JSON text is compared.
 */
#include "worker/registry/roster.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_config.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/peers/worker_registry.h"
#include "testing/worker/registry_test_support.h"
#include "worker/registry/agent_status.h"
#include "worker/registry/registry_load.h"
#include "worker/registry/state_write.h"
#include "worker/registry/text_rules.h"

namespace brackwen::worker::test {
namespace {

using namespace std::chrono_literals;
using ::brackwen::testing::eventually;
using std::chrono::system_clock;

const std::string kRosterHex = "0123456789abcdef0123456789abcdef";
// The 43 characters after the prefix hold 258 bits in base64, two more than 32 bytes need. "Q"
// leaves those two spare bits zero, and the credential cases below rely on that.
const std::string kToken = std::string(build::kAgentTokenPrefix) + std::string(42, 'A') + "Q";
// The `runtime` of a root with neither a status file nor managed entries; with entries it would
// also have `agents`.
const std::string kEmptyRuntime =
    R"({"connections":[],"managedInboxReadiness":true,"serving":true,"sessions":[],)"
    R"("updatedAt":"0001-01-01T00:00:00Z"})";

// Credential reads that hang until the test lets them end, as a read on an
// unreachable mount does. What the reads' threads touch is shared with them:
// they may outlive a failed test, and they are let go when it ends.
class HangingReads {
 public:
  HangingReads() : state_(std::make_shared<State>()) {}
  ~HangingReads() { let_go(); }
  HangingReads(const HangingReads&) = delete;
  HangingReads& operator=(const HangingReads&) = delete;

  // Reads every file, hanging first on `path` (on every path when empty).
  CredentialReads::Reader reader(std::string path = {}) const {
    // The lambda holds its own reference to the state, so a read still blocked after this object
    // is gone has a valid gate to wait on.
    return [state = state_, path](const std::string& read, std::optional<ipc::FileId> root) {
      if (path.empty() || read == path) {
        // Counted before the wait, so hung() gives the reads that reached the gate, whether or not
        // they have ended. Tests use it to show that a blocked read was not started twice.
        ++state->hung;
        state->open.wait();
      }
      return read_credential_file(read, root);
    };
  }
  int hung() const { return state_->hung.load(); }
  void let_go() {
    // Tests let go by hand and the destructor does it again; a second set_value on the promise
    // would throw, so it runs once.
    std::call_once(state_->opened, [&] { state_->gate.set_value(); });
  }

 private:
  struct State {
    std::atomic<int> hung{0};
    // Must stay declared before `open`, whose initializer takes the future from this promise.
    std::promise<void> gate;
    std::shared_future<void> open{gate.get_future().share()};
    std::once_flag opened;
  };
  std::shared_ptr<State> state_;
};

class RosterTest : public StateRootTest {
 protected:
  void SetUp() override {
    StateRootTest::SetUp();
    creds_ = temp_.path() / "creds";
    ASSERT_EQ(::mkdir(creds_.c_str(), 0700), 0);
  }

  // Pads to two digits, 3 to "03" and 12 to "12", so that with the 30 zeros before it a connection
  // id has 32 digits after its prefix. Holds for 0 to 99.
  static std::string fmt_two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  // A runnable jcode entry with its credential file outside the root.
  StateJson entry(const std::string& id, int n) {
    // Building an entry also writes its credential file, so a test that wants a bad credential
    // must overwrite the file after this call. `n` must differ between listed entries, because a
    // repeated connection makes the whole file invalid.
    const fs::path credential = put_at(creds_ / (id + ".token"), kToken + "\n");
    return StateJson{{"id", id},
                     {"name", "Agent " + id},
                     {"repo", "/srv/" + id},
                     {"baseline", "main"},
                     {"branch", managed_branch_name(id, kRosterHex)},
                     {"apiOrigin", "https://api.example.com"},
                     {"connectionId", "agtc_" + std::string(30, '0') + fmt_two(n)},
                     {"topicId", "topic_" + kRosterHex},
                     {"senderId", "usr_" + kRosterHex},
                     {"credentialFile", credential.string()},
                     {"harness", "jcode"},
                     {"jcode", "/usr/bin/jcode"},
                     {"revision", 3}};
  }
  void write_entries(const std::vector<StateJson>& entries) {
    StateJson array = StateJson::array();
    for (const auto& e : entries) array.push_back(e);
    put("managed-agents.json", array.dump());
  }
  RegistryResult<StateJson> report(const std::optional<RosterFilter>& filter = std::nullopt,
                                   RosterOptions options = {}) {
    auto text = roster_report(root_path_.string(), filter, options);
    if (!text) return fail(text.error());
    return StateJson::parse(*text);
  }
  // A failed report is recorded as a test failure and gives empty text, so the caller's comparison
  // fails too instead of reading a value that is not there.
  std::string report_text(const std::optional<RosterFilter>& filter = std::nullopt,
                          RosterOptions options = {}) {
    auto r = report(filter, options);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->dump() : "";
  }

  fs::path creds_;
};

// None of the state files exist here, and that is a valid, empty state. A relative path and a root
// directory that does not exist are the failures.
TEST_F(RosterTest, EmptyRoot) {
  EXPECT_EQ(report_text(), R"({"entries":[],"runtime":)" + kEmptyRuntime + "}");
  EXPECT_FALSE(roster_report("relative/root", std::nullopt).ok());
  EXPECT_EQ(roster_report((temp_.path() / "missing").string(), std::nullopt).error(),
            RegistryError::kState);
}

TEST_F(RosterTest, OneManagedAgentExactly) {
  StateJson a = entry("a", 1);
  // The device id is what makes the `binding` member appear; the entries of the next test have
  // none and get no binding.
  a["deviceId"] = "dev_" + kRosterHex;
  write_entries({a});
  // The report gives paths under the resolved root, so the expected text must too, in case the
  // temporary directory is reached through a symlink.
  const std::string root = fs::canonical(root_path_).string();
  EXPECT_EQ(report_text(),
            R"({"entries":[{"alias":"a","base":"https://api.example.com",)"
            R"("binding":{"AgentID":"a","ConnectionID":")" +
                a["connectionId"].get<std::string>() +
                R"(",)"
                R"("DeviceID":"dev_)" +
                kRosterHex + R"(","TopicID":"topic_)" + kRosterHex +
                R"("},)"
                R"("id":")" +
                a["connectionId"].get<std::string>() +
                R"(","runnable":true,)"
                R"("settings":{"contextMessages":0,"introduction":"","lazyLoading":false,)"
                R"("name":"Agent a","newMessages":"topic-policy","replyPolicy":"automatic"},)"
                R"("token":")" +
                kToken +
                R"("}],"runtime":{"agents":[{"baseline":"main",)"
                R"("harness":"jcode","id":"a","name":"Agent a","online":false,"repo":"/srv/a",)"
                R"("repoName":"a","status":"configured","workspace":")" +
                root +
                R"(/worktree-a","workspaceAccess":"read-only"}],"connections":[],)"
                R"("managedInboxReadiness":true,"serving":true,"sessions":[],)"
                R"("updatedAt":"0001-01-01T00:00:00Z"}})");
}

TEST_F(RosterTest, RunnableAndLegacyEntries) {
  StateJson paused = entry("p", 2);
  paused["paused"] = true;
  StateJson retired = entry("r", 3);
  StateJson legacy_twin = entry("l", 4);
  StateJson claude = entry("c", 5);
  // Without `harness` and `jcode` the entry is valid but not one the worker's run command can
  // serve.
  claude.erase("harness");
  claude.erase("jcode");
  claude["claude"] = "/usr/bin/claude";
  claude["claudeEnvFile"] = "/etc/claude.env";
  write_entries({entry("a", 1), paused, retired, legacy_twin, claude});
  put("managed-r.retired.json", "true");
  const fs::path legacy_credential = put_at(creds_ / "legacy.token", kToken);
  put("config.json", StateJson{{"apiOrigin", "https://API.example.com:443"},
                               {"connectionId", legacy_twin["connectionId"]},
                               {"credentialFile", legacy_credential.string()}}
                         .dump());
  auto r = report();
  ASSERT_TRUE(r.ok());
  const StateJson& entries = (*r)["entries"];
  // Five managed entries and the legacy one after them.
  ASSERT_EQ(entries.size(), 6u);
  // In file order: "a" runs, "p" is paused, "r" is retired, "l" shares the legacy connection and
  // "c" is not eligible.
  const std::vector<bool> runnable = {true, false, false, false, false};
  for (std::size_t i = 0; i < runnable.size(); ++i) {
    EXPECT_EQ(entries[i].contains("runnable"), runnable[i]) << i;
    EXPECT_FALSE(entries[i].contains("binding"));
  }
  EXPECT_EQ(entries[5].dump(), R"({"base":"https://api.example.com","id":")" +
                                   legacy_twin["connectionId"].get<std::string>() +
                                   R"(","token":")" + kToken + R"("})");

  // An unusable legacy configuration drops the legacy entry and every
  // runnable mark, and nothing else.
  put("config.json", "{\"apiOrigin\":");
  auto degraded = report();
  ASSERT_TRUE(degraded.ok());
  EXPECT_EQ((*degraded)["entries"].size(), 5u);
  for (const auto& item : (*degraded)["entries"]) EXPECT_FALSE(item.contains("runnable"));

  // The ids, connections and repos all differ, so it is the count of 65 that makes the file
  // unusable. The legacy configuration is still broken here, but that alone would not fail the
  // report.
  std::vector<StateJson> many;
  for (int i = 0; i < 65; ++i) many.push_back(entry("m" + std::to_string(i), i));
  write_entries(many);
  EXPECT_EQ(report().error(), RegistryError::kConfig);
}

TEST_F(RosterTest, SessionsOfTheLegacyStatusFile) {
  const auto now = system_clock::now();
  // The clock is held at `now`, so the ages written below are not stretched by the time the test
  // takes.
  ManualClock clock(now);
  RosterOptions options;
  options.clock = &clock;
  auto at = [&](std::chrono::seconds ago) {
    return format_rfc3339_seconds(json::Timestamp::from_sys_time(now - ago));
  };
  auto session = [&](const std::string& id, std::chrono::seconds ago) {
    return StateJson{{"id", id}, {"workspace", "/w"}, {"kind", "cli"}, {"lastSeen", at(ago)}};
  };
  StateJson bound = session("sess_bound", 1s);
  bound["presenceBinding"] = {{"origin", "https://a.example"}, {"connection", ""}};
  bound["workspaceKey"] = {{"volume", 0}, {"file", {0, 7}}};
  // An all-zero key and a binding with both sides empty equal their defaults, so neither is
  // reported, though the session itself is.
  StateJson zero_key = session("sess_zero", 1s);
  zero_key["workspaceKey"] = {{"volume", 0}, {"file", {0, 0}}};
  zero_key["presenceBinding"] = {{"origin", ""}, {"connection", ""}};
  // Absent members of a binding or key take their defaults; a null session
  // is an empty slot.
  StateJson origin_only = session("sess_origin", 2s);
  origin_only["presenceBinding"] = {{"origin", "https://b.example"}};
  origin_only["workspaceKey"] = StateJson::object();
  // Four of the eight slots survive. "sess_old" is exactly 30 s old, "sess_future" lies ahead of
  // the clock, "other" lacks the prefix and the null slot is empty; "sess_" passes at 29 s with
  // nothing after the prefix.
  put("status.json",
      StateJson{{"connections", StateJson::array()},
                {"sessions",
                 {session("sess_", 29s), session("sess_old", 30s), session("sess_future", -1s),
                  session("other", 1s), bound, zero_key, nullptr, origin_only}}}
          .dump());
  auto r = report(std::nullopt, options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["runtime"]["sessions"].dump(),
            R"([{"id":"sess_","kind":"cli","lastSeen":")" + at(29s) +
                R"(","workspace":"/w"},{"id":"sess_bound","kind":"cli","lastSeen":")" + at(1s) +
                R"(","presenceBinding":{"connection":"","origin":"https://a.example"},)"
                R"("workspace":"/w","workspaceKey":{"file":[0,7],"volume":0}},)"
                R"({"id":"sess_zero","kind":"cli","lastSeen":")" +
                at(1s) + R"(","workspace":"/w"},{"id":"sess_origin","kind":"cli","lastSeen":")" +
                at(2s) +
                R"(","presenceBinding":{"connection":"","origin":"https://b.example"},)"
                R"("workspace":"/w"}])");

  // One past each limit, and one row at both limits at once. Going over drops the whole `runtime`,
  // not just the surplus.
  const struct {
    std::size_t connections;
    std::size_t sessions;
    bool runtime;
  } limits[] = {{2, 0, false}, {1, 64, true}, {0, 65, false}};
  for (const auto& c : limits) {
    StateJson snapshot = {{"connections", StateJson::array()}, {"sessions", StateJson::array()}};
    for (std::size_t i = 0; i < c.connections; ++i) snapshot["connections"].push_back({});
    for (std::size_t i = 0; i < c.sessions; ++i)
      snapshot["sessions"].push_back(session("sess_x", 1s));
    put("status.json", snapshot.dump());
    EXPECT_EQ(report(std::nullopt, options)->contains("runtime"), c.runtime) << c.sessions;
  }
  // Valid JSON that is no snapshot: the report still succeeds, without `runtime`.
  put("status.json", "[1]");
  EXPECT_FALSE(report(std::nullopt, options)->contains("runtime"));
}

TEST_F(RosterTest, WorkspaceOffersOnlyWithAFilter) {
  StateJson a = entry("a", 1);
  a["deviceId"] = "dev_" + kRosterHex;
  // Like "a" this entry has a device id and a baseline and belongs to the same user, so its
  // harness is what keeps it from being offered.
  StateJson c = entry("c", 2);
  c["deviceId"] = "dev_" + kRosterHex;
  c.erase("harness");
  c.erase("jcode");
  c["claude"] = "/usr/bin/claude";
  c["claudeEnvFile"] = "/etc/claude.env";
  write_entries({a, c});
  auto plain = report();
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)["entries"][0].contains("workspace"));
  auto filtered = report(RosterFilter{"https://api.example.com", "usr_" + kRosterHex});
  ASSERT_TRUE(filtered.ok());
  // `available` is false because the test makes no checkout at the path; the offer is listed all
  // the same. The access is "read-only" because the entry states none.
  EXPECT_EQ((*filtered)["entries"][0]["workspace"].dump(),
            R"({"access":"read-only","available":false,"harness":"jcode","mode":"project",)"
            R"("owner":"usr_)" +
                kRosterHex + R"(","path":")" + fs::canonical(root_path_).string() +
                R"(/worktree-a","revision":3})");
  EXPECT_FALSE((*filtered)["entries"][1].contains("workspace"));
  // The origin still matches, so the user id alone takes the offer away.
  auto other_user = report(RosterFilter{"https://api.example.com", "usr_" + std::string(32, 'f')});
  EXPECT_FALSE((*other_user)["entries"][0].contains("workspace"));
}

TEST_F(RosterTest, StatusLockHeldFiveSecondsIsWaitedFor) {
  write_entries({entry("a", 1)});
  LockHolder holder(root_path_, "status.lock", false, 60s);
  // The holder lets go once the report has waited five seconds.
  SteppingClock clock(500ms, [&](std::chrono::nanoseconds moved) {
    if (moved < 5s) return true;
    holder.release();
    return false;
  });
  RosterOptions options;
  options.clock = &clock;
  auto r = report(std::nullopt, options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["entries"].size(), 1u);
  EXPECT_EQ((*r)["entries"][0]["token"], kToken);
  // Shows that the report did wait for the holder and did not go ahead without the lock.
  EXPECT_GE(clock.moved(), 5s);
}

// Nothing releases the holder while the report runs, and the options change just the clock, so the
// default lock timeout decides when to give up.
TEST_F(RosterTest, StatusLockHeldThirteenSecondsFails) {
  LockHolder holder(root_path_, "status.lock", false, 60s);
  SteppingClock clock(500ms);
  RosterOptions options;
  options.clock = &clock;
  EXPECT_EQ(report(std::nullopt, options).error(), RegistryError::kState);
  // Twelve seconds after the first look at the clock, and not one more try.
  EXPECT_GE(clock.moved(), 12s + 500ms);
  EXPECT_LE(clock.moved(), 13s);
}

TEST_F(RosterTest, StatusLockAppearingMidReportFails) {
  RosterOptions options;
  // The report began with no lock file and so read the state unlocked. The hook creates the file
  // after those reads and before the second look, which must take it as a possible writer.
  options.before_lock_release = [&] { put("status.lock", ""); };
  EXPECT_EQ(report(std::nullopt, options).error(), RegistryError::kState);
  // Present from the start and shared by another reader: fine.
  LockHolder reader(root_path_, "status.lock", true, 10s);
  EXPECT_TRUE(report().ok());
}

TEST_F(RosterTest, SlowCredentialLeavesOnlyItsTokenOut) {
  write_entries({entry("a", 1), entry("b", 2)});
  HangingReads hanging;
  CredentialReads reads(hanging.reader((creds_ / "b.token").string()));
  RosterOptions options;
  // One set is shared by both passes. With a set of its own, each report would start another read
  // on the hung file.
  options.credential_reads = &reads;
  for (int pass = 0; pass < 2; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    auto r = report(std::nullopt, options);
    ASSERT_TRUE(r.ok());
    // Ended by its 1 s deadline, not by the read, which never ends by
    // itself: the bound only has to be finite, and is generous for a
    // loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kCredentialReadTimeout + 9s);
    // The hung file costs "b" its token and nothing else: "a" keeps its own in both passes, and
    // both entries stay listed.
    EXPECT_EQ((*r)["entries"][0]["token"], kToken);
    EXPECT_FALSE((*r)["entries"][1].contains("token"));
  }
  // The second report waited on the read already in flight.
  EXPECT_EQ(hanging.hung(), 1);
  EXPECT_EQ(CredentialReadsTestPeer::in_flight(reads), 1u);
  hanging.let_go();
  // The read ends on its own thread some time after the gate opens, so the count has to be polled.
  EXPECT_TRUE(eventually([&] { return CredentialReadsTestPeer::in_flight(reads) == 0; }));
}

TEST_F(RosterTest, CredentialFiles) {
  // The test prefix is five bytes long, so this is the part after it, reused behind the other
  // prefix to show that the prefix alone decides.
  const std::string body = kToken.substr(5);
  const std::string agent = build::kAgentTokenPrefix;
  const struct {
    std::string bytes;
    bool token;
  } cases[] = {
      {kToken, true},
      {"  " + kToken + "\r\n", true},
      {kToken.substr(0, 47), false},
      {kToken + "A", false},
      {std::string(build::kHumanTokenPrefix) + body, false},
      {agent + std::string(42, 'A') + "R", false},  // unused bits set
      {agent + std::string(42, 'A'), false},
      {kToken + std::string(1024, ' '), false},  // over 1024 bytes
  };
  // Blanks and line ends around a token are accepted, but they count towards the size: 48 bytes of
  // token and 1024 spaces make 1072, over the limit, though the token itself is good.
  for (const auto& c : cases) {
    const fs::path path = put_at(creds_ / "t", c.bytes);
    EXPECT_EQ(read_credential_file(path.string(), std::nullopt).has_value(), c.token) << c.bytes;
  }
  const StateRoot root = open_root();
  const fs::path inside = put("inside.token", kToken);
  // The same file gives both outcomes. It is refused once the root's identity is passed, as is
  // done for managed entries, and accepted without it, as for the legacy credential.
  EXPECT_TRUE(read_credential_file(inside.string(), std::nullopt).has_value());
  EXPECT_FALSE(read_credential_file(inside.string(), root.identity()).has_value());
  // The content is a good token; the group read bit in mode 0640 is enough to refuse the file.
  const fs::path shared = put_at(creds_ / "shared", kToken, 0640);
  EXPECT_FALSE(read_credential_file(shared.string(), std::nullopt).has_value());
}

TEST_F(RosterTest, RegistryLoad) {
  StateJson a = entry("a", 1);
  StateJson paused = entry("p", 2);
  paused["paused"] = true;
  StateJson garbled = entry("g", 4);
  // Must come after entry("g", 4), which has just written a good token to this file.
  put_at(creds_ / "g.token", "not a credential\n");
  StateJson reader = entry("w", 5);
  reader["workspaceRead"] = true;
  write_entries({a, paused, entry("r", 3), garbled, reader});
  put("managed-r.retired.json", "true");
  CredentialReads reads;
  auto load = [&](std::string_view origin, const std::string& connection_id) {
    return load_worker_registry(root_path_.string(), origin, connection_id, reads);
  };
  // Why a load found nothing, or kNotListed's opposite when it found the entry.
  auto why = [&](std::string_view origin, const std::string& connection_id) {
    auto loaded = load(origin, connection_id);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() && std::holds_alternative<Unservable>(*loaded)
               ? std::optional(std::get<Unservable>(*loaded))
               : std::nullopt;
  };
  auto loaded = load("https://api.example.com", a["connectionId"]);
  ASSERT_TRUE(loaded.ok() && std::holds_alternative<LoadedEntry>(*loaded));
  // Both sides are turned into the key-sorted JSON type, so the comparison is on content and not
  // on member order.
  EXPECT_EQ(nlohmann::json(std::get<LoadedEntry>(*loaded).entry.raw), nlohmann::json(a));
  EXPECT_EQ(std::get<LoadedEntry>(*loaded).token, kToken);
  EXPECT_EQ(why("https://other.example.com", a["connectionId"]), Unservable::kNotListed);
  // A paused entry is passed over by the lookup and is reported as not listed, with no reason of
  // its own.
  EXPECT_EQ(why("https://api.example.com", paused["connectionId"]), Unservable::kNotListed);
  // entry() is called again just for its connection id; it rewrites the same token file with the
  // same content, which changes nothing.
  EXPECT_EQ(why("https://api.example.com", entry("r", 3)["connectionId"]), Unservable::kRetired);
  EXPECT_EQ(why("https://api.example.com", garbled["connectionId"]),
            Unservable::kCredentialInvalid);
  EXPECT_EQ(why("https://api.example.com", reader["connectionId"]), Unservable::kIneligible);

  // The legacy configuration now claims the connection of "a", which loaded a moment ago. Its
  // credential path leads nowhere, which does not matter, because a load does not read the legacy
  // credential.
  put("config.json", StateJson{{"apiOrigin", "https://api.example.com"},
                               {"connectionId", a["connectionId"]},
                               {"credentialFile", "/x/y"}}
                         .dump());
  EXPECT_EQ(why("https://api.example.com", a["connectionId"]), Unservable::kLegacyConnection);
  // Valid JSON of the wrong shape. Unlike the roster report, which goes on without a legacy
  // configuration, a load fails on it.
  put("config.json", "[]");
  EXPECT_EQ(load("https://api.example.com", a["connectionId"]).error(), RegistryError::kConfig);
  // Removed so that the failures below come from their own causes and not from this file.
  fs::remove(root_path_ / "config.json");

  EXPECT_EQ(load_worker_registry("state", "https://api.example.com", "x", reads).error(),
            RegistryError::kState);
  // The entries file must hold an array; an object is a configuration error, not an empty list.
  put("managed-agents.json", "{}");
  EXPECT_EQ(load("https://api.example.com", a["connectionId"]).error(), RegistryError::kConfig);
}

TEST_F(RosterTest, RegistryLoadGivesNoneForASlowCredential) {
  write_entries({entry("a", 1)});
  HangingReads hanging;
  // With no path given, all reads hang at the gate until it is opened.
  CredentialReads reads(hanging.reader());
  const std::string id = entry("a", 1)["connectionId"];
  // Three loads of 100 ms each give up on the same file, and the count after the loop shows that
  // they shared one read.
  for (int i = 0; i < 3; ++i) {
    auto loaded =
        load_worker_registry(root_path_.string(), "https://api.example.com", id, reads, 100ms);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(std::holds_alternative<Unservable>(*loaded));
    EXPECT_EQ(std::get<Unservable>(*loaded), Unservable::kCredentialLate);
  }
  EXPECT_EQ(hanging.hung(), 1);
  hanging.let_go();
  EXPECT_TRUE(eventually([&] { return CredentialReadsTestPeer::in_flight(reads) == 0; }));
  // The gate stays open once let go, so a new read through the same set passes at once and the
  // entry loads: an earlier timeout does not mark the file as bad.
  EXPECT_TRUE(std::holds_alternative<LoadedEntry>(
      *load_worker_registry(root_path_.string(), "https://api.example.com", id, reads)));
}

}  // namespace
}  // namespace brackwen::worker::test
