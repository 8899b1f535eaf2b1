// A fake of Apple's authentication service over HTTPS (test authority) on
// 127.0.0.1. It serves the URL bag at "/grandslam/GsService2/lookup", takes
// property-list POSTs at "/grandslam/GsService2", and runs the two machine
// provisioning steps at "/grandslam/MidService/...". Every request must carry
// the fixed client headers with the expected client identification (the URL
// bag's own fixed one for the bag), with header names in title case, and
// every POST an XML property-list dictionary as its body; a request that does
// not is answered with 400 and noted as a problem.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/plist.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace zovazizor::fakes {

class FakeGrandSlam {
 public:
  struct Expected {
    std::string client_info;
    std::string user_agent;
  };
  // The client identification every client sends with the URL-bag request.
  static constexpr const char* kUrlBagClientInfo =
      "<Mac15,7> <macOS;27.0;26A5378j> <com.apple.AuthKit/1 (com.apple.akd/1.0)>";

  // Faults of the two machine-provisioning endpoints.
  struct ProvisioningFaults {
    bool no_spim = false;
    bool no_ptm = false;
    bool no_tk = false;
    bool server_error = false;      // both endpoints answer 500
    bool no_finish_in_bag = false;  // the URL bag lacks "midFinishProvisioning"
  };
  void set_provisioning_faults(ProvisioningFaults faults);
  // Provisioning requests answered (start and finish each count).
  int provisioning_requests() const;

  // Accounts of the SRP password login ("o": "init" and "complete" POSTs to
  // "/grandslam/GsService2" when no reply is queued).
  enum class TwoFactor { None, Device, Sms };
  struct Account {
    std::string email;
    std::string password;
    std::string protocol = "s2k";  // or "s2k_fo"
    std::uint32_t iterations = 1000;
    TwoFactor two_factor = TwoFactor::None;
    bool pet = false;                // the spd carries a pet token
    std::vector<std::uint8_t> salt;  // random when empty
    std::string adsid;               // random when empty
  };
  void add_account(Account account);
  std::optional<Account> account(const std::string& email) const;

  // Faults of the password login.
  struct LoginFaults {
    bool resync_data = false;          // the first init answers 434 with X-Apple-I-MD-DATA as data
    bool resync_text = false;          // ... as text
    bool resync_twice = false;         // the re-sent init gets 434 again
    bool resync_without_data = false;  // 434 without X-Apple-I-MD-DATA
    std::string sim = "sync-me";       // the re-sync text asked for
    std::string protocol_word;         // "sp" sent instead of the account's
    std::optional<std::uint64_t> iterations;       // used and sent
    std::optional<std::uint64_t> iterations_sent;  // sent only
    bool b_zero = false;
    bool b_n = false;
    bool m2_short = false;
    bool m2_changed = false;
    std::optional<std::size_t> spd_size;  // cut the sealed spd to this size
    std::string au;                       // Status "au"
    std::optional<std::int64_t> hsc;      // Status "hsc" of the complete answer
    int init_429 = 0;                     // init requests answered 429 first
    bool auth_page_fails = false;         // "/auth" answers 503 with an HTML body
  };
  void set_login_faults(LoginFaults faults);
  // Answered init requests (re-sent ones included) and proofs that failed.
  int init_requests() const;
  int failed_proofs() const;
  // After an accepted code the account's next login has no "au".
  void pass_two_factor(const std::string& email);

  static std::vector<std::uint8_t> password_key(const Account& account, std::uint32_t iterations);

  // The two-factor steps: a push to the trusted devices (GET of the bag's
  // "trustedDeviceSecondaryAuth"), its check (GET of "validateCode" with
  // "security-code"), the SMS request (PUT "/auth/verify/phone") and its
  // check (POST "/auth/verify/phone/securitycode"). Each push or text makes a
  // new six-digit code; an accepted code lets the next login through.
  struct TwoFactorFaults {
    bool push_fails = false;                     // the push answers 500
    std::optional<std::int64_t> device_code_ec;  // the device check refuses with this ec
    std::string sms_request_error;               // service error code of the SMS request
    bool sms_412_active = false;                 // 412: a challenge for the number is running
    bool sms_412_cooling = false;                // the same challenge, cooling down
    std::size_t sms_412_padding = 0;             // white space after the 412's JSON
    std::string sms_code_error;                  // service error code of the SMS code check
  };
  void set_two_factor_faults(TwoFactorFaults faults);
  // Every code sent, in order; the listener hears each as it goes out.
  std::vector<std::string> codes_sent() const;
  void on_code(std::function<void(const std::string&)> listener);
  // Every code sent is this one (for runs where the code must be known ahead).
  void set_fixed_code(std::optional<std::string> code);
  int pushes() const;
  int texts() const;

  // App tokens ("o": "apptokens"): "et" sealed with the account's session key.
  struct TokenFaults {
    int http_failures = 0;  // the first requests get `http_status`
    int http_status = 503;
    bool bad_tag = false;
    std::int64_t status_code = 200;
    bool no_app_entry = false;
  };
  void set_token_faults(TokenFaults faults);
  int token_requests() const;
  // The session key every spd carries.
  static std::vector<std::uint8_t> session_key();
  // The token text handed out for an app.
  static std::string token_for(const std::string& adsid, const std::string& app);

  FakeGrandSlam(const TestCa& ca, Expected expected);

  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::string gs_service_url() const { return url("/grandslam/GsService2"); }
  const FakeHttpServer& http() const { return server_; }

  // The URL bag's "urls" dictionary as served.
  plist::Dict url_bag() const;

  // Queues the next answers to POSTs; when the queue is empty a POST gets
  // 200 with {"Response": {"Status": {"ec": 0}}}.
  void push(HttpReply reply);
  void push_response(const plist::Dict& response, int status = 200);
  static std::string answer_xml(const plist::Dict& response);

  // Holds the next POST to "/grandslam/GsService2" unanswered (a sign-in
  // attempt waiting on Apple) until release_held() gives its answer, or two
  // minutes pass (then it is dropped), so that a failing test still ends.
  void hold_next_post();
  // Waits (at most `limit`) until a POST is being held; true when one is.
  bool wait_for_held(std::chrono::seconds limit);
  void release_held(HttpReply reply);

  // Bodies of the POSTs that passed the checks, parsed.
  std::vector<plist::Dict> posted() const;
  std::vector<std::string> problems() const;

 private:
  HttpReply handle(const HttpExchange& e);
  HttpReply reject(std::string problem);
  std::optional<std::string> check_headers(const HttpExchange& e) const;

  HttpReply provisioning(const HttpExchange& e, bool finish);
  HttpReply srp_init(const HttpExchange& e, const plist::Dict& request);
  HttpReply srp_complete(const HttpExchange& e, const plist::Dict& request);
  std::optional<std::string> check_cpd(const plist::Dict* cpd) const;
  std::optional<std::string> check_two_factor_headers(const HttpExchange& e) const;
  // The e-mail of the account named by "X-Apple-Identity-Token" (mutex_ held).
  std::string email_of_identity(const HttpExchange& e) const;
  HttpReply auth_page(const HttpExchange& e);
  HttpReply device_push(const HttpExchange& e);
  HttpReply device_check(const HttpExchange& e);
  HttpReply sms_request(const HttpExchange& e);
  HttpReply sms_check(const HttpExchange& e);
  HttpReply app_tokens(const plist::Dict& request);
  std::string new_code();

  struct SrpSession {
    std::vector<std::uint8_t> a_pub, b_pub, verifier, b_priv;
  };
  std::map<std::string, Account> accounts_;
  std::map<std::string, SrpSession> sessions_;
  std::map<std::string, std::string> last_c_;
  std::vector<plist::Dict> resync_cpds_;
  LoginFaults login_faults_;
  int init_requests_ = 0;
  int failed_proofs_ = 0;
  int logins_ = 0;
  std::set<std::string> two_factor_passed_;  // e-mails
  TwoFactorFaults two_factor_faults_;
  TokenFaults token_faults_;
  std::vector<std::string> codes_;
  std::function<void(const std::string&)> code_listener_;
  std::optional<std::string> fixed_code_;
  int pushes_ = 0;
  int texts_ = 0;
  int token_requests_ = 0;
  std::optional<std::uint32_t> sms_phone_;

  Expected expected_;
  mutable std::mutex mutex_;
  ProvisioningFaults faults_;
  int provisioning_requests_ = 0;
  std::deque<HttpReply> queue_;
  std::condition_variable held_changed_;
  bool hold_next_ = false;
  bool holding_ = false;
  std::optional<HttpReply> held_reply_;
  std::vector<plist::Dict> posted_;
  std::vector<std::string> problems_;
  FakeHttpServer server_;  // last: stops before the members it uses go away
};

}  // namespace zovazizor::fakes
