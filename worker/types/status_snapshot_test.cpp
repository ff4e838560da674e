/*
 * Checks which status documents are read, what they yield, and the message given for those
 * refused. The first test is a table of JSON texts run through read_snapshot, which parses the
 * text as a state document before snapshot_from_value sees it. The second pins the bytes of the
 * two session writers, then sends those bytes back through the same reader, so that writers and
 * readers cannot drift apart.
 */
#include "worker/types/status_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"
#include "local-ipc/json/struct_reader.h"
#include "testing/json_test_support.h"

namespace brackwen::worker::status {
namespace {

// The u64 ceiling, 18446744073709551615, which the rows below spell out in digits because their
// input is text.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// A snapshot around one session, so that each row shows a session's reading.
std::string with_session(const std::string& session) {
  // The session text is spliced in as it stands, so it must be a complete JSON value: an object,
  // an array or null.
  return R"({"connections":[],"sessions":[)" + session + "]}";
}

// Needs a snapshot whose first session slot is filled: at(0) throws on an empty list, and
// dereferencing a null slot is undefined.
const StoredSession& only_session(const Snapshot& s) { return *s.sessions.at(0); }

// The status file as the roster reads it.
const auto read_snapshot = json::testing::via_state_document(snapshot_from_value);

// Neighbouring rows mark the limits. A snapshot array of 7 elements reads, while 6 and 8 are
// refused with different messages for too short and too long. A servingPid of -1 reads,
// 9223372036854775808 is one above the i64 maximum and is refused, and 12.0 is refused although it
// is whole, because it is written as a floating point number.
TEST(StatusSnapshotReader, ReadsOrRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads, and `check` holds
    // Accepts whatever was read, so a row that expects an error can leave the check out.
    std::function<bool(const Snapshot&)> check = [](const Snapshot&) { return true; };
  };
  // Rows with an error text match the whole message, so rewording a reader's message or changing
  // the order of its checks shows up here. With both lists missing, for instance, `connections` is
  // the one reported.
  const Case cases[] = {
      {R"({"connections":[],"sessions":[]})", "",
       [](const Snapshot& s) { return s == Snapshot{}; }},
      {R"({"connections":[]})", "missing field `sessions`"},
      {R"({"sessions":[]})", "missing field `connections`"},
      {R"({})", "missing field `connections`"},
      {R"({"connections":null,"sessions":[]})", "invalid type: null, expected a sequence"},
      {R"({"connections":[],"sessions":null})", "invalid type: null, expected a sequence"},
      {R"({"connections":[],"sessions":[],"agents":null,"updatedAt":null})", "",
       [](const Snapshot& s) { return !s.agents && !s.updated_at; }},
      {R"({"connections":[],"sessions":[{},null,{"id":"sess_b"}]})", "",
       [](const Snapshot& s) {
         // The null in the middle must keep its place: three slots, with sess_b still at index 2.
         return s.sessions.size() == 3 && s.sessions[0] && !s.sessions[1] &&
                s.sessions[2]->id == "sess_b";
       }},
      {R"({"connections":[null,{}],"sessions":[],"agents":[null,{"id":"a1"}]})", "",
       [](const Snapshot& s) {
         // Tells an empty slot from an empty record: null gives no connection, {} gives one equal
         // to a default StoredConnection. The agents list follows the same rule.
         return s.connections.size() == 2 && !s.connections[0] &&
                *s.connections[1] == StoredConnection{} && !(*s.agents)[0] &&
                (*s.agents)[1]->id == "a1";
       }},
      {R"({"connections":[],"sessions":[],"servingPid":-1})", "",
       [](const Snapshot& s) { return s.serving_pid == -1; }},
      {R"({"connections":[],"sessions":[],"servingPid":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"connections":[],"sessions":[],"servingPid":12.0})",
       "invalid type: floating point `12.0`, expected i64"},
      {R"({"connections":[],"sessions":[],"agents":[{"online":"yes"}]})",
       "invalid type: string, expected a boolean"},
      {R"({"connections":[],"sessions":[],"managedInboxReadiness":true,"unknown":[{}]})", "",
       [](const Snapshot& s) { return s.managed_inbox_readiness == true; }},
      {R"({"connections":[],"sessions":[],"sessions":[]})", "duplicate field `sessions`"},
      {R"([[],[],null,null,null,null,null])", "",
       [](const Snapshot& s) { return s == Snapshot{}; }},
      {R"([[],[],null,null,null,null])",
       "invalid length 6, expected struct Snapshot with 7 elements"},
      {R"([[],[],null,null,null,null,null,null])",
       "invalid length 8, expected fewer elements in array"},
      {R"("status")", "invalid type: string, expected struct Snapshot"},
      // Connections: every key optional; the array form holds all eleven.
      {R"({"connections":[{"id":"agtc_1","subscribed":null,"lastCheckedAt":"2024-01-01T00:00:00Z",
          "pendingNotifications":-3}],"sessions":[]})",
       "",
       [](const Snapshot& s) {
         const StoredConnection& c = *s.connections[0];
         // `!c.subscribed` holds because null left the optional empty; a stored false would fail
         // here. The -3 shows that the count is read as signed, with no lower limit at zero.
         return c.id == "agtc_1" && !c.subscribed && c.last_checked_at &&
                c.pending_notifications == -3;
       }},
      {R"({"connections":[[null,null,null,null,null,null,null,null,null,null,null]],"sessions":[]})",
       "", [](const Snapshot& s) { return *s.connections[0] == StoredConnection{}; }},
      {R"({"connections":[[null,null,null,null,null,null,null,null,null,null]],"sessions":[]})",
       "invalid length 10, expected struct StoredConnection with 11 elements"},
      {R"({"connections":[{"checkpointSequence":1.5}],"sessions":[]})",
       "invalid type: floating point `1.5`, expected i64"},
      // Sessions, their workspace keys and presence bindings.
      {with_session("{}"), "",
       [](const Snapshot& s) { return only_session(s) == StoredSession{}; }},
      {with_session(R"({"id":null})"), "invalid type: null, expected a string"},
      {with_session(R"({"lastSeen":"2024-01-01t00:00:00+01:00"})"), "",
       [](const Snapshot& s) {
         // An offset is applied, not dropped: midnight at +01:00 is 23:00 UTC on the day before.
         // The lower-case t is accepted as the separator.
         return only_session(s).last_seen == json::parse_rfc3339("2023-12-31T23:00:00Z");
       }},
      {with_session(R"({"workspaceKey":null,"presenceBinding":null})"), "",
       [](const Snapshot& s) { return only_session(s) == StoredSession{}; }},
      {with_session(R"({"workspaceKey":{}})"), "",
       [](const Snapshot& s) { return only_session(s).workspace_key == WorkspaceKey{}; }},
      {with_session(R"({"workspaceKey":[7]})"), "",
       [](const Snapshot& s) {
         // A workspace key in array form may stop early: 7 lands in volume, the first position,
         // and file keeps its default of two zeros.
         return only_session(s).workspace_key == WorkspaceKey{7, {0, 0}};
       }},
      {with_session(R"({"workspaceKey":{"volume":18446744073709551615,"file":[1,2]}})"), "",
       [](const Snapshot& s) {
         // The largest u64 must come through exactly, which a detour through i64 or double would
         // not allow.
         return only_session(s).workspace_key == WorkspaceKey{kMax, {1, 2}};
       }},
      {with_session(R"({"workspaceKey":{"volume":-1}})"),
       "invalid value: integer `-1`, expected u64"},
      {with_session(R"({"workspaceKey":{"file":[1]}})"),
       "invalid length 1, expected an array of length 2"},
      {with_session(R"({"workspaceKey":{"file":[1,2,3]}})"),
       "invalid length 3, expected fewer elements in array"},
      {with_session(R"({"workspaceKey":{"file":{"0":1}}})"),
       "invalid type: map, expected an array of length 2"},
      {with_session(R"({"workspaceKey":[0,[0,0],0]})"),
       "invalid length 3, expected fewer elements in array"},
      {with_session(R"({"presenceBinding":{"origin":"https://api.example"}})"), "",
       [](const Snapshot& s) {
         // An absent connection key leaves the empty default, and the binding still counts as
         // present.
         return only_session(s).presence_binding == PresenceBinding{"https://api.example", ""};
       }},
      {with_session(R"({"presenceBinding":"x"})"),
       "invalid type: string, expected struct PresenceBinding"},
      {with_session(R"(["sess_a","/w","cli",null,null,null,null])"),
       "invalid length 7, expected fewer elements in array"},
      {with_session(R"(["sess_a","/w"])"), "",
       [](const Snapshot& s) {
         // Two elements fill id and workspace; kind, third in the order, stays empty. Unlike a
         // connection, a session array may be cut short, but the row above shows that a seventh
         // element is refused.
         return only_session(s).id == "sess_a" && only_session(s).workspace == "/w" &&
                only_session(s).kind.empty();
       }},
      {with_session(R"({"kind":"a","kind":"b"})"), "duplicate field `kind`"},
  };
  for (const Case& c : cases) {
    auto read = read_snapshot(c.text);
    json::testing::expect_row(read, c.text, c.error, c.check);
  }
}

// The comparison is on text rather than on parsed JSON, so key order, spacing and the digits of
// large integers are all part of what must hold.
TEST(SessionEntryWriters, ByteForByte) {
  // kMax in volume and in one half of file checks that neither is written as a negative or rounded
  // number.
  auto key = json::write_json(write_workspace_key_json({kMax, {kMax, 7}}));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, R"({"file":[18446744073709551615,7],"volume":18446744073709551615})");
  auto binding = json::write_json(write_presence_binding_json({"https://api.example", ""}));
  ASSERT_TRUE(binding.ok());
  // The empty connection is written out as "" rather than left out.
  EXPECT_EQ(*binding, R"({"connection":"","origin":"https://api.example"})");
  // Both read back as they were.
  auto session = read_snapshot(
      with_session(R"({"workspaceKey":)" + *key + R"(,"presenceBinding":)" + *binding + "}"));
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(session.ok());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(only_session(*session).workspace_key, (WorkspaceKey{kMax, {kMax, 7}}));
  EXPECT_EQ(only_session(*session).presence_binding, (PresenceBinding{"https://api.example", ""}));
}

}  // namespace
}  // namespace brackwen::worker::status
