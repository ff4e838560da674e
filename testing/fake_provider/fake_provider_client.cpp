/*
 * Starts the fake provider as a child process and steers it over a second, control port. The
 * constructor is a chain: make a test CA, launch the program with the leaf certificate and key,
 * then read two ports from its first line of output. A step that fails returns early and leaves
 * port_ at 0, which is how started() tells. The steering methods go through control(), which makes
 * one HTTP call and turns a reply other than 200 into an error.
 */
#include "testing/fake_provider/fake_provider_client.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "testing/fake_remote/fake_remote_client.h"

namespace brackwen::fake_provider {

namespace {

using namespace std::chrono_literals;
constexpr auto kHeldWait = 10s;
constexpr auto kHeldPoll = 10ms;

}  // namespace

FakeProvider::FakeProvider() {
  auto ca = make_test_ca(dir_.path());
  if (!ca) return;
  ca_ = *ca;
  child_.emplace(fake_remote::test_program("fake-provider"),
                 std::vector<std::string>{ca_.leaf_pem.string(), ca_.leaf_key.string()});
  const auto& line = child_->first_line();
  // A line such as "PORT 4001 4002" gives 4001 as the HTTPS port and 4002 as the control port;
  // substr(5) drops the word and its space.
  if (!line || !line->starts_with("PORT ")) return;
  std::istringstream words(line->substr(5));
  unsigned port = 0;
  unsigned control = 0;
  // The numbers are read as unsigned and checked before they are narrowed to 16 bits: 65537 would
  // otherwise turn into port 1.
  if (!(words >> port >> control) || port == 0 || port > 65535 || control > 65535) return;
  port_ = static_cast<std::uint16_t>(port);
  control_port_ = static_cast<std::uint16_t>(control);
}

std::string FakeProvider::base_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FakeProvider::plain_base_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(control_port_) + path;
}

Result<std::string> FakeProvider::control(const std::string& method, const std::string& target,
                                          const std::string& body) const {
  fake_remote::HttpCall call;
  call.method = method;
  call.target = target;
  if (!body.empty()) {
    call.headers.emplace_back("content-type", "application/json");
    call.body = body;
  }
  auto reply = fake_remote::http_over_tcp(control_port_, call);
  if (!reply) return fail(std::move(reply).error());
  if (reply->status != 200) {
    return fail(Error{"fake_provider_control", std::to_string(reply->status) + " " + reply->body});
  }
  return std::move(reply->body);
}

Result<void> FakeProvider::configure(const nlohmann::ordered_json& config) const {
  BRACKWEN_TRY(control("POST", "/__fake/config", config.dump()));
  return {};
}

Result<void> FakeProvider::script(const nlohmann::ordered_json& scripts) const {
  BRACKWEN_TRY(control("POST", "/__fake/script", scripts.dump()));
  return {};
}

Result<void> FakeProvider::release() const {
  BRACKWEN_TRY(control("POST", "/__fake/release", "{}"));
  return {};
}

Result<int> FakeProvider::held() const {
  auto body = control("GET", "/__fake/held");
  if (!body) return fail(std::move(body).error());
  return nlohmann::ordered_json::parse(*body).at("held").get<int>();
}

bool FakeProvider::wait_held(int count) const {
  const auto deadline = std::chrono::steady_clock::now() + kHeldWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed held() counts as "not yet", so one bad control call costs a pause and not the whole
    // wait.
    auto now = held();
    if (now && *now >= count) return true;
    std::this_thread::sleep_for(kHeldPoll);
  }
  return false;
}

Result<nlohmann::ordered_json> FakeProvider::log() const {
  auto body = control("GET", "/__fake/log");
  if (!body) return fail(std::move(body).error());
  return nlohmann::ordered_json::parse(*body);
}

Result<void> FakeProvider::reset() const {
  BRACKWEN_TRY(control("POST", "/__fake/reset", "{}"));
  return {};
}

}  // namespace brackwen::fake_provider
