/*
 * Decides what the fake provider answers, without doing any network work itself. Each request goes
 * through answer(), which logs it, builds the regular answer from the current settings and then
 * lays the first matching script over it. configure() and add_script() change what later requests
 * get, log() reports what came in, and reset() returns to the starting state. All of them share
 * the same members and take no lock here, so calls must not overlap.
 */
#include "testing/fake_provider/provider_state.h"

#include <algorithm>
#include <cctype>

namespace brackwen::fake_provider {

namespace {

// Has to equal kFakeProviderKey in the client header, which the tests send; if the two differ,
// requests are refused until a test configures a key.
constexpr char kDefaultKey[] = "fake-provider-key";
constexpr char kModelCreatedAt[] = "2025-01-01T00:00:00Z";
constexpr std::int64_t kModelCreated = 1735689600;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which a byte above 127 is
           // where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Answer json_answer(int status, const Json& body) {
  Answer answer;
  answer.status = status;
  answer.headers.emplace_back("content-type", "application/json");
  answer.body = body.dump();
  return answer;
}

Answer openai_error(int status, std::string_view message, std::string_view code) {
  return json_answer(status, Json{{"error",
                                   {{"message", message},
                                    {"type", "invalid_request_error"},
                                    {"param", nullptr},
                                    {"code", code}}}});
}

Answer anthropic_error(int status, std::string_view type, std::string_view message) {
  return json_answer(status,
                     Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// A body that is not JSON, or has no string under "model", gives "unknown" and not an error, so
// the fake still answers such a request.
std::string model_of(const Request& request) {
  try {
    const Json body = Json::parse(request.body);
    if (body.contains("model") && body["model"].is_string()) return body["model"];
  } catch (const Json::exception&) {
  }
  return "unknown";
}

void set_header(HeaderList& headers, std::string_view name, std::string value) {
  // All headers of that name go first, whatever their case, so a scripted content type replaces
  // the regular one and is not sent beside it.
  std::erase_if(headers, [&](const auto& header) { return iequals(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Returns the first value of that name as written, without percent-decoding. For
// "limit=5&after_id=model-a" the loop takes "limit=5", then "after_id=model-a", then stops on an
// empty rest. A name without "=" gives an empty string, which differs from the nullopt of a
// missing name.
std::optional<std::string> Request::query_value(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

ProviderState::ProviderState() { reset(); }

void ProviderState::reset() {
  key_ = kDefaultKey;
  // model-b has no display name, so its Anthropic entry carries null there.
  models_ = {{"model-a", "Model A"}, {"model-b", std::nullopt}};
  page_size_ = 20;
  reply_text_ = "OK";
  reply_chunks_ = 1;
  scripts_.clear();
  log_.clear();
}

// Only the keys present are changed, so calls add up until reset(). "models" replaces the whole
// list.
void ProviderState::configure(const Json& config) {
  if (config.contains("key")) key_ = config["key"].get<std::string>();
  if (config.contains("page_size")) page_size_ = config["page_size"].get<std::size_t>();
  if (config.contains("reply_text")) reply_text_ = config["reply_text"].get<std::string>();
  if (config.contains("reply_chunks")) {
    // Zero is raised to one, so that chat_answer sends at least one piece of content.
    reply_chunks_ = std::max<std::size_t>(1, config["reply_chunks"].get<std::size_t>());
  }
  if (config.contains("models")) {
    models_.clear();
    for (const auto& model : config["models"]) {
      Model m{model.at("id").get<std::string>(), std::nullopt};
      if (model.contains("display_name")) m.display_name = model["display_name"];
      models_.push_back(std::move(m));
    }
  }
}

// Adds to the end of the queue. A field that is left out stays unset, and answer() then keeps that
// part of the regular answer.
void ProviderState::add_script(const Json& json) {
  Script script;
  script.method = json.value("method", "*");
  script.path = json.value("path", "*");
  if (json.contains("status")) script.status = json["status"].get<int>();
  if (json.contains("content_type")) script.content_type = json["content_type"];
  if (json.contains("content_encoding")) script.content_encoding = json["content_encoding"];
  if (json.contains("declared_length")) {
    script.declared_length = json["declared_length"].get<std::uint64_t>();
  }
  if (json.contains("body")) script.body = json["body"];
  script.drip = std::chrono::milliseconds(json.value("drip_ms", 0));
  script.hold = json.value("hold", false);
  script.sticky = json.value("sticky", false);
  scripts_.push_back(std::move(script));
}

Json ProviderState::log() const {
  Json items = Json::array();
  for (const auto& item : log_) items.push_back(item);
  return Json{{"items", std::move(items)}};
}

Answer ProviderState::answer(const Request& request) {
  Json headers = Json::array();
  for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
  // Logged before any check, so refused and scripted requests show up as well.
  log_.push_back(Json{{"method", request.method},
                      {"target", request.target},
                      {"headers", std::move(headers)},
                      {"body", request.body}});

  // Built even when a script will match, because a script may change only part of it: {"status":
  // 401} on a good list request sends the list with status 401.
  Answer answer = provider_answer(request);
  const auto script = std::find_if(scripts_.begin(), scripts_.end(), [&](const Script& s) {
    return (s.method == "*" || s.method == request.method) &&
           (s.path == "*" || s.path == request.path);
  });
  if (script == scripts_.end()) return answer;
  if (script->status) {
    answer.status = *script->status;
  } else if (script->body) {
    // A scripted body without a status means success, even where the regular answer was an error.
    answer.status = 200;
  }
  if (script->content_type) set_header(answer.headers, "content-type", *script->content_type);
  if (script->content_encoding) {
    set_header(answer.headers, "content-encoding", *script->content_encoding);
  }
  if (script->body) answer.body = *script->body;
  answer.declared_length = script->declared_length;
  answer.drip = script->drip;
  answer.hold = script->hold;
  // Erased last, since the fields above are read through this iterator. Scripts that match the
  // same request are thus served in the order they were added. A sticky one stays and hides later
  // scripts for the same requests.
  if (!script->sticky) scripts_.erase(script);
  return answer;
}

Answer ProviderState::provider_answer(const Request& request) const {
  // The headers choose the format, not the path, as both formats serve a path ending in /models.
  // The key is checked before the path, so a wrong key on an unknown path gives 401 and not 404. A
  // missing header compares unequal to the key.
  const bool anthropic = request.header("x-api-key") || request.header("anthropic-version");
  if (anthropic) {
    // Newer client libraries send the key as a bearer credential; the
    // version each client sends is in the log for tests to check.
    if (request.header("x-api-key") != key_ &&
        request.header("authorization") != "Bearer " + key_) {
      return anthropic_error(401, "authentication_error", "invalid x-api-key");
    }
    if (!request.header("anthropic-version")) {
      return anthropic_error(400, "invalid_request_error", "anthropic-version is required");
    }
  } else if (request.header("authorization") != "Bearer " + key_) {
    return openai_error(401, "Incorrect API key provided.", "invalid_api_key");
  }
  if (request.method == "GET" && request.path.ends_with("/models")) {
    return models_answer(request, anthropic);
  }
  if (request.method == "POST" && !anthropic && request.path.ends_with("/chat/completions")) {
    return chat_answer(request);
  }
  if (request.method == "POST" && anthropic && request.path.ends_with("/messages")) {
    return messages_answer(request);
  }
  return anthropic ? anthropic_error(404, "not_found_error", "Not found")
                   : openai_error(404, "Unknown request URL.", "unknown_url");
}

Answer ProviderState::models_answer(const Request& request, bool anthropic) const {
  if (!anthropic) {
    Json data = Json::array();
    for (const auto& model : models_) {
      data.push_back(Json{{"id", model.id},
                          {"object", "model"},
                          {"created", kModelCreated},
                          {"owned_by", "fake-provider"}});
    }
    return json_answer(200, Json{{"object", "list"}, {"data", std::move(data)}});
  }
  std::size_t start = 0;
  if (const auto after = request.query_value("after_id")) {
    const auto it = std::find_if(models_.begin(), models_.end(),
                                 [&](const Model& m) { return m.id == *after; });
    if (it == models_.end()) return anthropic_error(400, "invalid_request_error", "bad after_id");
    // One past the cursor: after_id=model-a is index 0, so the page starts at index 1.
    start = static_cast<std::size_t>(it - models_.begin()) + 1;
  }
  std::size_t limit = page_size_;
  if (const auto asked = request.query_value("limit")) {
    // The caller's limit can make a page smaller than page_size_ but not larger.
    limit = std::min<std::size_t>(limit, std::stoul(*asked));
  }
  const std::size_t end = std::min(models_.size(), start + limit);
  Json data = Json::array();
  for (std::size_t i = start; i < end; ++i) {
    const Model& model = models_[i];
    data.push_back(Json{{"type", "model"},
                        {"id", model.id},
                        {"display_name", model.display_name ? Json(*model.display_name) : Json()},
                        {"created_at", kModelCreatedAt}});
  }
  Json page{{"data", std::move(data)}, {"has_more", end < models_.size()}};
  // A cursor on the last model makes start equal to end. The page is then empty, both ids are null
  // and has_more is false.
  page["first_id"] = start < end ? Json(models_[start].id) : Json();
  page["last_id"] = start < end ? Json(models_[end - 1].id) : Json();
  return json_answer(200, page);
}

Answer ProviderState::chat_answer(const Request& request) const {
  const std::string model = model_of(request);
  const auto chunk = [&](const Json& delta, const Json& finish) {
    return "data: " +
           Json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"created", kModelCreated},
                {"model", model},
                {"choices",
                 Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}
               .dump() +
           "\n\n";
  };
  Answer answer;
  answer.headers.emplace_back("content-type", "text/event-stream");
  // The reply text in `reply_chunks_` content deltas of nearly equal size.
  const std::size_t pieces = std::min(reply_chunks_, std::max<std::size_t>(1, reply_text_.size()));
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    // Multiplying before dividing spreads the remainder: a text of length 10 in 3 pieces ends at
    // 3, 6 and 10. An empty text still makes one piece, with empty content.
    const std::size_t end = reply_text_.size() * (i + 1) / pieces;
    Json delta = {{"content", reply_text_.substr(at, end - at)}};
    // Only the first delta names the role.
    if (i == 0) delta["role"] = "assistant";
    answer.body += chunk(delta, nullptr);
    at = end;
  }
  // The closing chunk has an empty delta and the finish reason "stop"; [DONE] then ends the
  // stream.
  answer.body += chunk(Json::object(), "stop") + "data: [DONE]\n\n";
  return answer;
}

// Sends the whole reply as one JSON object, even if the request asks for a stream, so
// reply_chunks_ has no effect here.
Answer ProviderState::messages_answer(const Request& request) const {
  return json_answer(200,
                     Json{{"id", "msg_fake"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model_of(request)},
                          {"content", Json::array({Json{{"type", "text"}, {"text", reply_text_}}})},
                          {"stop_reason", "end_turn"},
                          {"stop_sequence", nullptr},
                          {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}});
}

}  // namespace brackwen::fake_provider
