// The remote Agent API's answers as the worker reads them: the inbox's
// status and pages with the loop's checks, the receipts, the Topic reads, an
// event through both of its readings and the route admission, and the
// message behind an event through to the prompt it gives.
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/json/timestamp.h"
#include "testing/fuzz/fuzz_target.h"
#include "worker/inbox/agent_api_client.h"
#include "worker/inbox/agent_status_check.h"
#include "worker/inbox/event_cursor.h"
#include "worker/inbox/inbox_event.h"
#include "worker/inbox/prompt_text.h"
#include "worker/inbox/route_admission.h"
#include "worker/types/inbox_records.h"
#include "worker/types/message_records.h"

namespace {

using namespace brackwen;
using namespace brackwen::worker;

// The Agent the client speaks for; the seeds' events and cursors name it.
const std::string kOwner = "usr_" + std::string(32, '1');
const std::string kPeer = "usr_" + std::string(32, '6');
const std::string kConnection = "agtc_" + std::string(32, '2');
const std::string kTopic = "topic_" + std::string(32, '3');
const std::string kConversation = "conv_" + std::string(32, '4');
const std::string kMessage = "msg_" + std::string(32, '5');

const inbox::AgentApiClient& test_client() {
  static boost::asio::io_context io;
  static const inbox::AgentApiClient client = [] {
    auto built = inbox::build_agent_api_client(io.get_executor(), "http://127.0.0.1:9", "token",
                                               kOwner, kConnection, kTopic);
    if (!built) std::abort();
    return std::move(built).value();
  }();
  return client;
}

// Each reply the inbox work reads, and what the loop checks of the inbox's
// position and of a page.
void read_replies(std::string_view body) {
  if (auto status = wire::parse_events_status(body)) {
    (void)inbox::decode_event_cursor(status->checkpoint, kConnection);
  }
  (void)wire::parse_agent_status_receipt(body);
  (void)wire::parse_heartbeat_receipt(body);
  if (auto page = wire::parse_event_page(body)) {
    (void)inbox::decode_event_cursor(page->next_cursor, kConnection);
    for (std::string& item : page->items) {
      (void)inbox::validate_inbox_event(test_client(), std::move(item));
    }
  }
  (void)wire::parse_topic_grants(body);
  (void)wire::parse_reply_policy(body);
  (void)wire::parse_granted_topic(body);
  (void)wire::parse_topic_check(body);
}

// An inbox event: the loop's check, the handler's strict reading and the
// route admission before and after the route's data is known.
void read_event(std::string_view text) {
  (void)inbox::validate_inbox_event(test_client(), std::string(text));
  const std::optional<inbox::StrictEvent> event = inbox::parse_inbox_event_kind(text);
  if (!event) return;
  const inbox::AgentIdentity& identity = test_client().identity();
  (void)inbox::admit_inbox_route(identity, *event, std::nullopt);
  // What the handler learned: for a Topic the time the Agent joined it, for
  // a DM the membership start the event names.
  inbox::RouteData data{event->topic, event->conversation_id, event->topic_id, kConnection,
                        true,         std::nullopt,           std::nullopt};
  if (event->topic) {
    data.first = event->created_at;
  } else {
    data.second = event->membership_since;
  }
  (void)inbox::admit_inbox_route(identity, *event, data);
  data.active = false;
  (void)inbox::admit_inbox_route(identity, *event, data);
}

// The routes a message can be answered on: a Topic event that asks this
// Agent for a reply, and a DM event from the peer, with and without a
// membership start.
std::vector<inbox::AdmittedRoute> admitted_routes() {
  const inbox::AgentIdentity& identity = test_client().identity();
  inbox::StrictEvent topic;
  topic.event_id = "evt_" + std::string(32, 'e');
  topic.sequence = 7;
  topic.recipient = kOwner;
  topic.topic = true;
  topic.conversation_id = kConversation;
  topic.message_id = kMessage;
  topic.topic_id = kTopic;
  topic.reply_requested_from = kConnection;
  inbox::StrictEvent dm = topic;
  dm.topic = false;
  dm.topic_id.clear();
  dm.reply_requested_from.reset();
  dm.target_agent_id = kConnection;
  dm.peer_user_id = kPeer;
  const auto since = json::parse_rfc3339("2030-01-01T00:00:00Z");
  if (!since) std::abort();
  return {inbox::AdmittedRoute{identity, topic, *since, *since},
          inbox::AdmittedRoute{identity, dm, std::nullopt, std::nullopt},
          inbox::AdmittedRoute{identity, dm, std::nullopt, *since}};
}

// The message behind an event, read both ways, and the prompt it gives on
// each route in each reply mode. A prompt goes to the harness, so it must
// hold no credential.
void read_message(std::string_view body) {
  (void)wire::parse_message(body);
  const auto message = wire::parse_source_message(body);
  if (!message) return;
  static const std::vector<inbox::AdmittedRoute> routes = admitted_routes();
  for (const inbox::AdmittedRoute& route : routes) {
    for (const inbox::ReplyMode mode :
         {inbox::ReplyMode::kNone, inbox::ReplyMode::kDirect, inbox::ReplyMode::kTopic}) {
      const inbox::PromptDecision decision = inbox::format_inbox_prompt(route, *message, mode);
      if (const auto* prompt = std::get_if<inbox::Prompt>(&decision)) {
        if (inbox::contains_credential_token(prompt->text)) std::abort();
      }
    }
  }
}

}  // namespace

namespace brackwen::fuzz {

std::span<const FuzzTarget> area_targets() {
  static constexpr FuzzTarget kTargets[] = {
      {"agent_api_replies", read_replies},
      {"inbox_event", read_event},
      {"agent_api_message", read_message},
  };
  return kTargets;
}

}  // namespace brackwen::fuzz
