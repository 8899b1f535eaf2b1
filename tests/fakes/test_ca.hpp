// A throw-away certificate authority made with OpenSSL when a test starts:
// one root and one server certificate for 127.0.0.1 and localhost.
#pragma once

#include <string>

namespace zovazizor::fakes {

struct TestCa {
  std::string root_pem;         // the root to trust
  std::string server_cert_pem;  // leaf for 127.0.0.1 / localhost, signed by the root
  std::string server_key_pem;

  // A fresh authority each call (P-256 keys). Aborts the test on failure.
  static TestCa make(const std::string& common_name = "Zovazizor Test Root");
  // A process-wide authority, made once.
  static const TestCa& shared();
};

}  // namespace zovazizor::fakes
