// What the fake providers answer: their models and key, scripted answers
// that replace the normal ones, and the log of what they were asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackwen::fake_provider {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;
  std::string path;   // the target without its query
  std::string query;  // after "?", undecoded
  HeaderList headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
};

// An answer as it goes out. `declared_length` replaces the real length in
// "content-length" (the connection is closed after a short body); `drip`
// sends the body a few bytes at a time with that pause between pieces;
// `hold` keeps the whole answer back until the control API releases it.
struct Answer {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::optional<std::uint64_t> declared_length;
  std::chrono::milliseconds drip{0};
  bool hold = false;
};

// A scripted answer for the next request that matches `method` and `path`
// (the path without query; "*" matches any). Unset parts keep what the
// provider would have answered, except that a scripted body comes with 200.
struct Script {
  std::string method = "*";
  std::string path = "*";
  std::optional<int> status;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<std::uint64_t> declared_length;
  std::optional<std::string> body;
  std::chrono::milliseconds drip{0};
  bool hold = false;
  bool sticky = false;
};

struct Model {
  std::string id;
  std::optional<std::string> display_name;
};

class ProviderState {
 public:
  ProviderState();

  // The provider's answer to a request, with a matching script applied and
  // the request logged.
  Answer answer(const Request& request);

  // Control API: {"key", "models": [{"id", "display_name"}], "page_size",
  // "reply_text", "reply_chunks"}; members left out keep their values. A
  // streamed chat answer carries the reply text in "reply_chunks" deltas.
  void configure(const Json& config);
  void add_script(const Json& script);
  Json log() const;
  void reset();

 private:
  Answer provider_answer(const Request& request) const;
  Answer models_answer(const Request& request, bool anthropic) const;
  Answer chat_answer(const Request& request) const;
  Answer messages_answer(const Request& request) const;

  std::string key_;
  std::vector<Model> models_;
  std::size_t page_size_ = 20;
  std::string reply_text_;
  std::size_t reply_chunks_ = 1;
  std::deque<Script> scripts_;
  std::vector<Json> log_;
};

}  // namespace brackwen::fake_provider
