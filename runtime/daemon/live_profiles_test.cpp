#include "runtime/daemon/live_profiles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/principal.h"
#include "runtime/daemon/routes.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/test_support.h"

namespace brackwen::daemon {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

std::string key_of(std::string_view origin, std::string_view credential) {
  auto made = make_principal(origin, credential);
  return made ? made->profile_key : "<none>";
}

TEST(MakePrincipal, NormalisedOriginKeyAndKind) {
  auto human = make_principal("https://h/", "tvh1_abc");
  ASSERT_TRUE(human);
  EXPECT_EQ(human->origin, "https://h");
  EXPECT_EQ(human->token, "tvh1_abc");
  EXPECT_EQ(human->kind, ipc::TokenKind::kHuman);
  // SHA-256 of "https://h", one NUL byte and "tvh1_abc", worked out apart.
  EXPECT_EQ(human->profile_key, "e5968b464215e02f642b5f89154474161f50280deceeaddc427090d8802ad108");

  // The key follows every byte of the normalised origin and the token.
  EXPECT_EQ(key_of("https://h", "tvh1_abd"),
            "a5a2a91a5f327d8312f33a0ca35fd43c11746010e3e58e1626408e3afc8f409d");
  EXPECT_EQ(key_of("https://g", "tvh1_abc"),
            "c636d11fd0e5db15bacdf65a708e397534f7918402a29e3c9df5a799f5488a21");
  EXPECT_EQ(key_of("https://H:443", "tvh1_abc"), human->profile_key);

  auto agent = make_principal("https://h", "tva1_abc");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->kind, ipc::TokenKind::kAgent);
  EXPECT_EQ(agent->profile_key, "e6ce55a7716623b5c71e728ef6a677c22ca48a8e6ee9be7ae600f7915d315ae7");
}

TEST(MakePrincipal, RefusedOriginOrCredentialGivesNone) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h", "tvh1_"},      // the prefix alone: 5 bytes
      {"https://h", "tvh1_a.b"},   // a byte outside the token alphabet
      {"https://h", "tvh1_a b"},   //
      {"https://h", " tvh1_abc"},  // a leading blank is part of the credential
      {"https://h", "tvx1_abc"},   // unknown prefix
      {"https://h", ""},           //
      {"https://h/?q", "tvh1_abc"},
      {"http://h", "tvh1_abc"},  // plain HTTP off loopback
      {"h", "tvh1_abc"},
      {"", "tvh1_abc"},
  };
  for (const auto& [origin, credential] : cases) {
    EXPECT_FALSE(make_principal(origin, credential)) << origin << " / " << credential;
  }
}

class LiveProfilesTest : public ::testing::Test {
 protected:
  static Principal principal(const std::string& token) {
    auto made = make_principal("https://api.tolve.example", token);
    EXPECT_TRUE(made);
    return *made;
  }

  void register_profile(const Principal& p, bool wake) {
    registry_.register_live_profile(p, wake, [this](const Principal& asked) {
      denied_asked_.push_back(asked.profile_key);
      return denied_;
    });
  }

  std::optional<LiveProfile> entry(const std::string& key) {
    return registry_.with_profiles([&](auto& profiles, Time) -> std::optional<LiveProfile> {
      auto it = profiles.find(key);
      if (it == profiles.end()) return std::nullopt;
      return it->second;
    });
  }

  std::size_t size() {
    return registry_.with_profiles([](auto& profiles, Time) { return profiles.size(); });
  }

  bool woke() { return registry_.wake_signal().try_take(); }
  Time now() const { return clock_.now_steady(); }

  ManualClock clock_;
  LiveProfileRegistry registry_{clock_};
  bool denied_ = false;
  std::vector<std::string> denied_asked_;
  const Principal human_ = principal("tvh1_human");
};

TEST_F(LiveProfilesTest, NewEntryIsDueAtOnceAndWakesOnce) {
  clock_.advance(5s);
  register_profile(human_, false);
  auto e = entry(human_.profile_key);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->principal.token, human_.token);
  EXPECT_EQ(e->due, now());
  EXPECT_EQ(e->expires, now() + 1800s);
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
  EXPECT_EQ(e->due, first + 12s);
  EXPECT_EQ(e->expires, now() + 1800s);
  EXPECT_FALSE(woke());
  // An existing entry is not checked for denial again.
  EXPECT_EQ(denied_asked_.size(), 1u);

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

  clock_.advance(1800s - 1ns);
  registry_.mark_profile_due(human_.profile_key);
  EXPECT_TRUE(woke()) << "still live one nanosecond before its lifetime ends";

  clock_.advance(1ns);
  registry_.mark_profile_due(human_.profile_key);
  EXPECT_FALSE(woke());
  // Not swept by mark_profile_due.
  EXPECT_TRUE(entry(human_.profile_key));

  // The next registration sweeps it and creates it anew.
  register_profile(human_, false);
  EXPECT_EQ(denied_asked_.size(), 2u);
  EXPECT_EQ(entry(human_.profile_key)->due, now());
  EXPECT_TRUE(woke());
}

TEST_F(LiveProfilesTest, MarkDueOnLiveExpiredAndUnknownProfiles) {
  register_profile(human_, false);
  ASSERT_TRUE(woke());
  registry_.with_profiles(
      [&](auto& profiles, Time t) { profiles.at(human_.profile_key).due = t + 12s; });
  clock_.advance(3s);
  registry_.mark_profile_due(human_.profile_key);
  EXPECT_EQ(entry(human_.profile_key)->due, now());
  EXPECT_TRUE(woke());

  registry_.mark_profile_due(principal("tvh1_unknown").profile_key);
  EXPECT_FALSE(woke());
  EXPECT_EQ(size(), 1u);
}

TEST_F(LiveProfilesTest, DeniedProfileIsNeverAdded) {
  denied_ = true;
  register_profile(human_, false);
  register_profile(human_, true);
  EXPECT_EQ(size(), 0u);
  EXPECT_FALSE(woke());
  EXPECT_EQ(denied_asked_.size(), 2u);
}

TEST_F(LiveProfilesTest, AtMost128EntriesAndTheSweepRunsFirst) {
  register_profile(principal("tvh1_first"), false);
  clock_.advance(1s);
  for (int i = 1; i < 128; ++i) register_profile(principal("tvh1_p" + std::to_string(i)), false);
  ASSERT_EQ(size(), 128u);
  ASSERT_TRUE(woke());
  denied_asked_.clear();

  const Principal extra = principal("tvh1_extra");
  register_profile(extra, true);
  EXPECT_FALSE(entry(extra.profile_key));
  EXPECT_FALSE(woke());
  EXPECT_TRUE(denied_asked_.empty()) << "a full registry asks the store nothing";

  // A registered profile is still served by a full registry.
  register_profile(principal("tvh1_p7"), true);
  EXPECT_TRUE(woke());

  // Once the first has expired, the sweep makes room for the newcomer.
  clock_.advance(1799s);
  register_profile(extra, false);
  EXPECT_TRUE(entry(extra.profile_key));
  EXPECT_FALSE(entry(principal("tvh1_first").profile_key));
  EXPECT_EQ(size(), 128u);
  EXPECT_TRUE(woke());
}

TEST_F(LiveProfilesTest, ForgetWakesAndResetsEvenWhenNotRegistered) {
  std::vector<std::string> reset;
  auto reset_fn = [&](const Principal& p) {
    reset.push_back(p.profile_key);
    return 7;
  };
  EXPECT_EQ(registry_.forget_live_profile(human_, reset_fn), 7);
  EXPECT_EQ(reset, std::vector<std::string>{human_.profile_key});
  EXPECT_TRUE(woke());

  const Principal agent = principal("tva1_agent");
  register_profile(human_, false);
  register_profile(agent, false);
  (void)woke();
  registry_.forget_live_profile(human_, reset_fn);
  EXPECT_FALSE(entry(human_.profile_key));
  EXPECT_TRUE(entry(agent.profile_key));
  EXPECT_TRUE(woke());
}

TEST(SnapshotAgentPrincipals, RosterOrderWithoutRemovedHumanInvalidOrRepeatedEntries) {
  agents::AgentsState agents(std::nullopt, "/nonexistent");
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
  agents.record_connection_revocation(api, removed);
  agents.record_roster({
      entry(api, second, "tva1_second"),      //
      entry(api, removed, "tva1_removed"),    // a removed connection
      entry(api, first, "tvh1_human"),        // a Human credential
      entry("h", first, "tva1_first"),        // an origin that does not normalise
      entry(api, first, "tva1_first"),        //
      entry(api + "/", first, "tva1_first"),  // the same profile once more
  });
  std::vector<std::string> keys;
  for (const Principal& p : snapshot_agent_principals(agents)) keys.push_back(p.profile_key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{key_of(api, "tva1_second"), key_of(api, "tva1_first")}));

  agents.record_roster({});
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
  DaemonState state(std::nullopt, dir.path(), "{}", store, nullptr, pool, clock);
  LiveProfileRegistry& registry = state.live_profiles;
  const auto denied = denied_check(state);
  auto reset = [&](const Principal& p) {
    return projection::reset_profile_target(*store, p, std::nullopt);
  };
  auto live = [&](const Principal& p) {
    return registry.with_profiles(
        [&](auto& profiles, Time) { return profiles.contains(p.profile_key); });
  };

  const Principal human = *make_principal("https://api.tolve.example", "tvh1_human");
  registry.register_live_profile(human, false, denied);
  ASSERT_TRUE(live(human));
  ASSERT_TRUE(registry.forget_live_profile(human, reset).ok());
  EXPECT_FALSE(live(human));
  ASSERT_TRUE(registry.wake_signal().try_take());

  registry.register_live_profile(human, true, denied);
  EXPECT_FALSE(live(human));
  EXPECT_FALSE(registry.wake_signal().try_take());

  // A new credential is a new profile.
  const Principal renewed = *make_principal("https://api.tolve.example", "tvh1_renewed");
  registry.register_live_profile(renewed, false, denied);
  EXPECT_TRUE(live(renewed));

  ASSERT_TRUE(projection::close_projection_store(*store).ok());
  const Principal agent = *make_principal("https://api.tolve.example", "tva1_agent");
  (void)registry.wake_signal().try_take();
  registry.register_live_profile(agent, true, denied);
  EXPECT_FALSE(live(agent));
  EXPECT_FALSE(registry.wake_signal().try_take());
}

}  // namespace
}  // namespace brackwen::daemon
