// Test helper: starts the fake model providers with a throw-away CA and
// steers them through their control API.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "testing/fake_provider/test_ca.h"
#include "testing/fake_remote/child_program.h"
#include "testing/temp_dir.h"

namespace brackwen::fake_provider {

// The key the fakes accept until configured otherwise.
inline constexpr char kFakeProviderKey[] = "fake-provider-key";

class FakeProvider {
 public:
  FakeProvider();

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" followed by `path`.
  std::string base_url(const std::string& path = "") const;
  // "http://127.0.0.1:PORT" followed by `path`: the same providers over plain
  // http, for the loopback fixture provider.
  std::string plain_base_url(const std::string& path = "") const;
  // The PEM root that the fakes' certificate chains to.
  const std::filesystem::path& ca_file() const { return ca_.ca_pem; }

  // {"key", "models": [{"id", "display_name"}], "page_size", "reply_text",
  //  "reply_chunks"}
  Result<void> configure(const nlohmann::ordered_json& config) const;
  // One scripted answer, or an array of them, used in order:
  //   {"method": "GET", "path": "/v1/models", "status": 200,
  //    "content_type": "…", "content_encoding": "…", "declared_length": n,
  //    "body": "…", "drip_ms": 0, "hold": false, "sticky": false}
  // "path" is the path without query; "*" (the default) matches any.
  Result<void> script(const nlohmann::ordered_json& scripts) const;
  // Sends every held answer.
  Result<void> release() const;
  // How many answers are held right now.
  Result<int> held() const;
  // Waits until at least `count` answers are held (up to a few seconds).
  bool wait_held(int count = 1) const;
  // {"items":[{"method","target","headers":[[name,value],…],"body"}]}
  Result<nlohmann::ordered_json> log() const;
  Result<void> reset() const;

 private:
  Result<std::string> control(const std::string& method, const std::string& target,
                              const std::string& body = "") const;

  testing::TempDir dir_;
  TestCa ca_;
  std::optional<fake_remote::ChildProgram> child_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
};

}  // namespace brackwen::fake_provider
