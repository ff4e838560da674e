/*
 * Makes a root certificate and a server certificate signed by it, both valid for two days, by
 * running openssl commands through the shell in the given directory.
 */
#include "testing/fake_provider/test_ca.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace brackwen::fake_provider {

Result<TestCa> make_test_ca(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // True only for exit status 0; the tool's output is discarded.
  const auto sh = [](const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  };
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(d + "/leaf.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                 << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  // Each command uses files from earlier ones, so && stops at the first failure.
  const bool made =
      sh("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
         "/ca.pem -days 2 -subj /CN=Brackwen-Test-CA"
         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
      sh("openssl req" + key + " -keyout " + d + "/leaf.key -out " + d +
         "/leaf.csr -subj /CN=leaf") &&
      sh("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d +
         "/ca.key -CAcreateserial -days 2 -out " + d + "/leaf.pem -extfile " + d + "/leaf.ext");
  if (!made) return fail(Error{"test_ca", "openssl could not make the test certificates"});
  return TestCa{dir / "ca.pem", dir / "leaf.pem", dir / "leaf.key"};
}

}  // namespace brackwen::fake_provider
