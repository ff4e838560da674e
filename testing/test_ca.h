// Test support: a throw-away CA and the leaf certificates it signs, made with
// the openssl tool in a private temporary directory that goes with it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace brackwen::testing {

class TestCa {
 public:
  // Makes "ca.pem" and its key; ok() tells whether openssl succeeded.
  TestCa() {
    ok_ = run("openssl req -x509" + key_options() + " -keyout " + file("ca.key").string() +
              " -out " + file("ca.pem").string() +
              " -days 2 -subj /CN=Brackwen-Test-CA"
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  }

  bool ok() const { return ok_; }

  // Signs a server leaf "<name>.pem" (with "<name>.key") for the subject
  // alternative names `san`, e.g. "DNS:localhost,IP:127.0.0.1".
  bool issue_leaf(const std::string& name, const std::string& san) {
    std::ofstream(file(name + ".ext"))
        << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
        << "extendedKeyUsage=serverAuth\n";
    return run("openssl req" + key_options() + " -keyout " + file(name + ".key").string() +
               " -out " + file(name + ".csr").string() + " -subj /CN=" + name) &&
           run("openssl x509 -req -in " + file(name + ".csr").string() + " -CA " +
               file("ca.pem").string() + " -CAkey " + file("ca.key").string() +
               " -CAcreateserial -days 2 -out " + file(name + ".pem").string() + " -extfile " +
               file(name + ".ext").string());
  }

  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  static std::string key_options() {
    return " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  }
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  TempDir dir_;
  bool ok_ = false;
};

}  // namespace brackwen::testing
