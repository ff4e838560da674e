/*
 * Checks how principals and their keys are formed, how the registry renews, expires, bounds and
 * forgets profiles, and which roster entries yield Agent principals. The registry tests move a
 * manual clock by hand, so due and expiry times are compared exactly. Reading the wake signal also
 * consumes it, so a test drains it before a step whose wake it wants to judge. The last test joins
 * the registry to a real store, where the denial check gets its answers.
 */
#include "runtime/daemon/live_profiles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "local-ipc/sha256.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/routes.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/store.h"
#include "testing/manual_clock.h"
#include "testing/store_fixture.h"
#include "testing/token_fixtures.h"

namespace brackwen::daemon {
namespace {

using ::brackwen::ipc::fixtures::agent_token;
using ::brackwen::ipc::fixtures::human_token;

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// The fallback text is not a hex digest, so a refused pair can never match a real key by accident.
std::string key_of(std::string_view origin, std::string_view credential) {
  auto made = auth::make_principal(origin, credential);
  return made ? made->profile_key : "<none>";
}

TEST(MakePrincipal, NormalisedOriginKeyAndKind) {
  // Built with an explicit length, because a "\0" literal converted to a string would end at its
  // first byte and come out empty.
  const std::string nul(1, '\0');
  auto human = auth::make_principal("https://h/", human_token("abc"));
  ASSERT_TRUE(human);
  // The trailing slash given above is gone, and the key below is computed from this shorter form.
  EXPECT_EQ(human->origin, "https://h");
  EXPECT_EQ(human->token, human_token("abc"));
  EXPECT_EQ(human->kind, ipc::TokenKind::kHuman);
  // The key is the SHA-256 of the normalised origin, one NUL byte and the token.
  EXPECT_EQ(human->profile_key, ipc::sha256_hex("https://h" + nul + human_token("abc")));

  // The key follows every byte of the normalised origin and the token.
  EXPECT_EQ(key_of("https://h", human_token("abd")),
            ipc::sha256_hex("https://h" + nul + human_token("abd")));
  // Only the host differs from the first principal, which shows that one credential used at two
  // origins gives two profiles.
  EXPECT_EQ(key_of("https://g", human_token("abc")),
            ipc::sha256_hex("https://g" + nul + human_token("abc")));
  // An upper-case host and the default HTTPS port both normalise away, so this spelling shares the
  // first principal's key.
  EXPECT_EQ(key_of("https://H:443", human_token("abc")), human->profile_key);

  // The kind follows from the credential alone: the origin is the same as for the Human above.
  auto agent = auth::make_principal("https://h", agent_token("abc"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->kind, ipc::TokenKind::kAgent);
  EXPECT_EQ(agent->profile_key, ipc::sha256_hex("https://h" + nul + agent_token("abc")));
}

TEST(MakePrincipal, RefusedOriginOrCredentialGivesNone) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h", human_token("")},           // the prefix alone: 5 bytes
      {"https://h", human_token("a.b")},        // a byte outside the token alphabet
      {"https://h", human_token("a b")},        //
      {"https://h", " " + human_token("abc")},  // a leading blank is part of the credential
      {"https://h", ipc::fixtures::device_code("abc")},  // not a token prefix
      {"https://h", ""},                                 //
      {"https://h/?q", human_token("abc")},
      {"http://h", human_token("abc")},  // plain HTTP off loopback
      {"h", human_token("abc")},
      {"", human_token("abc")},
  };
  for (const auto& [origin, credential] : cases) {
    // The pair is printed on failure, since the loop would otherwise not tell which case was
    // accepted.
    EXPECT_FALSE(auth::make_principal(origin, credential)) << origin << " / " << credential;
  }
}

class LiveProfilesTest : public ::testing::Test {
 protected:
  // The token must be one that make_principal accepts, because the result is dereferenced even
  // after a failed expectation. ASSERT_TRUE is not usable here, as it needs a function returning
  // void.
  static auth::Principal principal(const std::string& token) {
    auto made = auth::make_principal("https://api.tolve.example", token);
    EXPECT_TRUE(made);
    return *made;
  }

  // Records each key the registry asks about before answering with denied_, so a test can tell a
  // renewal, which asks nothing, from a new registration.
  void register_profile(const auth::Principal& p, bool wake) {
    registry_.register_live_profile(p, wake, [this](const auth::Principal& asked) {
      denied_asked_.push_back(asked.profile_key);
      return denied_;
    });
  }

  // Returns a copy, so it can be read once the registry lock is released. Looking does not sweep,
  // so an expired entry is still found here until a registration removes it.
  std::optional<LiveProfile> entry(const std::string& key) {
    return registry_.with_profiles([&](auto& profiles, Time) -> std::optional<LiveProfile> {
      auto it = profiles.find(key);
      if (it == profiles.end()) return std::nullopt;
      return it->second;
    });
  }

  // Counts expired entries that no registration has swept yet.
  std::size_t size() {
    return registry_.with_profiles([](auto& profiles, Time) { return profiles.size(); });
  }

  // Takes the signal as well as reading it. Several notifications before one call count as a
  // single wake, so a second call gives false until something notifies again.
  bool woke() { return registry_.wake_signal().try_take(); }
  Time now() const { return clock_.now_steady(); }

  // Declared before the registry, which holds a reference to it, so it is destroyed after the
  // registry.
  ManualClock clock_;
  LiveProfileRegistry registry_{clock_};
  bool denied_ = false;
  std::vector<std::string> denied_asked_;
  const auth::Principal human_ = principal(human_token("human"));
};

TEST_F(LiveProfilesTest, NewEntryIsDueAtOnceAndWakesOnce) {
  clock_.advance(5s);
  register_profile(human_, false);
  auto e = entry(human_.profile_key);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->principal.token, human_.token);
  EXPECT_EQ(e->due, now());
  EXPECT_EQ(e->expires, now() + 1800s);
  // One question was asked, and about this very profile.
  EXPECT_EQ(denied_asked_, std::vector<std::string>{human_.profile_key});
  EXPECT_TRUE(woke());
  EXPECT_FALSE(woke());
}

TEST_F(LiveProfilesTest, ReRegisteringWithoutWakeKeepsDueAndPushesExpiry) {
  register_profile(human_, false);
  const Time first = now();
  ASSERT_TRUE(woke());
  // The sync loop moved the next refresh out.
  registry_.with_profiles(
      [&](auto& profiles, Time t) { profiles.at(human_.profile_key).due = t + 12s; });

  clock_.advance(100s);
  register_profile(human_, false);
  auto e = entry(human_.profile_key);
  ASSERT_TRUE(e);
  // The due time set by the loop stands, although it is now 88 seconds in the past; only the
  // expiry moved, to first + 1900s.
  EXPECT_EQ(e->due, first + 12s);
  EXPECT_EQ(e->expires, now() + 1800s);
  EXPECT_FALSE(woke());
  // An existing entry is not checked for denial again.
  EXPECT_EQ(denied_asked_.size(), 1u);

  // With a wake asked for, due jumps to first + 101s and the expiry to first + 1901s.
  clock_.advance(1s);
  register_profile(human_, true);
  e = entry(human_.profile_key);
  EXPECT_EQ(e->due, now());
  EXPECT_EQ(e->expires, now() + 1800s);
  EXPECT_TRUE(woke());
}

TEST_F(LiveProfilesTest, ExpiresExactlyAtTheEndOfItsLifetime) {
  register_profile(human_, false);
  ASSERT_TRUE(woke());

  // Marking a profile due does not extend its life, so the expiry stays at 1800s from the
  // registration and the next step of one nanosecond reaches it.
  clock_.advance(1800s - 1ns);
  registry_.mark_profile_due(human_.profile_key);
  EXPECT_TRUE(woke()) << "still live one nanosecond before its lifetime ends";

  // Now equals the expiry exactly, and the comparison counts that as expired.
  clock_.advance(1ns);
  registry_.mark_profile_due(human_.profile_key);
  EXPECT_FALSE(woke());
  // Not swept by mark_profile_due.
  EXPECT_TRUE(entry(human_.profile_key));

  // The next registration sweeps it and creates it anew.
  register_profile(human_, false);
  // The swept profile went through the denial check again, unlike a renewal.
  EXPECT_EQ(denied_asked_.size(), 2u);
  EXPECT_EQ(entry(human_.profile_key)->due, now());
  EXPECT_TRUE(woke());
}

TEST_F(LiveProfilesTest, MarkDueOnLiveExpiredAndUnknownProfiles) {
  register_profile(human_, false);
  ASSERT_TRUE(woke());
  registry_.with_profiles(
      [&](auto& profiles, Time t) { profiles.at(human_.profile_key).due = t + 12s; });
  // The refresh planned for 12s is pulled forward to 3s, the current time.
  clock_.advance(3s);
  registry_.mark_profile_due(human_.profile_key);
  EXPECT_EQ(entry(human_.profile_key)->due, now());
  EXPECT_TRUE(woke());

  // An unknown key neither wakes the loop nor creates an entry.
  registry_.mark_profile_due(principal(human_token("unknown")).profile_key);
  EXPECT_FALSE(woke());
  EXPECT_EQ(size(), 1u);
}

// The registry keeps no memory of a refusal: both attempts reach the check, and asking for a wake
// makes no difference.
TEST_F(LiveProfilesTest, DeniedProfileIsNeverAdded) {
  denied_ = true;
  register_profile(human_, false);
  register_profile(human_, true);
  EXPECT_EQ(size(), 0u);
  EXPECT_FALSE(woke());
  EXPECT_EQ(denied_asked_.size(), 2u);
}

TEST_F(LiveProfilesTest, AtMost128EntriesAndTheSweepRunsFirst) {
  register_profile(principal(human_token("first")), false);
  clock_.advance(1s);
  // Adds 127 profiles to the first one, all a second younger. The first expires at 1800s and these
  // at 1801s, counted from the start.
  for (int i = 1; i < 128; ++i)
    register_profile(principal(human_token("p") + std::to_string(i)), false);
  ASSERT_EQ(size(), 128u);
  // Drains the one wake left by all 128 registrations, so the checks below see only later ones.
  ASSERT_TRUE(woke());
  denied_asked_.clear();

  const auth::Principal extra = principal(human_token("extra"));
  // The requested wake is dropped too, because there is no entry to make due.
  register_profile(extra, true);
  EXPECT_FALSE(entry(extra.profile_key));
  EXPECT_FALSE(woke());
  EXPECT_TRUE(denied_asked_.empty()) << "a full registry asks the store nothing";

  // A registered profile is still served by a full registry.
  register_profile(principal(human_token("p7")), true);
  // The renewal path looks the key up before it considers the size, so a full map does not stop
  // it.
  EXPECT_TRUE(woke());

  // Once the first has expired, the sweep makes room for the newcomer.
  clock_.advance(1799s);
  // The time is now 1800s: only the first profile has expired, the sweep leaves 127, and the
  // newcomer brings the count back to 128.
  register_profile(extra, false);
  EXPECT_TRUE(entry(extra.profile_key));
  EXPECT_FALSE(entry(principal(human_token("first")).profile_key));
  EXPECT_EQ(size(), 128u);
  EXPECT_TRUE(woke());
}

// The reset must run whether or not the map held the profile, since the store may have rows for it
// either way. Its return value is handed back to the caller.
TEST_F(LiveProfilesTest, ForgetWakesAndResetsEvenWhenNotRegistered) {
  std::vector<std::string> reset;
  auto reset_fn = [&](const auth::Principal& p) {
    reset.push_back(p.profile_key);
    return 7;
  };
  EXPECT_EQ(registry_.forget_live_profile(human_, reset_fn), 7);
  EXPECT_EQ(reset, std::vector<std::string>{human_.profile_key});
  EXPECT_TRUE(woke());

  const auth::Principal agent = principal(agent_token("agent"));
  register_profile(human_, false);
  register_profile(agent, false);
  (void)woke();
  // The wakes of the two registrations were drained, so the one seen below comes from forgetting.
  // Only the named profile leaves the map.
  registry_.forget_live_profile(human_, reset_fn);
  EXPECT_FALSE(entry(human_.profile_key));
  EXPECT_TRUE(entry(agent.profile_key));
  EXPECT_TRUE(woke());
}

// Six roster entries go in and two principals come out, one for each distinct profile that passes
// the filters.
TEST(SnapshotAgentPrincipals, RosterOrderWithoutRemovedHumanInvalidOrRepeatedEntries) {
  projection::testing::TempDir dir;
  auto store = projection::testing::migrate_file(dir.path() / "local.sqlite3");
  ASSERT_TRUE(store);
  boost::asio::thread_pool blocking(1);
  agents::AgentsState agents(agents::WorkerLauncher(std::nullopt, "/nonexistent"),
                             SystemClock::instance(), blocking);
  EXPECT_TRUE(snapshot_agent_principals(agents).empty());  // no roster yet

  auto entry = [](std::string base, std::string id, std::string token) {
    records::WorkerEntry e;
    e.base = std::move(base);
    e.id = std::move(id);
    e.token = std::move(token);
    return e;
  };
  const std::string api = "https://api.tolve.example";
  const std::string first = "agtc_" + std::string(32, '1');
  const std::string second = "agtc_" + std::string(32, '2');
  const std::string removed = "agtc_" + std::string(32, '3');
  // The removal is recorded for a base and connection identifier together, and only one roster
  // entry carries that pair.
  ASSERT_TRUE(agents.removed().record(*store, agents::RemovalKey::revocation(api, removed)).ok());
  records::Inventory roster;
  // The second identifier stands before the first, so a sorted result would fail the order check.
  // Three entries that share the first identifier are rejected or accepted on their own merits:
  // repeats are judged by profile key, not by connection identifier.
  roster.entries = {
      entry(api, second, agent_token("second")),      //
      entry(api, removed, agent_token("removed")),    // a removed connection
      entry(api, first, human_token("human")),        // a Human credential
      entry("h", first, agent_token("first")),        // an origin that does not normalise
      entry(api, first, agent_token("first")),        //
      entry(api + "/", first, agent_token("first")),  // the same profile once more
  };
  agents.set_roster(std::move(roster));
  std::vector<std::string> keys;
  for (const auth::Principal& p : snapshot_agent_principals(agents)) keys.push_back(p.profile_key);
  EXPECT_EQ(keys, (std::vector<std::string>{key_of(api, agent_token("second")),
                                            key_of(api, agent_token("first"))}));

  // A roster without entries is a different state from no roster at all, yet both give an empty
  // list.
  agents.set_roster(records::Inventory{});
  EXPECT_TRUE(snapshot_agent_principals(agents).empty());
}

// With the Daemon's own denial check on a real store: a forgotten profile is
// denied there, so it is not registered again, and a store that cannot answer
// keeps profiles out too.
TEST(LiveProfilesStore, ForgottenProfileStaysOutAndStoreErrorsRefuse) {
  projection::testing::TempDir dir;
  auto store = projection::testing::migrate_file(dir.path() / "local.sqlite3");
  ASSERT_TRUE(store);
  boost::asio::thread_pool pool(1);
  ManualClock clock;
  DaemonState state(agents::WorkerLauncher(std::nullopt, dir.path()), "{}", store, nullptr, pool,
                    clock);
  LiveProfileRegistry& registry = state.live_profiles;
  // The value is read only when the check succeeded; a store error counts as denied.
  const LiveProfileRegistry::DeniedCheck denied = [&](const auth::Principal& p) {
    auto checked = projection::check_profile_not_denied(*store, p);
    return !checked.ok() || *checked;
  };
  auto reset = [&](const auth::Principal& p) {
    return projection::reset_profile_target(*store, p, std::nullopt);
  };
  auto live = [&](const auth::Principal& p) {
    return registry.with_profiles(
        [&](auto& profiles, Time) { return profiles.contains(p.profile_key); });
  };

  const auth::Principal human =
      *auth::make_principal("https://api.tolve.example", human_token("human"));
  registry.register_live_profile(human, false, denied);
  ASSERT_TRUE(live(human));
  ASSERT_TRUE(registry.forget_live_profile(human, reset).ok());
  EXPECT_FALSE(live(human));
  // Clears the wakes of the registration and the forgetting, so the next expectation of no wake is
  // meaningful.
  ASSERT_TRUE(registry.wake_signal().try_take());

  registry.register_live_profile(human, true, denied);
  EXPECT_FALSE(live(human));
  EXPECT_FALSE(registry.wake_signal().try_take());

  // A new credential is a new profile.
  const auth::Principal renewed =
      *auth::make_principal("https://api.tolve.example", human_token("renewed"));
  // The token is part of the key, so the denial stored for the old credential does not match this
  // one.
  registry.register_live_profile(renewed, false, denied);
  EXPECT_TRUE(live(renewed));

  // From here the check cannot be answered. The Agent profile used next was never forgotten, so
  // only the store error can keep it out.
  ASSERT_TRUE(projection::close_projection_store(*store).ok());
  const auth::Principal agent =
      *auth::make_principal("https://api.tolve.example", agent_token("agent"));
  (void)registry.wake_signal().try_take();
  registry.register_live_profile(agent, true, denied);
  EXPECT_FALSE(live(agent));
  EXPECT_FALSE(registry.wake_signal().try_take());
}

}  // namespace
}  // namespace brackwen::daemon
