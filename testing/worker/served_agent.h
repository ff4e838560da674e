// Test support: the fake remote service seeded with one served Agent of the
// worker fixture (its owner, its Topic, its credential, an inbox subscribed
// to Topic and DM events), and the entry that serves it there.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_remote/fake_remote_client.h"
#include "testing/worker/worker_fixture.h"

namespace brackwen::testing {

inline const std::string kServedTopic = "topic_" + kHex;
inline const std::string kServedConversation = "conv_" + kHex;
inline const std::string kServedDm = "conv_" + std::string(32, 'd');
inline const std::string kServedPolicy = "4a2c1e0f-9b8d-4c6a-8e2f-1a3b5c7d9e0f";

inline void seed_served_agent(const fake_remote::FakeRemote& fake, int n) {
  const nlohmann::json data = {
      {"users", {{{"id", kOwner}, {"name", "Ann"}}}},
      {"topics",
       {{{"id", kServedTopic},
         {"conversation_id", kServedConversation},
         {"participants", {kOwner}},
         {"created_at", "2026-01-01T00:00:00Z"}}}},
      {"dms", {{{"id", kServedDm}, {"members", {kOwner, connection(n)}}}}},
      {"grants",
       {{{"id", connection(n)},
         {"owner", kOwner},
         {"topic_id", kServedTopic},
         {"scopes", {"topic.read", "conversation.read", "message.send", "event.read", "event.ack"}},
         {"device_id", "dev_" + kHex},
         {"policy_revision", kServedPolicy},
         {"created_at", "2026-01-01T00:00:00Z"},
         {"subscription", {"topic.message.created", "dm.agent.message.created"}}}}},
      {"tokens", {{{"token", kToken}, {"principal", connection(n)}}}},
  };
  const auto seeded = fake.seed(data);
  ASSERT_TRUE(seeded) << seeded.error().message;
}

// The fixture's entry, served by `fake`.
inline WorkerState::Json served_entry(const WorkerState& state, const std::string& id, int n,
                                      const fake_remote::FakeRemote& fake) {
  auto entry = state.entry(id, n);
  entry["apiOrigin"] = fake.origin();
  return entry;
}

}  // namespace brackwen::testing
