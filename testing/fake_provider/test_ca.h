// Test support: a throw-away certificate authority and one server
// certificate for 127.0.0.1 and localhost, made with the openssl tool.
#pragma once

#include <filesystem>

#include "local-ipc/base/result.h"

namespace brackwen::fake_provider {

struct TestCa {
  std::filesystem::path ca_pem;    // the root to trust
  std::filesystem::path leaf_pem;  // the server's certificate
  std::filesystem::path leaf_key;  // and its key
};

// Writes the files into `dir`, which must exist.
Result<TestCa> make_test_ca(const std::filesystem::path& dir);

}  // namespace brackwen::fake_provider
