// The JSON records of the service, as one principal sees them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "testing/fake_remote/state.h"

namespace brackwen::fake_remote {

using Json = nlohmann::ordered_json;

Json topic_json(const FakeState& state, const Principal& viewer, const Topic& topic);
Json conversation_json(const FakeState& state, const Conversation& conversation);
Json friend_json(const User& user);
Json grant_json(const Grant& grant);
Json message_json(const Message& message);

// Visible entry of one catalog kind for the viewer, or null when the entry
// is gone or hidden from the viewer.
Json catalog_entry(const FakeState& state, const Principal& viewer, std::string_view kind,
                   const std::string& id);

// The history position of a room: its floor (the sequence at or below which
// no message exists) and its revision.
struct RoomInfo {
  std::string room_id;
  std::string conversation_id;
  bool topic = false;
  std::int64_t floor = 0;
  std::int64_t revision = 0;
  std::int64_t last_sequence = 0;
};
RoomInfo room_info(const FakeState& state, const std::string& room_id);

}  // namespace brackwen::fake_remote
