// Stand-in jcode harness for the turn's tests. It does what the turn relies
// on of the real harness: it checks its arguments, environment and empty
// working directory (exit status 2 on a difference), reads config.toml,
// continues a saved session on --resume, asks the relay for the model list,
// sends one streamed chat request (its machine-details message, the earlier
// turns and this turn's reference), writes its session files and prints one
// report. Like an ordinary program it creates its files with the default
// mode and leaves the creation mask it inherited alone, so that whatever
// privacy they get comes from whoever started it.
//
// Its arguments and environment are fixed, so a scenario file written by the
// test steers it: "stand-in-jcode.json" in the first directory above
// JCODE_HOME that holds one. Beside it, "stand-in-jcode.log" gets one JSON
// line per run: what it was given (its creation mask among it), the status of
// every relay answer, the modes of what its home holds when it is done (and
// an exception that ended the run, which then exits with status 70).
//
// Scenario members (all optional):
//   mode: "normal", "hang", "exit_code", "garbage", "big_output", "no_chat",
//         "second_chat", "credential_header", "grandchild_calls_relay",
//         "grandchild_stays", "wrong_provider", "debug_session",
//         "leak_session", "unfinished_session"
//   reference_form: "string" (default), "text_part", "stamped"
//   session_id: the id of a new session (default "stand-in-session")
//   leak: the text "leak_session" puts into the session
//   refusals: names of requests the relay must refuse, sent in this order
//         before the model list: "wrong_path", "wrong_host", "query",
//         "credential_header", "get_chat", "text_plain", "encoded",
//         "not_streamed", "big_body"
//   refusal_connection: "fresh" (default: every request on a connection of
//         its own) or "kept" (the refusals, the model list and the chat on
//         one kept connection, opened again only when the relay closes it)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/inherited_umask.h"

extern char** environ;

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kScenarioName[] = "stand-in-jcode.json";
constexpr char kLogName[] = "stand-in-jcode.log";
constexpr char kProfile[] = "tolve-runtime";

Json g_log = Json::object();
fs::path g_log_path;

void write_log() {
  if (g_log_path.empty()) return;
  std::ofstream out(g_log_path, std::ios::app);
  out << g_log.dump() << "\n";
}

// Wall-clock microseconds, so that a test can tell the harness's own time
// apart from the time around it.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void finish(int status) {
  g_log["exit"] = status;
  g_log["finished_us"] = now_us();
  write_log();
  std::fflush(stdout);
  std::_Exit(status);
}

[[noreturn]] void refuse(const std::string& why) {
  g_log["refused"] = why;
  finish(2);
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_new_file(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) refuse("cannot create " + path.filename().string());
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    refuse("cannot write " + path.filename().string());
  }
  ::close(fd);
}

// The permission bits ("0644") of everything below `root`, by relative path
// ("/" after a directory's).
Json modes_below(const fs::path& root) {
  Json modes = Json::object();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string name = it->path().lexically_relative(root).string();
    modes[S_ISDIR(st.st_mode) ? name + "/" : name] = text;
  }
  return modes;
}

struct Relay {
  std::uint16_t port = 0;
  std::string base_path;  // "/<secret>/v1"
};

struct Answer {
  int status = 0;
  std::string body;
};

// The bytes of one request to the relay; a POST, and any request with a
// body, says its length.
std::string request_bytes(const std::string& method, const std::string& target,
                          const std::string& host, const std::vector<std::string>& headers,
                          const std::string& body, bool close) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (close) request += "Connection: close\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  return request;
}

int connect_relay(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One request on a connection of its own, read to the relay's close.
Answer exchange_once(std::uint16_t port, const std::string& request) {
  const int fd = connect_relay(port);
  if (fd < 0) return {};
  if (!write_all(fd, request)) {
    ::close(fd);
    return {};
  }
  std::string reply;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  Answer answer;
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return answer;
  answer.status = std::atoi(reply.substr(9, 3).c_str());
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end != std::string::npos) answer.body = reply.substr(head_end + 4);
  return answer;
}

// One connection kept across requests, as an HTTP/1.1 client keeps it: each
// answer is read by its length; the connection is opened again after the
// relay said it closes it, and a request that a reused connection ended
// without any answer is sent once more on a new one.
class KeptConnection {
 public:
  explicit KeptConnection(std::uint16_t port) : port_(port) {}
  ~KeptConnection() { drop(); }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  Answer exchange(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = fd_ >= 0;
      if (fd_ < 0) {
        fd_ = connect_relay(port_);
        if (fd_ < 0) return {};
        ++opened_;
      }
      bool answered = false;
      Answer answer;
      if (write_all(fd_, request)) answer = read_answer(answered);
      if (!answered || closes_) drop();
      if (answered || !reused) return answer;
    }
    return {};
  }

  // How many connections it has opened.
  int connections() const { return opened_; }

 private:
  // The next answer; `answered` tells whether any byte of it came.
  Answer read_answer(bool& answered) {
    closes_ = true;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
      answered = true;
    }
    answered = true;
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    Answer answer;
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return answer;
    std::size_t length = 0;
    bool close = false;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    for (; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::stoul(value);
      if (name == "connection" && lower(value) == "close") close = true;
    }
    while (pending_.size() < length) {
      if (!fill()) return {};
    }
    answer.status = std::atoi(head.substr(9, 3).c_str());
    answer.body = pending_.substr(0, length);
    pending_.erase(0, length);
    closes_ = close;
    return answer;
  }

  bool fill() {
    char buffer[16384];
    const ssize_t got = ::read(fd_, buffer, sizeof(buffer));
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  std::uint16_t port_;
  int fd_ = -1;
  int opened_ = 0;
  bool closes_ = false;
  std::string pending_;
};

std::string relay_host(const Relay& relay) { return "127.0.0.1:" + std::to_string(relay.port); }

Answer exchange(const Relay& relay, const std::string& method, const std::string& path,
                const std::string& body, std::vector<std::string> extra_headers) {
  if (!body.empty() || method == "POST") extra_headers.push_back("Content-Type: application/json");
  return exchange_once(relay.port, request_bytes(method, relay.base_path + path, relay_host(relay),
                                                 extra_headers, body, true));
}

// A request the relay must refuse, by its scenario name, with the status it
// must get; `chat` is this turn's valid chat body. Empty bytes: no such
// name.
struct Refused {
  std::string bytes;
  int status = 0;
};

Refused refused_request(const std::string& name, const Relay& relay, const std::string& chat,
                        bool close) {
  const std::string host = relay_host(relay);
  const std::string models = relay.base_path + "/models";
  const std::string completions = relay.base_path + "/chat/completions";
  const std::string json = "Content-Type: application/json";
  auto bytes = [&](const std::string& method, const std::string& target, const std::string& to,
                   const std::vector<std::string>& headers, const std::string& body) {
    return request_bytes(method, target, to, headers, body, close);
  };
  if (name == "wrong_path") return {bytes("GET", models + "/", host, {}, ""), 403};
  if (name == "wrong_host")
    return {bytes("GET", models, "localhost:" + host.substr(10), {}, ""), 403};
  if (name == "query") return {bytes("GET", models + "?", host, {}, ""), 403};
  if (name == "credential_header") {
    return {bytes("POST", completions, host, {json, "Cookie: session=stand-in"}, chat), 403};
  }
  if (name == "get_chat") return {bytes("GET", completions, host, {}, ""), 403};
  if (name == "text_plain") {
    return {bytes("POST", completions, host, {"Content-Type: text/plain"}, chat), 400};
  }
  if (name == "encoded") {
    return {bytes("POST", completions, host, {json, "Content-Encoding: identity"}, chat), 400};
  }
  if (name == "not_streamed") {
    Json unstreamed = Json::parse(chat);
    unstreamed["stream"] = false;
    return {bytes("POST", completions, host, {json}, unstreamed.dump()), 403};
  }
  if (name == "big_body") {
    return {bytes("POST", completions, host, {json}, std::string(4 * 1024 * 1024 + 1, ' ')), 400};
  }
  return {};
}

fs::path find_scenario_dir(const fs::path& home) {
  for (fs::path dir = home; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / kScenarioName)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return {};
}

std::string config_value(const std::string& config, const std::string& key) {
  const std::string prefix = key + " = \"";
  std::istringstream lines(config);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix) && line.ends_with("\"")) {
      return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }
  }
  return "";
}

std::string text_of(const Json& message) {
  std::string text;
  if (!message.contains("content")) return text;
  const Json& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  for (const Json& part : content) {
    if (part.value("type", "") == "text") text += part.value("text", "");
  }
  return text;
}

// The visible conversation of a saved session.
std::vector<Json> saved_messages(const fs::path& sessions, const std::string& id) {
  std::vector<Json> messages;
  const auto snapshot = read_file(sessions / (id + ".json"));
  if (!snapshot) refuse("no session to resume");
  const Json parsed = Json::parse(*snapshot);
  if (parsed.value("id", "") != id) refuse("session id differs");
  for (const Json& message : parsed["messages"]) messages.push_back(message);
  if (const auto journal = read_file(sessions / (id + ".journal.jsonl"))) {
    std::istringstream lines(*journal);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const Json entry = Json::parse(line);
      if (entry.contains("append_messages")) {
        for (const Json& message : entry["append_messages"]) messages.push_back(message);
      }
    }
  }
  std::vector<Json> visible;
  for (Json& message : messages) {
    if (!message.contains("display_role") || message["display_role"].is_null()) {
      visible.push_back(std::move(message));
    }
  }
  return visible;
}

Json chat_message(const std::string& role, const std::string& text) {
  return Json{{"role", role}, {"content", text}};
}

Json session_message(const std::string& role, const std::string& text) {
  return Json{{"role", role}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}

std::string session_context() {
  return "<system-reminder>\n# Session Context\nDate: 2026-12-17\nTime: 11:00:00\n"
         "Timezone: UTC\nOS: linux\nArchitecture: x86_64\nJcode version: 0.0.0-stand-in\n"
         "</system-reminder>";
}

std::string joined_deltas(const std::string& stream) {
  std::string text;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("data:")) continue;
    std::string payload = line.substr(5);
    payload.erase(0, payload.find_first_not_of(' '));
    if (payload == "[DONE]") break;
    const Json chunk = Json::parse(payload, nullptr, false);
    if (chunk.is_discarded() || !chunk.contains("choices")) continue;
    for (const Json& choice : chunk["choices"]) {
      if (choice.contains("delta") && choice["delta"].contains("content") &&
          choice["delta"]["content"].is_string()) {
        text += choice["delta"]["content"].get<std::string>();
      }
    }
  }
  return text;
}

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string home = env_or_empty("JCODE_HOME");
  const fs::path scenario_dir = home.empty() ? fs::path() : find_scenario_dir(home);
  Json scenario = Json::object();
  if (!scenario_dir.empty()) {
    g_log_path = scenario_dir / kLogName;
    if (const auto text = read_file(scenario_dir / kScenarioName)) scenario = Json::parse(*text);
  }
  const std::string mode = scenario.value("mode", "normal");

  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::sort(env.begin(), env.end());
  std::vector<std::string> cwd_entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(".", ec)) {
    cwd_entries.push_back(entry.path().filename().string());
  }
  const std::optional<std::string> config = read_file(fs::path(home) / "config.toml");
  g_log["pid"] = ::getpid();
  g_log["umask"] = brackwen::testing::inherited_umask();
  g_log["started_us"] = now_us();
  g_log["argv"] = args;
  g_log["env"] = env;
  g_log["cwd"] = fs::current_path(ec).string();
  g_log["cwd_entries"] = cwd_entries;
  g_log["config"] = config ? *config : "";
  g_log["statuses"] = Json::array();

  if (mode == "hang") {
    write_log();
    for (;;) ::pause();
  }

  // The relay, from the one provider of config.toml.
  if (!config) refuse("no config.toml");
  const std::string base_url = config_value(*config, "base_url");
  const std::string model = config_value(*config, "default_model");
  const std::string http = "http://127.0.0.1:";
  if (!base_url.starts_with(http)) refuse("base_url is not the loopback relay");
  Relay relay;
  const std::size_t slash = base_url.find('/', http.size());
  relay.port = static_cast<std::uint16_t>(std::atoi(base_url.substr(http.size(), slash).c_str()));
  relay.base_path = base_url.substr(slash);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(relay.port);

  // Arguments.
  std::optional<std::string> resume;
  std::vector<std::string> expected = {
      "--quiet", "--no-update",    "--no-selfdev", "--provider-profile",
      kProfile,  "--tool-profile", "none",         "--disable-base-tools",
      "--socket"};
  if (args.size() < expected.size() + 1) refuse("too few arguments");
  const std::string socket_path = args[expected.size()];
  expected.push_back(socket_path);
  if (args.size() > expected.size() && args[expected.size()] == "--resume" &&
      args.size() > expected.size() + 1) {
    resume = args[expected.size() + 1];
    expected.push_back("--resume");
    expected.push_back(*resume);
  }
  for (const char* arg : {"run", "--json", "--"}) expected.push_back(arg);
  if (args.size() != expected.size() + 1) refuse("argument count");
  const std::string reference = args.back();
  expected.push_back(reference);
  if (args != expected) refuse("arguments differ");
  if (!reference.starts_with("tolve-prompt-ref-") || reference.size() != 49) {
    refuse("not a prompt reference");
  }

  // Environment: exactly these variables.
  const std::string runtime = env_or_empty("JCODE_RUNTIME_DIR");
  std::vector<std::string> wanted = {"PATH=/usr/bin:/bin",
                                     "JCODE_RUNTIME_DIR=" + runtime,
                                     "JCODE_HOME=" + home,
                                     "JCODE_NON_INTERACTIVE=1",
                                     "JCODE_NO_AUTO_UPDATE=1",
                                     "JCODE_NO_TELEMETRY=1",
                                     "JCODE_NO_BROWSER=1",
                                     "JCODE_DISABLE_POWER_INHIBIT=1",
                                     "JCODE_DISABLE_CLAUDE_MCP=1",
                                     "JCODE_HOOKS_DISABLED=1",
                                     "JCODE_RUN_MCP=0",
                                     "JCODE_RUN_AUTO_POKE=0",
                                     "JCODE_AUTO_POKE=0",
                                     "NO_PROXY=127.0.0.1",
                                     "no_proxy=127.0.0.1"};
  for (const char* name : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP",
                           "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    wanted.push_back(std::string(name) + "=" + home);
  }
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    wanted.push_back(std::string(name) + "=" + proxy);
  }
  std::sort(wanted.begin(), wanted.end());
  if (env != wanted) refuse("environment differs");
  if (!cwd_entries.empty()) refuse("working directory not empty");
  if (fs::path(home).parent_path() != fs::path(runtime).parent_path())
    refuse("runtime not beside home");

  // The socket, where the argument names it (relative to the working
  // directory when the absolute path would not fit).
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(address.sun_path)) refuse("socket path too long");
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      refuse("cannot bind the socket");
    }
    ::close(fd);
    ::unlink(socket_path.c_str());
  }

  const fs::path sessions = fs::path(home) / "sessions";
  std::vector<Json> history;
  if (resume) history = saved_messages(sessions, *resume);
  const std::string session_id =
      resume ? *resume : scenario.value("session_id", "stand-in-session");

  // The conversation as the harness sends it.
  Json messages = Json::array({chat_message("system", "You are a coding harness."),
                               chat_message("user", session_context())});
  for (const Json& message : history)
    messages.push_back(chat_message(message["role"], text_of(message)));
  const std::string form = scenario.value("reference_form", "string");
  if (form == "text_part") {
    messages.push_back(session_message("user", reference));
  } else if (form == "stamped") {
    messages.push_back(chat_message("user", "[2026-12-17T11:00:00Z] " + reference));
  } else {
    messages.push_back(chat_message("user", reference));
  }
  const std::string request =
      Json{{"model", model}, {"stream", true}, {"messages", messages}}.dump();
  std::vector<std::string> headers;
  if (mode == "credential_header") headers.push_back("Authorization: Bearer stand-in");

  // The refusals first, then the model list; on a kept connection the chat
  // follows on it too.
  const bool kept = scenario.value("refusal_connection", "fresh") == "kept";
  std::optional<KeptConnection> connection;
  if (kept) connection.emplace(relay.port);
  auto send = [&](const std::string& bytes) {
    return kept ? connection->exchange(bytes) : exchange_once(relay.port, bytes);
  };
  g_log["refusal_statuses"] = Json::array();
  for (const Json& name : scenario.value("refusals", Json::array())) {
    const Refused refusal = refused_request(name.get<std::string>(), relay, request, !kept);
    if (refusal.bytes.empty()) refuse("unknown refusal " + name.get<std::string>());
    const Answer answer = send(refusal.bytes);
    g_log["refusal_statuses"].push_back(answer.status);
    if (answer.status != refusal.status || !answer.body.empty()) {
      refuse(name.get<std::string>() + " got " + std::to_string(answer.status));
    }
  }
  const Answer models = kept ? send(request_bytes("GET", relay.base_path + "/models",
                                                  relay_host(relay), {}, "", false))
                             : exchange(relay, "GET", "/models", "", {});
  g_log["statuses"].push_back(models.status);

  std::string reply;
  if (mode == "grandchild_calls_relay") {
    const pid_t child = ::fork();
    if (child == 0) {
      const Answer answer = exchange(relay, "POST", "/chat/completions", request, headers);
      std::_Exit(answer.status == 200 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    g_log["statuses"].push_back(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 200 : 403);
    reply = "answered by a grandchild";
  } else if (mode != "no_chat") {
    std::vector<std::string> chat_headers = headers;
    chat_headers.push_back("Content-Type: application/json");
    const Answer answer = kept
                              ? send(request_bytes("POST", relay.base_path + "/chat/completions",
                                                   relay_host(relay), chat_headers, request, false))
                              : exchange(relay, "POST", "/chat/completions", request, headers);
    g_log["statuses"].push_back(answer.status);
    reply = answer.status == 200 ? joined_deltas(answer.body) : "no answer";
    if (mode == "second_chat") {
      g_log["statuses"].push_back(exchange(relay, "POST", "/chat/completions", request, {}).status);
    }
  } else {
    reply = "answered without the model";
  }
  if (kept) g_log["connections"] = connection->connections();
  if (mode == "grandchild_stays" && ::fork() == 0) {
    for (;;) ::pause();
  }

  // The session files: a new session is one snapshot; a continued one gets
  // this turn appended in its journal.
  const Json user_message = session_message("user", reference);
  const Json assistant_message = session_message("assistant", reply);
  Json meta = {{"is_debug", mode == "debug_session"},
               {"working_dir", fs::current_path(ec).string()}};
  if (mode == "leak_session") meta["note"] = scenario.value("leak", "");
  if (resume) {
    Json appended = Json::array({user_message});
    if (mode != "unfinished_session") appended.push_back(assistant_message);
    const fs::path journal = sessions / (session_id + ".journal.jsonl");
    const std::string line = Json{{"meta", meta}, {"append_messages", appended}}.dump() + "\n";
    const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      refuse("cannot append to the journal");
    }
    ::close(fd);
  } else {
    Json snapshot = meta;
    snapshot["id"] = session_id;
    snapshot["messages"] = Json::array({user_message});
    if (mode != "unfinished_session") snapshot["messages"].push_back(assistant_message);
    snapshot["messages"].push_back(
        Json{{"role", "user"}, {"display_role", "system"}, {"content", Json::array()}});
    write_new_file(sessions / (session_id + ".json"), snapshot.dump());
  }
  // A log of its own runs in its home, as a real harness keeps one.
  fs::create_directories(fs::path(home) / "logs", ec);
  std::ofstream(fs::path(home) / "logs" / "runs.log", std::ios::app) << session_id << "\n";
  g_log["home_modes"] = modes_below(home);

  if (mode == "garbage") {
    std::fputs("this is not a report\n", stdout);
    finish(0);
  }
  if (mode == "big_output") {
    const std::string filler(524289, ' ');
    std::fwrite(filler.data(), 1, filler.size(), stdout);
    finish(0);
  }
  const Json report = {{"session_id", session_id},
                       {"provider", mode == "wrong_provider" ? "other" : kProfile},
                       {"model", model},
                       {"text", reply}};
  std::fputs((report.dump() + "\n").c_str(), stdout);
  finish(mode == "exit_code" ? 3 : 0);
}

}  // namespace

// Standard error goes nowhere when the turn runs this, so an exception would
// end the run with nothing in the log to say why: it is logged as the outcome.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    g_log["exception"] = error.what();
    finish(70);
  }
}
