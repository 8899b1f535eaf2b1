// A simulated Tolvo web service over HTTPS on 127.0.0.1, as strict as the
// real one: every request must carry the program's user agent; authenticated
// endpoints answer 401 without the "Zovazedez <token>" header of a token the
// service issued; a POST without the JSON content type gets 415, a body that
// is not the endpoint's record 400; GET, HEAD and DELETE must come without a
// body or content type.
//
// It also stands in for the site around the API: build files under paths
// of its own (GET with the program's user agent, no token, as the build
// storage is reached), and the site's pages for a browser (any user agent),
// whose scripts may POST what they saw to kPageLog.
//
// Scripted: connect codes (made up when none is queued), claims that stay
// pending (202) until the code is confirmed, revocation, device builds per
// app id, the update and app lists, and the heartbeat's answer. Reports,
// failed requests and heartbeats are recorded. Any endpoint can be told to
// misbehave instead (any status, stall, drop, garbage, an oversized announced
// length, a chunked answer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace zovazizor::fakes {

class FakeTolvo {
 public:
  // The endpoints by name, for faults and for counting requests.
  static constexpr std::string_view kConnect = "connect";
  static constexpr std::string_view kClaim = "claim";
  static constexpr std::string_view kRevoke = "revoke";
  static constexpr std::string_view kBuild = "build";  // both device-build paths
  static constexpr std::string_view kInstalls = "installs";
  static constexpr std::string_view kUpdates = "updates";
  static constexpr std::string_view kApps = "apps";
  static constexpr std::string_view kRequestFailed = "request-failed";
  static constexpr std::string_view kHeartbeat = "heartbeat";
  static constexpr std::string_view kHealth = "health";
  static constexpr std::string_view kDownload = "download";  // a build file
  // Where a served page's script reports (POST, any body).
  static constexpr std::string_view kPageLog = "/page-log";

  struct Options {
    const TestCa* ca = nullptr;  // the shared test authority when null
    // The exact user agent every request must carry; empty accepts
    // "TolvoZovazizor/" followed by any version.
    std::string user_agent;
    // Claims of a code are confirmed by themselves after this many pending
    // answers (0: only confirm() does it).
    int confirm_after_claims = 0;
    std::string account = "person@example.com";
  };

  FakeTolvo();
  explicit FakeTolvo(Options options);
  ~FakeTolvo();
  FakeTolvo(const FakeTolvo&) = delete;
  FakeTolvo& operator=(const FakeTolvo&) = delete;

  // "https://127.0.0.1:PORT", the base address of the API.
  std::string base() const;
  const TestCa& ca() const;

  // A token the service accepts (as if linked before).
  void accept_token(std::string token);
  bool token_accepted(std::string_view token) const;

  // The next connect request gets this answer (raw JSON body); without one
  // queued a fresh code and secret are made.
  void queue_connect_reply(std::string body);
  // The code the service last handed out, and its secret.
  std::optional<std::string> last_code() const;
  std::optional<std::string> last_secret() const;
  // The person confirms the code: the next claim of its secret gets 200 with
  // a new token (returned) and the account.
  std::string confirm(std::string_view code);

  // Device builds: the raw JSON body answered for an app id ("tolvo-app" is
  // the phone-side app); unknown ids get 404.
  void set_build(std::string app_id, std::string body);
  // GET of `path` answers the file's bytes (read at each request).
  void serve_file(std::string path, std::filesystem::path file);
  // GET of `path` answers this HTML, to any client.
  void set_page(std::string path, std::string html);
  void set_updates(std::string body);
  void set_apps(std::string body);
  void set_heartbeat_reply(std::string body);
  // Answers 400 to heartbeats in the full form (the short form is taken).
  void refuse_full_heartbeats(bool on);

  // Answers every request of that endpoint with this reply (after the
  // strict checks passed) until cleared; `times` > 0 limits it to that many.
  void fault(std::string_view endpoint, HttpReply reply, int times = 0);
  void clear_fault(std::string_view endpoint);

  std::vector<HttpExchange> exchanges() const;
  // Requests that reached the endpoint (strict checks passed or not).
  int count(std::string_view endpoint) const;
  std::vector<std::string> install_reports() const;
  std::vector<std::string> failed_requests() const;
  std::vector<std::string> heartbeats() const;
  // The app ids that device builds were asked for, percent-decoded.
  std::vector<std::string> built_app_ids() const;
  // The paths of build files served, in order.
  std::vector<std::string> downloads() const;
  // The bodies POSTed to kPageLog, in order.
  std::vector<std::string> page_log() const;
  // Every request the strict checks refused, with why.
  std::vector<std::string> problems() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace zovazizor::fakes
