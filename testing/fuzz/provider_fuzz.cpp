// The model providers' answers, both dialects, as the Daemon's connection
// check and the worker's relay read them; the relay's chat bodies; and the
// chat-to-Messages translation.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "llm/catalog.h"
#include "llm/chat_reply.h"
#include "llm/chat_request.h"
#include "llm/chat_stream_check.h"
#include "llm/endpoint.h"
#include "llm/peer_json.h"
#include "llm/provider.h"
#include "llm/white_space.h"
#include "testing/fuzz/fuzz_target.h"
#include "worker/harness/chat_checks.h"
#include "worker/harness/model_relay.h"
#include "worker/harness/prompt_reference.h"
#include "worker/harness/relay_progress.h"

namespace {

using namespace brackwen;
using worker::harness::ExchangeState;
using worker::harness::RelayProgress;

// The turn's model and provider key, as the seeds use them.
constexpr std::string_view kModel = "gpt-test";
const std::string kKey = "sk-" + std::string(40, 'K');
const worker::harness::CredentialList kCredentials = {kKey};

// The relay's judgement of a whole reply stream, with the exchange in
// flight as it is when the provider answers.
void relay_reads_reply(std::string_view stream) {
  RelayProgress progress;
  if (!progress.advance(ExchangeState::kIdle, ExchangeState::kArmed) ||
      !progress.advance(ExchangeState::kArmed, ExchangeState::kInFlight)) {
    std::abort();
  }
  (void)worker::harness::check_chat_reply(progress, stream, kCredentials);
}

// An OpenAI-style event stream: the connection check's reading and the
// relay's.
void read_event_stream(std::string_view body) {
  (void)llm::parse_chat_chunk(body);
  relay_reads_reply(body);
}

// An Anthropic Messages reply becomes an event stream, which both readers
// then judge. The stream is ours, so it must be one that the event-stream
// reader reads back line by line: "data:" lines of JSON, then "[DONE]".
void read_messages_reply(std::string_view body) {
  const std::optional<std::string> chunks = llm::anthropic_reply_to_chat_chunks(body, kModel);
  if (!chunks) return;
  llm::EventStreamLines lines(*chunks);
  bool done = false;
  while (const std::optional<std::string_view> line = lines.next()) {
    if (done || !line->starts_with("data: ")) std::abort();
    const std::string_view payload = line->substr(6);
    if (payload == "[DONE]") {
      done = true;
    } else if (!nlohmann::json::accept(payload)) {
      std::abort();
    }
  }
  if (!done) std::abort();
  (void)llm::parse_chat_chunk(*chunks);
  relay_reads_reply(*chunks);
}

// One page of a provider's model list and the checks of each entry.
void read_catalog(std::string_view body) {
  auto page = llm::read_catalog_page(body);
  if (!page) return;
  for (const llm::CatalogEntry& entry : page->data) {
    (void)llm::is_valid_model_id(entry.id);
    (void)llm::text_is_free_of_key(entry.id, kKey);
    if (entry.display_name) {
      (void)llm::text_is_free_of_key(llm::trim_white_space(*entry.display_name), kKey);
    }
  }
  if (page->last_id) (void)llm::is_valid_model_id(*page->last_id);
}

// The prompt entries a turn's relay holds; the seeds' references name them.
std::shared_ptr<const worker::harness::PromptEntries> relay_entries() {
  auto entries = std::make_shared<worker::harness::PromptEntries>();
  worker::jcode::Uuid first{};
  worker::jcode::Uuid second{};
  first.fill(0x11);
  second.fill(0x22);
  entries->push_back(worker::jcode::Entry{first, "What changed in the build?"});
  entries->push_back(worker::jcode::Entry{second, "Please fix the failing test."});
  return entries;
}

// What the relay does with a chat body from the harness: the references
// swapped for the prompts, the request's checks, and for a Messages
// provider the translation. The checks also read the body as sent.
void read_relay_chat(std::string_view body) {
  static const auto entries = relay_entries();
  const std::optional<std::string> swapped =
      worker::harness::inject_prompt_reference(*entries, body, worker::harness::kMaxChatRequest);
  const auto check = [](std::string_view request) {
    RelayProgress progress;
    if (!progress.advance(ExchangeState::kIdle, ExchangeState::kArmed)) std::abort();
    const std::optional<std::string> checked =
        worker::harness::parse_chat_request(progress, request, kModel, kCredentials);
    if (checked) (void)llm::chat_request_to_anthropic(*checked);
  };
  check(body);
  if (swapped) check(*swapped);
}

// Any chat-completions body through the translation; what comes out is
// sent as JSON, so it must be JSON.
void read_chat_request(std::string_view body) {
  const std::optional<std::string> messages = llm::chat_request_to_anthropic(body);
  if (messages && !nlohmann::json::accept(*messages)) std::abort();
}

}  // namespace

namespace brackwen::fuzz {

std::span<const FuzzTarget> area_targets() {
  static constexpr FuzzTarget kTargets[] = {
      {"provider_event_stream", read_event_stream},
      {"provider_messages_reply", read_messages_reply},
      {"provider_catalog", read_catalog},
      {"relay_chat_body", read_relay_chat},
      {"chat_to_messages", read_chat_request},
  };
  return kTargets;
}

}  // namespace brackwen::fuzz
