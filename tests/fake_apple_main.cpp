// Runs the fake anisette server (with its provisioning socket) and the fake
// authentication service, for manual tries and the probes' tests. Prints
// their addresses ("auth" is the authentication service's base address) and
// the path of the test root that the authentication service's certificate
// chains to; serves until stdin closes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

#include "fakes/fake_anisette.hpp"
#include "fakes/fake_grandslam.hpp"
#include "fakes/test_ca.hpp"

int main() {
  using namespace zovazizor::fakes;
  const TestCa& ca = TestCa::shared();
  // Per process: several may run at once.
  auto root = std::filesystem::temp_directory_path() /
              ("zovazizor-fake-apple-root-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(root) << ca.root_pem;
  FakeAnisetteServer anisette;
  FakeGrandSlam grandslam(ca, {FakeAnisetteServer::kClientInfo, FakeAnisetteServer::kUserAgent});
  std::cout << "anisette " << anisette.url() << "\n"
            << "grandslam " << grandslam.url("/grandslam/GsService2/lookup") << "\n"
            << "auth " << grandslam.url() << "\n"
            << "root " << root.string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const auto& p : anisette.problems()) std::cerr << "anisette problem: " << p << "\n";
  for (const auto& p : grandslam.problems()) std::cerr << "grandslam problem: " << p << "\n";
  std::filesystem::remove(root);
  return 0;
}
