/*
 * Plays the site's API over TLS for tests, answering from tables that the test fills and changes
 * while the server runs. State::handle takes a request through fixed stages: route, count, method,
 * headers, body, scripted fault, then the endpoint's own effect. The connect flow spans several
 * calls: connect gives out a code and a secret, confirm() attaches a token to the secret, and a
 * claim with that secret collects the token and makes it valid. Requests that break the rules are
 * answered with an error and noted in problems. The handler and the test's accessors share one
 * State behind one mutex.
 */
#include "fakes/fake_tolvo.hpp"

#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "base/json.hpp"

namespace zovazizor::fakes {

namespace {

using json::Json;

// The generator is shared by the whole process, so it has a mutex of its own; a State's mutex
// guards just one server. The bounds of the distribution are inclusive, hence size() - 1, and the
// alphabet must not be empty or that would wrap around.
std::string random_text(std::string_view alphabet, std::size_t n) {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[pick(rng)];
  return out;
}

// Used for secrets and tokens alike. Nothing checks for repeats: 64 hex digits are 256 random
// bits.
std::string new_hex64() {
  return random_text("0123456789abcdef", 64);
}

std::string new_code() {
  constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  return random_text(kAlphabet, 4) + "-" + random_text(kAlphabet, 4);
}

// Gives -1 for a character that is no hex digit, so callers test for a negative value before
// combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes "%41" to "A" (4 * 16 + 1 = 65) and leaves a plus sign as it is. A broken escape fails
// the whole text instead of being passed through.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign. For "%4", i is 0 and 0 + 2 >= 2, so it is
    // refused; "%41" has size 3 and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "/api/x" gives "", "api" and "x": the leading slash yields an empty first part. The parts are
// views into `target`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view target) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // At the very end `at` may equal the size, so a trailing slash still yields an empty last part:
  // "/a/" gives three parts, not two.
  while (at <= target.size()) {
    auto slash = target.find('/', at);
    if (slash == std::string_view::npos) slash = target.size();
    parts.push_back(target.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

HttpReply json_reply(int status, std::string body) {
  return HttpReply::with_status(status, std::move(body), {{"Content-Type", "application/json"}});
}

HttpReply error_reply(int status, std::string_view why) {
  return json_reply(status, Json{{"error", std::string(why)}}.dump());
}

// The body is one compact JSON object whose keys are exactly `keys` (in
// this order) with string values, as the program writes its records.
bool is_exact_record(std::string_view body, std::initializer_list<std::string_view> keys) {
  auto parsed = json::parse_strict(body);
  // The size check comes first so that the walk below cannot step past the last key.
  if (!parsed || !parsed->is_object() || parsed->size() != keys.size()) return false;
  auto it = parsed->begin();
  for (auto key : keys) {
    if (it.key() != key || !it.value().is_string()) return false;
    ++it;
  }
  // Writing the parsed value again and comparing bytes catches what parsing forgives: {"secret":
  // "ab"} with a space parses well but comes back without it, so it is refused.
  auto compact = json::dump_compact(*parsed);
  return compact && *compact == body;
}

}  // namespace

// Owned jointly by the FakeTolvo and the server's handler. The non-static helpers expect the mutex
// to be held already and must not lock it themselves, since it is not recursive.
struct FakeTolvo::State {
  Options options;
  mutable std::mutex mutex;
  std::vector<std::string> tokens;
  std::vector<std::string> connect_replies;
  // Codes handed out: code -> secret; confirmed secrets -> token.
  std::map<std::string, std::string> secrets_by_code;
  // An entry lasts from the confirmation to the claim that collects it. Until then its token is
  // not in `tokens` and opens nothing.
  std::map<std::string, std::string> tokens_by_secret;
  std::map<std::string, int> pending_claims;  // by secret
  std::optional<std::string> last_code, last_secret;
  std::map<std::string, std::string> builds;
  std::map<std::string, std::filesystem::path, std::less<>> files;
  std::map<std::string, std::string, std::less<>> pages;
  std::vector<std::string> downloads, page_log;
  // Reply bodies are kept as text and sent unchanged, so a test may set malformed ones. These
  // defaults answer a client before the test has set anything.
  std::string updates = R"({"pollSeconds":60,"installs":[],"requests":[]})";
  std::string apps = R"({"apps":[]})";
  std::string heartbeat = R"({"everyMs":60000})";
  bool full_heartbeats_refused = false;
  struct Fault {
    HttpReply reply;
    int left = 0;  // 0: until cleared
  };
  // The transparent comparison lets a string_view endpoint be looked up without building a string.
  std::map<std::string, Fault, std::less<>> faults;
  std::map<std::string, int, std::less<>> counts;
  std::vector<std::string> reports, failed, heartbeats, built_ids, problems;

  // For requests a correct client would not send. Answers that such a client may well get, such as
  // a missing build, use error_reply directly and stay out of `problems`.
  HttpReply refuse(int status, std::string why) {
    problems.push_back(why);
    return error_reply(status, why);
  }

  std::optional<HttpReply> take_fault(std::string_view endpoint) {
    auto it = faults.find(endpoint);
    if (it == faults.end()) return std::nullopt;
    // Copied before the erase below, which destroys the stored reply.
    HttpReply reply = it->second.reply;
    // With left = 2, the first call leaves 1 and the second reaches 0 and drops the fault. A fault
    // that starts at 0 fails the first test, is not counted down, and stays until cleared.
    if (it->second.left > 0 && --it->second.left == 0) faults.erase(it);
    return reply;
  }

  bool authorised(const HttpExchange& ex) const {
    std::string value = ex.field("authorization");
    if (!value.starts_with("Zovazedez ")) return false;
    // 10 is the length of the scheme word with its space, just checked above.
    std::string token = value.substr(10);
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
  }

  // Confirming again before the claim replaces the token, so only the latest one can be collected.
  std::string confirm_secret(const std::string& secret) {
    std::string token = new_hex64();
    tokens_by_secret[secret] = token;
    return token;
  }

  HttpReply handle(const HttpExchange& ex) {
    // Held for the whole request, so requests are handled one at a time and a test's accessor sees
    // a request's effects complete or not at all.
    std::lock_guard lock(mutex);
    // Which endpoint, and which method it takes.
    auto parts = split_path(ex.target);
    std::string_view endpoint;
    std::string_view method;
    bool token = true;
    std::string app_id;
    if (ex.target.find('?') != std::string::npos) return refuse(404, "query on " + ex.target);
    // The site's pages are a browser's: none of the API's rules apply.
    if (auto page = pages.find(ex.target); page != pages.end() && ex.method == "GET")
      return HttpReply::with_status(200, page->second,
                                    {{"Content-Type", "text/html; charset=utf-8"}});
    // Kept as received and answered before the counting and the header checks, so it shows in
    // neither counts nor problems.
    if (ex.target == kPageLog && ex.method == "POST") {
      page_log.push_back(ex.body);
      return HttpReply::with_status(204);
    }
    if (ex.target == "/api/health") {
      endpoint = kHealth, method = "HEAD", token = false;
    } else if (ex.target == "/api/zovazizor/connect") {
      endpoint = kConnect, method = "POST", token = false;
    } else if (ex.target == "/api/zovazizor/connect/claim") {
      endpoint = kClaim, method = "POST", token = false;
    } else if (ex.target == "/api/zovazizor/token") {
      endpoint = kRevoke, method = "DELETE";
    } else if (ex.target == "/api/zovazizor/tolvo-app/device-build") {
      endpoint = kBuild, method = "POST", app_id = "tolvo-app";
    } else if (parts.size() == 6 && parts[0].empty() && parts[1] == "api" &&
               parts[2] == "zovazizor" && parts[3] == "apps" && parts[5] == "device-build") {
      // The path is split before decoding, so an escaped slash stays inside the id:
      // "/api/zovazizor/apps/a%2Fb/device-build" has six parts and gives "a/b".
      auto decoded = percent_decode(parts[4]);
      if (!decoded || decoded->empty()) return refuse(404, "bad app id in " + ex.target);
      endpoint = kBuild, method = "POST", app_id = *decoded;
    } else if (ex.target == "/api/zovazizor/installs") {
      endpoint = kInstalls, method = "POST";
    } else if (ex.target == "/api/zovazizor/updates") {
      endpoint = kUpdates, method = "GET";
    } else if (ex.target == "/api/zovazizor/apps") {
      endpoint = kApps, method = "GET";
    } else if (ex.target == "/api/zovazizor/install-requests/failed") {
      endpoint = kRequestFailed, method = "POST";
    } else if (ex.target == "/api/zovazizor/heartbeat") {
      // Served files are tried after the API's paths, so a file cannot hide an endpoint. Pages are
      // matched earlier and can take over a GET.
      endpoint = kHeartbeat, method = "POST";
    } else if (files.contains(ex.target)) {
      endpoint = kDownload, method = "GET", token = false;
    } else {
      return refuse(404, "unknown path " + ex.target);
    }
    // Counted before the checks below, so a request refused for its method, headers or body counts
    // too. Queries, unknown paths and pages do not get this far.
    ++counts[std::string(endpoint)];
    if (ex.method != method) return refuse(405, ex.method + " on " + ex.target);

    std::string agent = ex.field("user-agent");
    // The prefix is 15 characters long, so the size test demands at least one character of version
    // after the slash.
    bool agent_ok = options.user_agent.empty()
                        ? agent.starts_with("TolvoZovazizor/") && agent.size() > 15
                        : agent == options.user_agent;
    if (!agent_ok) return refuse(400, "user agent \"" + agent + "\"");
    if (token && !authorised(ex)) return refuse(401, "no valid token on " + ex.target);
    // Endpoints that need no token refuse one, so a client that sends its token along with a
    // download is noticed.
    if (!token && ex.has_field("authorization")) return refuse(400, "a token sent to " + ex.target);
    // The content type must match exactly: one with a charset added is refused. Other methods may
    // carry neither a body nor the headers that announce one.
    if (method == "POST") {
      if (ex.field("content-type") != "application/json")
        return refuse(415, "content type \"" + ex.field("content-type") + "\"");
    } else if (!ex.body.empty() || ex.has_field("content-type") ||
               ex.has_field("transfer-encoding")) {
      return refuse(400, "a body on " + ex.method + " " + ex.target);
    }

    // The body must be the endpoint's record.
    if (endpoint == kConnect && !is_exact_record(ex.body, {"zovazizorId"}))
      return refuse(400, "connect body " + ex.body);
    if (endpoint == kClaim && !is_exact_record(ex.body, {"secret"}))
      return refuse(400, "claim body " + ex.body);
    if (endpoint == kBuild && ex.body != "{}") return refuse(400, "build body " + ex.body);
    if (endpoint == kInstalls && !is_install_report(ex.body))
      return refuse(400, "install report " + ex.body);
    if ((endpoint == kRequestFailed || endpoint == kHeartbeat) && !is_compact_object(ex.body))
      return refuse(400, std::string(endpoint) + " body " + ex.body);
    // The shape is judged before the refusal switch, so a malformed heartbeat is a problem, while
    // a well-formed full one is recorded and refused without becoming one.
    if (endpoint == kHeartbeat) {
      const auto form = heartbeat_form(ex.body);
      if (!form) return refuse(400, "heartbeat shape " + ex.body);
      if (*form == HeartbeatForm::Full && full_heartbeats_refused) {
        heartbeats.push_back(ex.body);
        return error_reply(400, "only the first heartbeat form is read here");
      }
    }

    // Comes after the checks, so a malformed request does not use up a counted fault, and before
    // the effects, so a faulted claim does not count as pending and a faulted report is not
    // stored.
    if (auto fault = take_fault(endpoint)) return *fault;

    if (endpoint == kHealth) return HttpReply::with_status(200);
    if (endpoint == kDownload) {
      // The lookup cannot miss: this endpoint is chosen only when `files` holds the target, and
      // the lock is still held. The file is read anew for each download.
      std::ifstream in(files.find(ex.target)->second, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that cannot be opened sets the fail state without end-of-file, which leads here.
      if (!in && !in.eof()) return refuse(500, "cannot read the file of " + ex.target);
      downloads.push_back(ex.target);
      return HttpReply::with_status(200, std::move(bytes),
                                    {{"Content-Type", "application/octet-stream"}});
    }
    if (endpoint == kConnect) {
      // Queued replies go out in order, unchanged even when they are not valid JSON. One that
      // holds a text code and secret is registered as well, so confirm() and a claim work with it;
      // otherwise last_code and last_secret keep their values.
      if (!connect_replies.empty()) {
        std::string body = connect_replies.front();
        connect_replies.erase(connect_replies.begin());
        if (auto parsed = json::parse_strict(body); parsed && parsed->is_object()) {
          auto code = parsed->find("code");
          auto secret = parsed->find("secret");
          if (code != parsed->end() && code->is_string() && secret != parsed->end() &&
              secret->is_string()) {
            last_code = code->get<std::string>();
            last_secret = secret->get<std::string>();
            secrets_by_code[*last_code] = *last_secret;
          }
        }
        return json_reply(200, body);
      }
      last_code = new_code();
      last_secret = new_hex64();
      secrets_by_code[*last_code] = *last_secret;
      return json_reply(200, Json{{"code", *last_code}, {"secret", *last_secret}}.dump());
    }
    if (endpoint == kClaim) {
      // Dereferencing without a test is sound because is_exact_record has already accepted this
      // body.
      std::string secret = json::parse_strict(ex.body)->at("secret").get<std::string>();
      bool known = false;
      // The map is keyed by code, so the secret is searched for among its values. It is known from
      // the connect reply until it is claimed.
      for (const auto& [c, s] : secrets_by_code) known = known || s == secret;
      if (!known) return refuse(404, "claim of an unknown secret");
      auto confirmed = tokens_by_secret.find(secret);
      if (confirmed == tokens_by_secret.end()) {
        int pending = ++pending_claims[secret];
        // With confirm_after_claims = 3, claims one and two get 202 and the third confirms itself
        // and gets the token. With 0, only confirm() ends the wait.
        if (options.confirm_after_claims == 0 || pending < options.confirm_after_claims)
          return HttpReply::with_status(202);
        confirmed = tokens_by_secret.emplace(secret, new_hex64()).first;
      }
      std::string issued = confirmed->second;
      // A secret works once: its token and its codes are removed here, so a second claim gets 404.
      // The token was copied out first because the erase invalidates the iterator.
      tokens_by_secret.erase(confirmed);
      for (auto it = secrets_by_code.begin(); it != secrets_by_code.end();)
        it = it->second == secret ? secrets_by_code.erase(it) : std::next(it);
      tokens.push_back(issued);
      return json_reply(200, Json{{"token", issued}, {"account", options.account}}.dump());
    }
    if (endpoint == kRevoke) {
      // The prefix was checked by authorised(), so the substr stays in range. Later requests with
      // this token get 401.
      std::string revoked = ex.field("authorization").substr(10);
      std::erase(tokens, revoked);
      return HttpReply::with_status(204);
    }
    if (endpoint == kBuild) {
      // Noted before the lookup, so ids without a build are listed too.
      built_ids.push_back(app_id);
      auto it = builds.find(app_id);
      if (it == builds.end()) return error_reply(404, "no build of " + app_id);
      return json_reply(200, it->second);
    }
    if (endpoint == kInstalls) {
      reports.push_back(ex.body);
      return HttpReply::with_status(201);
    }
    if (endpoint == kUpdates) return json_reply(200, updates);
    if (endpoint == kApps) return json_reply(200, apps);
    if (endpoint == kRequestFailed) {
      failed.push_back(ex.body);
      return HttpReply::with_status(204);
    }
    // Only the heartbeat is left, since the other endpoints have returned above. A new endpoint
    // needs its own branch before this line or it would be recorded as a heartbeat.
    heartbeats.push_back(ex.body);
    return json_reply(200, heartbeat);
  }

  enum class HeartbeatForm { Full, Short };

  // The full form: the record's keys in record order ("closing" only when
  // true), problem an object or null. The short form: the same keys sorted
  // at every level, problem a text or null.
  static std::optional<HeartbeatForm> heartbeat_form(std::string_view body) {
    // Tells the forms apart by key order, which relies on Json keeping keys in the order they were
    // written.
    auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::vector<std::string> keys;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
    std::vector<std::string> full = {"version",  "os",       "appleSignedIn", "devices", "problem",
                                     "wifiName", "computer", "apple",         "job"};
    if (parsed->contains("closing")) {
      if (parsed->at("closing") != true) return std::nullopt;
      // Index 6 puts it between "wifiName" and "computer". Because it joins `full` here, the
      // sorted list made from `full` below expects it too.
      full.insert(full.begin() + 6, "closing");
    }
    const auto& problem = parsed->at("problem");
    if (keys == full) {
      if (problem.is_null()) return HeartbeatForm::Full;
      if (!problem.is_object()) return std::nullopt;
      std::vector<std::string> problem_keys;
      for (auto it = problem.begin(); it != problem.end(); ++it) problem_keys.push_back(it.key());
      // The device is optional, but it must come last when present.
      const std::vector<std::string> bare = {"code", "sentence"};
      const std::vector<std::string> with_device = {"code", "sentence", "device"};
      if (problem_keys != bare && problem_keys != with_device) return std::nullopt;
      return HeartbeatForm::Full;
    }
    // The same keys in byte order, starting "apple", "appleSignedIn" and ending "version",
    // "wifiName".
    std::vector<std::string> sorted = full;
    std::sort(sorted.begin(), sorted.end());
    if (keys != sorted || !(problem.is_null() || problem.is_string())) return std::nullopt;
    if (!sorted_everywhere(*parsed)) return std::nullopt;
    return HeartbeatForm::Short;
  }

  // Arrays keep their own order but their elements are searched for objects; plain values pass.
  // Keys must strictly ascend.
  static bool sorted_everywhere(const Json& j) {
    if (j.is_array()) {
      for (const auto& e : j)
        if (!sorted_everywhere(e)) return false;
      return true;
    }
    if (!j.is_object()) return true;
    std::string previous;
    // Needed because an empty first key is not greater than the empty starting value of `previous`
    // and would be refused.
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first && !(previous < it.key())) return false;
      previous = it.key();
      first = false;
      if (!sorted_everywhere(it.value())) return false;
    }
    return true;
  }

  // Checks only that the text is an object and survives parsing and rewriting byte for byte. For a
  // failed install request this is the whole body check; keys are not looked at.
  static bool is_compact_object(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return false;
    auto compact = json::dump_compact(*parsed);
    return compact && *compact == body;
  }

  // udid, appId, bundleId (texts), expiresAt (an RFC 3339 UTC text or null),
  // then buildId (a text) only when known; compact, in this order.
  static bool is_install_report(std::string_view body) {
    if (!is_compact_object(body)) return false;
    // The check above has parsed the same text, so the result is present.
    auto j = *json::parse_strict(body);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"udid", "appId", "bundleId", "expiresAt"};
    if (j.contains("buildId")) want.push_back("buildId");
    // Comparing the key lists settles presence and order together, so the lookups below cannot add
    // a missing key to `j`.
    if (keys != want) return false;
    for (const char* k : {"udid", "appId", "bundleId"})
      if (!j[k].is_string()) return false;
    if (j.contains("buildId") && !j["buildId"].is_string()) return false;
    const auto& expires = j["expiresAt"];
    return expires.is_null() || (expires.is_string() && expires.get<std::string>().ends_with("Z"));
  }
};

FakeTolvo::FakeTolvo() : FakeTolvo(Options{}) {}

FakeTolvo::FakeTolvo(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // Filled in before the server starts, so the pointer is never null when the server or ca() uses
  // it.
  if (!state_->options.ca) state_->options.ca = &TestCa::shared();
  // The handler captures the shared state and not `this`, so the state lives as long as the
  // handler does.
  auto state = state_;
  server_ = std::make_unique<FakeHttpServer>(
      [state](const HttpExchange& ex) { return state->handle(ex); },
      FakeHttpServer::Options{.tls = state_->options.ca});
}

FakeTolvo::~FakeTolvo() = default;

std::string FakeTolvo::base() const {
  return server_->url();
}

const TestCa& FakeTolvo::ca() const {
  // Read without the lock because the options do not change after construction.
  return *state_->options.ca;
}

// Makes a token valid at once, without the connect and claim steps.
void FakeTolvo::accept_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->tokens.push_back(std::move(token));
}

// False after confirm() alone; the token becomes valid when the program claims it.
bool FakeTolvo::token_accepted(std::string_view token) const {
  std::lock_guard lock(state_->mutex);
  return std::find(state_->tokens.begin(), state_->tokens.end(), token) != state_->tokens.end();
}

void FakeTolvo::queue_connect_reply(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->connect_replies.push_back(std::move(body));
}

// Empty until a connect reply has given a code, and kept after that code has been claimed.
std::optional<std::string> FakeTolvo::last_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_code;
}

std::optional<std::string> FakeTolvo::last_secret() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_secret;
}

// Returns the token that the claim will hand out, or an empty text when the code is unknown or
// already claimed.
std::string FakeTolvo::confirm(std::string_view code) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->secrets_by_code.find(std::string(code));
  if (it == state_->secrets_by_code.end()) return {};
  return state_->confirm_secret(it->second);
}

// The id is the decoded one: a request for "a%2Fb" finds the build stored under "a/b".
void FakeTolvo::set_build(std::string app_id, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->builds[std::move(app_id)] = std::move(body);
}

// `path` must equal the whole request target, leading slash included.
void FakeTolvo::serve_file(std::string path, std::filesystem::path file) {
  std::lock_guard lock(state_->mutex);
  state_->files[std::move(path)] = std::move(file);
}

void FakeTolvo::set_page(std::string path, std::string html) {
  std::lock_guard lock(state_->mutex);
  state_->pages[std::move(path)] = std::move(html);
}

void FakeTolvo::set_updates(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->updates = std::move(body);
}

void FakeTolvo::set_apps(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->apps = std::move(body);
}

void FakeTolvo::refuse_full_heartbeats(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->full_heartbeats_refused = on;
}

void FakeTolvo::set_heartbeat_reply(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->heartbeat = std::move(body);
}

// Replaces the endpoint's earlier fault together with its remaining count. With `times` 0 it stays
// until clear_fault().
void FakeTolvo::fault(std::string_view endpoint, HttpReply reply, int times) {
  std::lock_guard lock(state_->mutex);
  state_->faults[std::string(endpoint)] = {std::move(reply), times};
}

void FakeTolvo::clear_fault(std::string_view endpoint) {
  std::lock_guard lock(state_->mutex);
  state_->faults.erase(std::string(endpoint));
}

// Comes from the server's own record, so the state's lock is not taken.
std::vector<HttpExchange> FakeTolvo::exchanges() const {
  return server_->exchanges();
}

int FakeTolvo::count(std::string_view endpoint) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->counts.find(endpoint);
  return it == state_->counts.end() ? 0 : it->second;
}

// The lists are returned as copies made under the lock, since the handler may append to them while
// the test reads.
std::vector<std::string> FakeTolvo::install_reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->reports;
}

std::vector<std::string> FakeTolvo::failed_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

// Includes the full heartbeats turned away by refuse_full_heartbeats(), but not those answered by
// a fault.
std::vector<std::string> FakeTolvo::heartbeats() const {
  std::lock_guard lock(state_->mutex);
  return state_->heartbeats;
}

std::vector<std::string> FakeTolvo::built_app_ids() const {
  std::lock_guard lock(state_->mutex);
  return state_->built_ids;
}

std::vector<std::string> FakeTolvo::downloads() const {
  std::lock_guard lock(state_->mutex);
  return state_->downloads;
}

std::vector<std::string> FakeTolvo::page_log() const {
  std::lock_guard lock(state_->mutex);
  return state_->page_log;
}

// Empty when no request broke the rules. Scripted faults and missing builds leave no entry.
std::vector<std::string> FakeTolvo::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

}  // namespace zovazizor::fakes
