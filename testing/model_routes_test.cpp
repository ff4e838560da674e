// The model routes through the real Daemon, against the fake providers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "local-ipc/session.h"
#include "local-ipc/sha256.h"
#include "testing/daemon_process.h"
#include "testing/fake_provider/provider_fixture.h"

namespace brackwen::testing {
namespace model_routes_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Distinctive, so that the sweep below finds it wherever it leaks.
constexpr char kLeakKey[] = "leak-sweep-Zq7pX2vR9kLm4";
// A token is a build-time prefix followed by 43 filler characters. This is the one that sign_in
// stores, so a human token with another filler, such as the 43 letters o in the first test, does
// not match the session and is answered with 409 session_changed.
const std::string kHumanToken = std::string(build::kHumanTokenPrefix) + std::string(43, 'h');
// It is not written to the session file. The requests that carry it are expected to end in 403,
// both for reading the view and for changing the settings.
const std::string kAgentToken = std::string(build::kAgentTokenPrefix) + std::string(43, 'a');

// Lets a failed leak check print the body without putting the key into the test log. The loop ends
// because the replacement text does not contain the key, so each round leaves one occurrence
// fewer.
std::string redacted(std::string text) {
  for (std::size_t at; (at = text.find(kLeakKey)) != std::string::npos;) {
    // Taking the size through string_view leaves out the array's closing null, which sizeof would
    // count and which would then eat one character after the key.
    text.replace(at, std::string_view(kLeakKey).size(), "[redacted]");
  }
  return text;
}

// A file that cannot be opened reads as an empty string. TearDown relies on this: in a test that
// never caused a health file to be written, the search for the key simply finds nothing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test has its own directory, session and Daemon. SetUp prepares the fake and the files
// before it starts the Daemon, the tests talk to it through model_call and send, and TearDown
// searches what the Daemon left behind for the key.
class ModelRoutes : public fake_provider::FakeProviderTest {
 protected:
  void SetUp() override {
    FakeProviderTest::SetUp();
    // Returning here leaves daemon_ null, which TearDown has to allow for.
    if (stopped()) return;
    ASSERT_TRUE(fake_->configure({{"key", kLeakKey}}).ok());
    // The directory must exist before sign_in, which creates the session file inside it.
    ASSERT_EQ(::mkdir(config().c_str(), 0700), 0);
    sign_in();
    // The origin of refusing_ is used three times: here, in the name of the session file and in
    // the x-brackwen-api-base header of model_call. They have to be the same string for a request
    // to refer to the stored session.
    std::vector<std::pair<std::string, std::string>> env = {
        {"BRACKWEN_API_URL", refusing_.origin()},
        {"BRACKWEN_CONFIG_DIR", config().string()},
        {"BRACKWEN_TEST_TLS_ROOT_FILE", fake_->ca_file().string()}};
    // Provider and model settings that the surrounding environment may hold. None of them may
    // count here, since the first view has to report the status missing.
    for (const char* name :
         {"OPENAI_API_KEY", "OPENAI_TOKEN", "OPENAI_BASE_URL", "OPENAI_MODEL", "ANTHROPIC_API_KEY",
          "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "JCODE_MODEL"}) {
      env.emplace_back(name, "\x01unset");
    }
    daemon_ = std::make_unique<DaemonProcess>(dir_.path() / "state", env);
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
  }

  void TearDown() override {
    if (!daemon_) return;
    // The key never reaches the Daemon's diagnostics or the health file.
    EXPECT_EQ(daemon_->stderr_so_far().find(kLeakKey), std::string::npos);
    EXPECT_EQ(read_all(config() / "llm-health.json").find(kLeakKey), std::string::npos);
  }

  fs::path config() const { return dir_.path() / "config"; }
  fs::path settings_file() const { return config() / "llm-settings.json"; }
  // The name carries the SHA-256 of the origin in hex, so each origin has a session file of its
  // own. CatalogPagesAndFails deletes this file to sign the user out while a request is running.
  fs::path session_file() const {
    return config() / ("session-" + ipc::sha256_hex(refusing_.origin()) + ".json");
  }

  // Puts a session on disk without any sign-in exchange. The expiry in 2999 keeps the tests from
  // depending on the date they run, and mode 0600 keeps the token private to the user.
  void sign_in() {
    const std::string body =
        Json{{"token", kHumanToken}, {"expires_at", "2999-01-01T00:00:00Z"}}.dump();
    const int fd = ::open(session_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fd);
  }

  HttpCall model_call(const std::string& method, const std::string& target,
                      std::optional<std::string> body = std::nullopt,
                      const std::string& token = kHumanToken) const {
    HttpCall call;
    call.method = method;
    call.target = target;
    call.headers = {{"x-brackwen-api-base", refusing_.origin()},
                    {"authorization", "Bearer " + token}};
    if (body) {
      // This has to stay the last header added, because BodyRules changes the content type through
      // headers.back().
      call.headers.emplace_back("content-type", "application/json");
      call.body = std::move(body);
    } else if (method != "GET") {
      // A request such as the check, which is a POST with nothing to say, gets an empty body
      // rather than none.
      call.body = "";
    }
    return call;
  }

  // Every answer is checked for the key before the test looks at it.
  HttpAnswer send(const HttpCall& call) const {
    auto answer = daemon_->call(call);
    EXPECT_TRUE(answer.has_value());
    // With no answer the failure is already recorded, and the default answer lets the caller go on
    // to its own checks without reading an empty optional.
    if (!answer) return {};
    // The failure output must not leak the key either: the body is printed redacted, and for a
    // header only the name is shown.
    EXPECT_EQ(answer->body.find(kLeakKey), std::string::npos) << redacted(answer->body);
    for (const auto& [name, value] : answer->headers) {
      EXPECT_EQ(value.find(kLeakKey), std::string::npos) << name;
    }
    return *answer;
  }

  HttpAnswer put_settings(const Json& update) const {
    return send(model_call("PUT", "/local/v1/model", update.dump()));
  }

  // The key can be left out on purpose. A settings update without it is accepted after an earlier
  // save that had one, whereas a catalog request without it is refused.
  Json manual_block(const std::string& format, bool with_key = true) const {
    Json block{{"format", format}, {"base_url", fake_->base_url("/v1")}};
    if (with_key) block["key"] = kLeakKey;
    return block;
  }

  // For a status other than 200 the result is a null Json. Looking up a name in that temporary
  // gives null again, so the comparison fails with a readable message instead of the parser
  // throwing on an error body.
  static Json parsed(const HttpAnswer& answer) {
    return answer.status == 200 ? Json::parse(answer.body) : Json();
  }

  TempDir dir_;
  RefusingPort refusing_;
  // Declared last and therefore destroyed first, while the directory and the port it was given
  // still exist.
  std::unique_ptr<DaemonProcess> daemon_;
};

// The view may be read with no credential at all, and the answer then names no actor. Once a
// credential is sent, it has to be the one of the stored session.
TEST_F(ModelRoutes, ViewWithoutCredentialAndWithTheWrongOne) {
  HttpCall call;
  call.target = "/local/v1/model";
  const HttpAnswer answer = send(call);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_FALSE(answer.header("x-brackwen-actor"));
  // The body is compared as text, so the order of the members counts too; ordered_json keeps them
  // as written here.
  EXPECT_EQ(answer.body, Json({{"env_file", (config() / "jcode.env").string()},
                               {"default_model", nullptr},
                               {"manual", nullptr},
                               {"provider", nullptr},
                               {"status", "missing"}})
                             .dump());

  HttpAnswer other = send(model_call("GET", "/local/v1/model", std::nullopt,
                                     std::string(build::kHumanTokenPrefix) + std::string(43, 'o')));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.header("x-brackwen-error-code"), "session_changed");
  HttpAnswer agent = send(model_call("GET", "/local/v1/model", std::nullopt, kAgentToken));
  EXPECT_EQ(agent.status, 403);
  EXPECT_EQ(agent.header("x-brackwen-error-code"), "actor_mismatch");
}

TEST_F(ModelRoutes, SaveWritesThePrivateFileAndAnswersWithoutTheKey) {
  // The spaces around the model name are deliberate: the view and the file must both hold the
  // trimmed model-a.
  const HttpAnswer saved =
      put_settings({{"model", " model-a "}, {"manual", manual_block("openai")}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.header("x-brackwen-actor"), "human");
  const Json view = parsed(saved);
  EXPECT_EQ(view["default_model"], "model-a");
  EXPECT_EQ(view["provider"], Json({{"source", "desktop"},
                                    {"format", "openai"},
                                    {"base_url", fake_->base_url("/v1")},
                                    {"model", "model-a"}}));
  EXPECT_EQ(view["status"], "unverified");
  // The file is compared byte for byte, and it does hold the key, unlike the answer checked by
  // send.
  EXPECT_EQ(read_all(settings_file()),
            R"({"model":"model-a","manual":{"format":"openai","base_url":")" +
                fake_->base_url("/v1") + R"(","key":")" + kLeakKey + R"("}})");
  struct stat info {};
  ASSERT_EQ(::stat(settings_file().c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(send(model_call("GET", "/local/v1/model")).body, saved.body);

  // A refused update leaves the file as it was.
  const std::string before = read_all(settings_file());
  // A manual connection without a model is the invalid combination here.
  const HttpAnswer refused = put_settings({{"model", nullptr}, {"manual", manual_block("openai")}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("x-brackwen-error-code"), "invalid_model_settings");
  EXPECT_EQ(read_all(settings_file()), before);
}

TEST_F(ModelRoutes, BodyRules) {
  HttpCall plain = model_call("PUT", "/local/v1/model", R"({"model":null,"manual":null})");
  // The last header is the content type that model_call added for the body.
  plain.headers.back().second = "text/plain";
  EXPECT_EQ(send(plain).status, 415);
  HttpCall charset = plain;
  // The media type must match whatever its letter case, and a charset parameter must not spoil the
  // match.
  charset.headers.back().second = "Application/JSON; charset=utf-8";
  EXPECT_EQ(send(charset).status, 200);

  const std::string prefix = R"({"model":")";
  const std::string suffix = R"(","manual":null})";
  // Builds a body of exactly 16384 bytes: the prefix has 10 and the suffix 16, which leaves 16358
  // letters for the model. The answer is 400 for the bad model and not 413, which shows that this
  // size still passes the limit.
  const std::string exact =
      prefix + std::string(16384 - prefix.size() - suffix.size(), 'm') + suffix;
  EXPECT_EQ(send(model_call("PUT", "/local/v1/model", exact)).status, 400);  // a bad model
  // A trailing space is valid JSON, so the only thing wrong in addition is the length, now 16385
  // bytes.
  const HttpAnswer large = send(model_call("PUT", "/local/v1/model", exact + " "));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.header("x-brackwen-error-code"), "body_too_large");
  // Leaving manual out is not the same as sending it as null: both members have to be present.
  EXPECT_EQ(send(model_call("PUT", "/local/v1/model", R"({"model":"m"})")).status, 400);

  // Chunked bodies are read as they come, under the same limit.
  const auto chunked = [&](const std::string& body) {
    HttpCall call = model_call("PUT", "/local/v1/model", body);
    // Starts from the ordinary request text and swaps its framing: the content-length line becomes
    // transfer-encoding, the rest of the head stays, and the plain body at the end is replaced by
    // one chunk and the closing empty chunk. A body of 27 bytes is thus announced as 1b.
    call.raw = format_request(call);
    const std::string length = "content-length: " + std::to_string(body.size()) + "\r\n";
    const std::size_t at = call.raw->find(length);
    EXPECT_NE(at, std::string::npos);
    std::ostringstream framed;
    framed << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    call.raw =
        call.raw->substr(0, at) + "transfer-encoding: chunked\r\n" +
        call.raw->substr(at + length.size(), call.raw->size() - at - length.size() - body.size()) +
        framed.str();
    return send(call);
  };
  EXPECT_EQ(chunked(R"({"model":"m","manual":null})").status, 200);
  EXPECT_EQ(chunked(exact + " ").status, 413);

  // A body still arriving after the deadline.
  HttpConnection slow(daemon_->socket());
  ASSERT_TRUE(slow.connected());
  HttpCall partial = model_call("PUT", "/local/v1/model", R"({"model":null,"manual":null})");
  std::string bytes = format_request(partial);
  // Holds back the last five bytes, null}, so the body stays short of its announced length and the
  // Daemon has to answer without waiting for the rest.
  ASSERT_TRUE(slow.send(bytes.substr(0, bytes.size() - 5)));
  const auto late = slow.read_answer(false, std::chrono::seconds(10));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 400);
  EXPECT_EQ(late->header("x-brackwen-error-code"), "invalid_json");
}

TEST_F(ModelRoutes, ChangesRefusedWhileTheSessionIsBusyOrForAnAgent) {
  {
    // The test itself takes the lock of the session, found by the same directory and origin the
    // Daemon uses. It is let go at the end of the block, which is why the last update in this test
    // succeeds.
    auto lock = ipc::try_lock_session(config(), refusing_.origin());
    ASSERT_TRUE(lock.ok());
    const HttpAnswer busy = put_settings({{"model", "m"}, {"manual", nullptr}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.header("x-brackwen-error-code"), "session_changed");
    EXPECT_EQ(send(model_call("POST", "/local/v1/model/check")).status, 409);
  }
  // Checked before any accepted update, so a file here could only come from the refused one.
  EXPECT_FALSE(fs::exists(settings_file()));
  const HttpAnswer agent =
      send(model_call("PUT", "/local/v1/model", R"({"model":"m","manual":null})", kAgentToken));
  EXPECT_EQ(agent.status, 403);
  EXPECT_EQ(put_settings({{"model", "m"}, {"manual", nullptr}}).status, 200);
}

TEST_F(ModelRoutes, CheckStoresAndShowsEachOutcome) {
  // No provider: nothing is sent or written.
  EXPECT_EQ(parsed(send(model_call("POST", "/local/v1/model/check")))["status"], "missing");
  EXPECT_FALSE(fs::exists(config() / "llm-health.json"));

  ASSERT_EQ(put_settings({{"model", "model-a"}, {"manual", manual_block("anthropic")}}).status,
            200);
  // A null script leaves the fake at its normal answer, which gives connected. A 401 means the
  // provider rejected the key, and a 500 only that it is unavailable.
  const struct {
    Json script;
    std::string status;
  } cases[] = {
      {Json(), "connected"}, {{{"status", 401}}, "rejected"}, {{{"status", 500}}, "unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (!c.script.is_null()) {
      ASSERT_TRUE(fake_->script(c.script).ok());
    }
    const HttpAnswer checked = send(model_call("POST", "/local/v1/model/check"));
    ASSERT_EQ(checked.status, 200) << checked.body;
    EXPECT_EQ(parsed(checked)["status"], c.status);
    // The outcome has to outlast the check: a later view shows it, and the health file contains
    // it.
    EXPECT_EQ(parsed(send(model_call("GET", "/local/v1/model")))["status"], c.status);
    EXPECT_NE(read_all(config() / "llm-health.json").find(c.status), std::string::npos);
  }
  const Json log = (*fake_->log())["items"];
  ASSERT_FALSE(log.empty());
  // The first logged request shows that the anthropic format calls its own path, below the /v1 of
  // the base URL.
  EXPECT_EQ(log[0]["target"], "/v1/messages");
}

TEST_F(ModelRoutes, SettingsChangedDuringTheCheck) {
  ASSERT_EQ(put_settings({{"model", "model-a"}, {"manual", manual_block("openai")}}).status, 200);
  // The order makes the overlap certain: the provider holds its answer, wait_held confirms that
  // the check has reached it, the settings change, and only then is the answer released.
  ASSERT_TRUE(fake_->script({{"hold", true}}).ok());
  std::optional<HttpAnswer> checked;
  std::thread check([&] { checked = daemon_->call(model_call("POST", "/local/v1/model/check")); });
  ASSERT_TRUE(fake_->wait_held());
  const HttpAnswer changed =
      put_settings({{"model", "model-b"}, {"manual", manual_block("openai", false)}});
  EXPECT_EQ(changed.status, 200) << changed.body;
  ASSERT_TRUE(fake_->release().ok());
  // The thread writes checked, so it may be read only after the join.
  check.join();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 409);
  EXPECT_EQ(checked->header("x-brackwen-error-code"), "model_settings_changed");
  // The result belonged to model-a, so it must not be shown for model-b, which nobody has checked.
  EXPECT_EQ(parsed(send(model_call("GET", "/local/v1/model")))["status"], "unverified");
}

TEST_F(ModelRoutes, CatalogPagesAndFails) {
  // With one model per page, the two expected models can only come from following the pages.
  ASSERT_TRUE(fake_->configure({{"page_size", 1}}).ok());
  const HttpAnswer listed =
      send(model_call("POST", "/local/v1/model/catalog", manual_block("anthropic").dump()));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header("x-brackwen-actor"), "human");
  EXPECT_EQ(listed.body,
            R"({"models":[{"id":"model-a","name":"Model A"},{"id":"model-b","name":"model-b"}]})");

  const HttpAnswer no_key =
      send(model_call("POST", "/local/v1/model/catalog", manual_block("anthropic", false).dump()));
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(no_key.header("x-brackwen-error-code"), "model_catalog_key_required");
  Json http_block = manual_block("openai");
  // Plain http is refused as a connection, even to a loopback address.
  http_block["base_url"] = "http://127.0.0.1:1/v1";
  EXPECT_EQ(send(model_call("POST", "/local/v1/model/catalog", http_block.dump()))
                .header("x-brackwen-error-code"),
            "invalid_model_connection");
  ASSERT_TRUE(fake_->script({{"status", 401}}).ok());
  const HttpAnswer rejected =
      send(model_call("POST", "/local/v1/model/catalog", manual_block("openai").dump()));
  // The provider's 401 is not passed on as a 401, which would look like a problem with the
  // caller's own credential; it becomes a 502 with a code of its own.
  EXPECT_EQ(rejected.status, 502);
  EXPECT_EQ(rejected.header("x-brackwen-error-code"), "model_catalog_rejected");

  // A sign-out while the provider answers hides the list.
  ASSERT_TRUE(fake_->script({{"hold", true}}).ok());
  std::optional<HttpAnswer> held;
  std::thread fetch([&] {
    held =
        daemon_->call(model_call("POST", "/local/v1/model/catalog", manual_block("openai").dump()));
  });
  ASSERT_TRUE(fake_->wait_held());
  // Deleting the session file while the fake holds the request is the sign-out.
  fs::remove(session_file());
  ASSERT_TRUE(fake_->release().ok());
  fetch.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 409);
  EXPECT_EQ(held->header("x-brackwen-error-code"), "session_changed");
}

}  // namespace model_routes_test
}  // namespace brackwen::testing
