// A throw-away certificate authority made with OpenSSL when a test starts:
// one root and one server certificate for 127.0.0.1 and localhost (and any
// further host names asked for, so a peer can stand in for a named service).
#pragma once

#include <string>
#include <vector>

namespace zovazizor::fakes {

struct TestCa {
  std::string root_pem;         // the root to trust
  std::string server_cert_pem;  // leaf for 127.0.0.1 / localhost, signed by the root
  std::string server_key_pem;

  // A fresh authority each call (P-256 keys). Aborts the test on failure.
  static TestCa make(const std::string& common_name = "Zovazizor Test Root",
                     const std::vector<std::string>& extra_names = {});
  // A process-wide authority, made once.
  static const TestCa& shared();
  // Host names the shared authority's server certificate also covers; only
  // takes effect when called before the first `shared()`.
  static void name_shared_server(std::vector<std::string> names);
};

}  // namespace zovazizor::fakes
