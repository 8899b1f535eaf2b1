// A fake of Apple's developer services over HTTPS (test authority) on
// 127.0.0.1, holding teams and, per team, registered devices.
//
// It is as strict as the service: every action is a POST to
// "/services/QH65B2/" + "ios/" (nothing for listTeams) + action +
// ".action?clientId=XABBG36SBA" with the base headers of the authentication
// client, three anisette headers, and the account's token and directory id
// (else 401); the body is an XML property-list dictionary that starts with
// clientId, protocolVersion, requestId (36 characters, upper case, version 4,
// never seen before) and userLocale ["en_US"], followed by exactly the
// action's keys in order and kind. A request that breaks these rules is
// answered with 400 and noted in problems().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/plist.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace zovazizor::fakes {

class FakeDeveloperServices {
 public:
  struct Account {
    std::string client_info;  // expected "X-Mme-Client-Info"
    std::string user_agent;   // expected "User-Agent"
    std::string adsid;        // expected "X-Apple-I-Identity-Id"
    std::string token;        // expected "X-Apple-GS-Token"
  };

  // How one action answers instead of its normal answer (until cleared).
  struct Fault {
    enum class Kind {
      Status,            // `status` with `answer` (when set) as a property-list body
      HtmlOk,            // an HTML error page with 200
      Garbage,           // bytes that are not HTTP, then close
      NoResultCode,      // the normal answer without resultCode
      ResultCodeString,  // the normal answer with resultCode as the string "0"
      UserStringNumber,  // resultCode `code`, userString a number, resultString "Refused"
      Scripted,          // `answer` as the whole answer dictionary
      Stall,             // never answer
      Drop,              // close without answering
      Raw,               // `raw` as it is (a body cut short, bytes that are not text)
    };
    Kind kind = Kind::Scripted;
    int status = 500;
    std::int64_t code = 0;
    std::optional<plist::Dict> answer;
    std::optional<HttpReply> raw;
    // Answers this many requests, then is cleared; 0: until cleared.
    int times = 0;
  };

  // One request that passed the checks.
  struct Request {
    std::string action;
    plist::Dict keys;  // the action's own keys, after the four standard ones
    Fields fields;     // header fields as received
  };

  FakeDeveloperServices(const TestCa& ca, Account account);

  // "https://127.0.0.1:PORT"
  std::string base_url() const { return server_.url(); }
  const FakeHttpServer& http() const { return server_; }
  const Account& account() const { return account_; }

  // A team as listed; extra keys (memberships and the like) are served as
  // given. It must hold "teamId".
  void add_team(plist::Dict team);
  // A device registered in a team: its UDID and name.
  void add_device(const std::string& team_id, std::string udid, std::string name);
  // The devices a team holds, as the service lists them.
  std::vector<plist::Dict> devices(const std::string& team_id) const;

  // A free team: at most `max_app_ids` app IDs (listed as maxQuantity, with
  // availableQuantity counting down), each expiring after 7 days. Other
  // teams are paid: no quantities, no expiry.
  void set_free(const std::string& team_id, std::uint64_t max_app_ids = 10);
  // Lists availableQuantity as -1 whatever the count.
  void set_negative_quantity(bool on);
  // Profiles without their optional keys (platform, flags).
  void set_profile_without_optional_keys(bool on);
  // How long profiles made from now on stay valid (7 days unless set): a
  // short one makes an installed app due for renewal at once.
  void set_profile_lifetime(std::chrono::seconds lifetime);
  // The answer status of the bundle-ID PATCH (200 by default; 204, 409, ...).
  void set_patch_status(int status);
  // The answer to a PATCH for this capability: its status and body as given
  // (instead of the usual answer).
  void set_capability_reply(const std::string& capability, int status, std::string body,
                            std::string content_type = "application/vnd.api+json");
  // The capabilities turned on for an app ID, in the order of the requests.
  std::vector<std::string> capabilities(const std::string& app_id_id) const;

  // Development certificates. A team holds at most `limit` (2 unless set);
  // a submission beyond it is refused with 7460.
  void set_certificate_limit(const std::string& team_id, std::size_t limit);
  // Adds a certificate record as given (another computer's, one without a
  // machineId, one whose content does not decode, ...).
  void plant_certificate(const std::string& team_id, plist::Dict record);
  // The next `n` submissions are dropped without an answer.
  void drop_next_submissions(int n);
  std::vector<plist::Dict> certificates(const std::string& team_id) const;
  int submissions() const;  // submissions that passed the checks
  // A development certificate for `key` as the service would issue it (DER).
  static std::vector<std::uint8_t> issue_certificate(
      EVP_PKEY* key, const std::string& team_id, std::chrono::system_clock::time_point not_after,
      int serial_seed);

  std::vector<plist::Dict> app_ids(const std::string& team_id) const;
  std::vector<plist::Dict> groups(const std::string& team_id) const;
  // The group identifiers assigned to an app ID.
  std::vector<std::string> assigned_groups(const std::string& app_id_id) const;
  bool increased_memory_limit(const std::string& app_id_id) const;
  int patches() const;

  void set_fault(const std::string& action, Fault fault);
  void clear_fault(const std::string& action);

  std::vector<Request> requests() const;
  std::vector<std::string> actions() const;  // the action of every checked request, in order
  std::vector<std::string> problems() const;

  // The normal answer wrapper: resultCode 0 and the service's usual keys
  // around `result`.
  static plist::Dict success(plist::Dict result);

  struct AppIdEntry {
    plist::Dict record;
    std::vector<std::string> groups;  // assigned group identifiers
    bool increased_memory_limit = false;
    std::vector<std::string> capabilities;
  };
  struct Team {
    plist::Dict record;
    std::vector<plist::Dict> devices;
    std::vector<AppIdEntry> app_ids;
    std::vector<plist::Dict> groups;
    std::vector<plist::Dict> certificates;     // as listed, with certContent
    std::optional<std::uint64_t> max_app_ids;  // set for a free team
    std::size_t cert_limit = 2;
    std::string id() const { return *record.get_string("teamId"); }
  };

 private:
  using KeySpec = std::vector<std::pair<std::string, plist::Value::Kind>>;
  struct Action {
    bool platform = true;  // under "ios/"
    KeySpec keys;
    bool open_tail = false;  // further keys of any kind may follow
    bool team_bound = true;
    std::function<plist::Dict(const plist::Dict& keys, Team* team)> run;
  };

  HttpReply handle(const HttpExchange& e);
  HttpReply reject(std::string problem);
  HttpReply answer(const plist::Dict& dict, int status = 200);
  std::optional<std::string> check_headers(const HttpExchange& e) const;
  std::optional<std::string> check_body(const plist::Dict& body, const KeySpec& keys,
                                        bool open_tail = false);
  HttpReply apply_fault(const Fault& fault, plist::Dict normal);
  HttpReply handle_patch(const HttpExchange& e);
  AppIdEntry* find_app_id(Team& team, const std::string& app_id_id);
  std::vector<std::uint8_t> make_profile(const Team& team, const AppIdEntry& app) const;
  void install_app_id_actions();
  void install_certificate_actions();
  std::optional<std::string> check_csr(const std::string& pem) const;

  Account account_;
  std::map<std::string, Action> actions_;
  mutable std::mutex mutex_;
  std::vector<Team> teams_;
  std::map<std::string, Fault> faults_;
  std::set<std::string> request_ids_;
  std::vector<Request> requests_;
  std::vector<std::string> problems_;
  int next_device_ = 1;
  int next_id_ = 1;
  bool negative_quantity_ = false;
  bool profile_without_optional_ = false;
  std::chrono::seconds profile_lifetime_ = std::chrono::hours(24 * 7);
  int patch_status_ = 200;
  struct CapabilityReply {
    int status;
    std::string body;
    std::string content_type;
  };
  std::map<std::string, CapabilityReply> capability_replies_;
  int patches_ = 0;
  int drop_submissions_ = 0;
  int submissions_ = 0;
  FakeHttpServer server_;  // last: stops before the members it uses go away
};

}  // namespace zovazizor::fakes
