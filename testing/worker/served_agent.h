// Test support: the fake remote service seeded with one served Agent of the
// worker fixture (its owner, its Topic, its credential, an inbox subscribed
// to Topic and DM events), and the entry that serves it there.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_remote/fake_remote_client.h"
#include "testing/worker/worker_fixture.h"

namespace brackwen::testing {

inline const std::string kServedTopic = "topic_" + kHex;
inline const std::string kServedConversation = "conv_" + kHex;
inline const std::string kServedDm = "conv_" + std::string(32, 'd');
inline const std::string kServedPolicy = "4a2c1e0f-9b8d-4c6a-8e2f-1a3b5c7d9e0f";

// Agents of the one owner on the one Topic, each with its connection number
// and its own credential.
inline void seed_served_agents(const fake_remote::FakeRemote& fake,
                               const std::vector<std::pair<int, std::string>>& agents) {
  nlohmann::json data = {
      {"users", {{{"id", kOwner}, {"name", "Ann"}}}},
      {"topics",
       {{{"id", kServedTopic},
         {"conversation_id", kServedConversation},
         {"participants", {kOwner}},
         {"created_at", "2026-01-01T00:00:00Z"}}}},
      {"dms", nlohmann::json::array()},
      {"grants", nlohmann::json::array()},
      {"tokens", nlohmann::json::array()},
  };
  for (const auto& [n, token] : agents) {
    // Each Agent's direct messages with the owner have a conversation of
    // their own.
    const std::string dm = agents.size() == 1 ? kServedDm
                                              : "conv_" + std::string(30, 'd') +
                                                    (n < 10 ? "0" : "") + std::to_string(n);
    data["dms"].push_back({{"id", dm}, {"members", {kOwner, connection(n)}}});
    data["grants"].push_back(
        {{"id", connection(n)},
         {"owner", kOwner},
         {"topic_id", kServedTopic},
         {"scopes", {"topic.read", "conversation.read", "message.send", "event.read", "event.ack"}},
         {"device_id", "dev_" + kHex},
         {"policy_revision", kServedPolicy},
         {"created_at", "2026-01-01T00:00:00Z"},
         {"subscription", {"topic.message.created", "dm.agent.message.created"}}});
    data["tokens"].push_back({{"token", token}, {"principal", connection(n)}});
  }
  const auto seeded = fake.seed(data);
  ASSERT_TRUE(seeded) << seeded.error().message;
}

inline void seed_served_agent(const fake_remote::FakeRemote& fake, int n) {
  seed_served_agents(fake, {{n, kToken}});
}

// The fixture's entry, served by `fake`.
inline WorkerState::Json served_entry(const WorkerState& state, const std::string& id, int n,
                                      const fake_remote::FakeRemote& fake) {
  auto entry = state.entry(id, n);
  entry["apiOrigin"] = fake.origin();
  return entry;
}

}  // namespace brackwen::testing
