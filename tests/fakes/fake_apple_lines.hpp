// What a stand-alone fake-apple prints when it starts (one "key value" line
// for each address, file and header a client needs), and the developer-session
// options through which the probes reach it.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/child.hpp"

namespace zovazizor::testing {

inline constexpr const char* kFakeAppleClientInfo =
    "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>";
inline constexpr const char* kFakeAppleUserAgent = "akd/1.0 CFNetwork/808.1.4";

// Reads the start-up lines up to the last one, the anisette headers.
inline std::map<std::string, std::string> read_fake_apple_lines(int fd) {
  const std::string text = read_until(fd, [](const std::string& t) {
    return t.find("anisette-headers ") != std::string::npos && t.ends_with("\n");
  });
  std::map<std::string, std::string> printed;
  std::istringstream lines(text);
  for (std::string key, value; lines >> key >> value;) printed[key] = value;
  return printed;
}

inline std::vector<std::string> fake_apple_session_options(
    const std::map<std::string, std::string>& printed) {
  const auto at = [&](const char* key) {
    const auto it = printed.find(key);
    return it == printed.end() ? std::string() : it->second;
  };
  return {"--developer-url",
          at("developer"),
          "--ca",
          at("root"),
          "--adsid",
          at("adsid"),
          "--token-file",
          at("token-file"),
          "--anisette-headers",
          at("anisette-headers"),
          "--client-info",
          kFakeAppleClientInfo,
          "--user-agent",
          kFakeAppleUserAgent};
}

}  // namespace zovazizor::testing
