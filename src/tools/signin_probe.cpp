// signin-probe: a command-line driver over the Apple sign-in layer, for tests
// and manual checks. Prints one JSON value per line on standard output and
// exits 0; on failure prints the error's display text on standard error and
// exits 1 (2 for a malformed command line).
//
//   signin-probe anisette --auth-url URL --anisette-url URL [--ca PEM] [--keyring]
//       anisette data through the data source, provisioning the anisette
//       identity when the server needs it. Lines: the server's client info;
//       whether a provisioning session ran and the device id; the header
//       names with the length of their values (never the values). The
//       identity is kept in memory unless --keyring names the real
//       credential store.
//
//   signin-probe login EMAIL --auth-url URL --anisette-url URL [--ca PEM] [--keyring]
//                      [--code CODE]
//       the whole login; the password is the first line of standard input
//       (arguments show in the process list). Each two-factor prompt prints
//       {"prompt": {"phoneNumbers", "note", "methodFailed", "sentBySms"}} and
//       takes its answer from the next line of standard input ("123456",
//       "sms ID", "devices", "cancel"; the end of the input cancels), or the
//       first one from --code. Logged in, it fetches the "xcode.auth" token
//       and prints {"appToken": {"app", "duration", "expiry"}} (never the
//       token itself).
//
//   signin-probe sign-in EMAIL --auth-url URL --anisette-url URL [--anisette-url URL ...]
//                        [--developer-url URL] [--ca PEM] [--code CODE] [--keyring]
//       a sign-in as the program makes it, through its state in a temporary
//       data folder: the given anisette servers, in order, are the whole list
//       to try. The password is the first line of standard input. The folder
//       remembers the e-mail and the password, then a forced sign-in runs;
//       with --developer-url it runs as the window's sign-in instead, without
//       remembering. Every change of the sign-in status prints
//       {"signIn": ...} as the window's snapshot shows it; a code prompt is
//       answered from --code, then from the next line of standard input (as
//       for login). Signed in, it prints {"account": {"email", "adsid",
//       "anisetteServer"}}, with --developer-url also "team", "names" (the
//       team's membership names, lower-cased) and "tier" ("Free", "Paid" or
//       null).
//
//   signin-probe certificates EMAIL --auth-url URL --anisette-url URL [...]
//                             --developer-url URL [--ca PEM] [--code CODE] [--keyring]
//                             list | revoke SERIAL
//       signs in as above (quietly) and lists the Apple ID's development
//       certificates, one JSON line each as the window gets them, or revokes
//       the one with that serial number and prints {"revoked": SERIAL}.
//
// With --keyring the real credential store holds the anisette identities and,
// for the run only, the password (any entry it replaced is put back).
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "app/certificate_commands.hpp"
#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "developer/requests.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/account_tier.hpp"
#include "signin/anisette_source.hpp"
#include "signin/app_token.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/apple_id_entry.hpp"
#include "signin/apple_login.hpp"
#include "signin/apple_session.hpp"
#include "signin/code_prompt.hpp"
#include "signin/credential_storage.hpp"
#include "signin/grandslam.hpp"
#include "signin/password_login.hpp"
#include "signin/remote_v3.hpp"
#include "signin/sign_in_commands.hpp"
#include "signing/team_choice.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"
#include "tools/data_folder.hpp"
#include "tools/probe.hpp"

namespace {

namespace asio = boost::asio;
using namespace zovazizor;
using namespace zovazizor::signin;

struct Options {
  std::string command;
  std::string email;
  std::string auth_url;
  std::string anisette_url;
  std::string ca_pem;
  std::optional<std::string> code;
  bool keyring = false;
  // sign-in and certificates
  std::vector<std::string> anisette_urls;
  std::optional<std::string> developer_url;
  std::vector<std::string> rest;  // "list" or "revoke SERIAL"
};

// The stored identity, for telling whether this run provisioned a new one.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> stored_identity(
    CredentialStorage& storage) {
  auto r = co_await storage.retrieve_data(std::string(kAnisetteStateKey));
  if (!r || !*r) co_return std::nullopt;
  co_return std::move(**r);
}

asio::awaitable<Status> anisette(Options options) {
  auto executor = co_await asio::this_coro::executor;
  platform::SecretStorePtr store;
  if (options.keyring)
    store = std::make_shared<platform::LibsecretStore>();
  else
    store = std::make_shared<platform::MemorySecretStore>();
  auto storage =
      std::make_shared<KeyringStorage>(anisette_service_name(options.anisette_url), store);
  auto provider = RemoteV3AnisetteProvider::create(executor, storage, options.anisette_url,
                                                   {.extra_ca_pem = options.ca_pem});
  if (!provider) co_return fail(std::move(provider).error());

  auto info = co_await (*provider)->client_info();
  if (!info) co_return fail(std::move(info).error().context("Failed to get anisette client info"));
  probe::print_json({{"clientInfo", info->client_info}, {"userAgent", info->user_agent}});

  AppleEndpoints endpoints{.auth_base = options.auth_url, .extra_ca_pem = options.ca_pem};
  auto client = build_http_client(executor, endpoints);
  if (!client) co_return fail(std::move(client).error());
  auto bag = co_await fetch_url_bag(*client, *info, endpoints);
  if (!bag) co_return fail(std::move(bag).error());
  GrandSlam grandslam(std::move(*client), *info, std::move(*bag));

  const auto before = co_await stored_identity(*storage);
  AnisetteSource source{share_anisette_provider(*provider), nullptr, nullptr};
  auto data = co_await get_anisette_data(source, grandslam);
  if (!data) co_return fail(std::move(data).error());
  const auto after = co_await stored_identity(*storage);
  probe::print_json({{"provisioned", after != before}, {"deviceId", (*data)->device_id}});
  auto headers = anisette_header_map(**data);
  if (!headers) co_return fail(std::move(headers).error());
  nlohmann::json lengths = nlohmann::json::object();
  for (const auto& [name, value] : *headers) lengths[name] = value.size();
  lengths["X-Apple-I-MD-RINFO"] = (*data)->routing_info.size();
  probe::print_json({{"headers", lengths}});
  co_return Status{};
}

// Answers two-factor prompts: --code first, then lines of standard input.
struct Prompter {
  std::optional<std::string> code;
  asio::thread_pool reader{1};
};

SignInAnswer parse_answer(const std::string& line) {
  if (line == "devices") return SendToDevices{};
  if (line.starts_with("sms ")) {
    try {
      return SendBySms{static_cast<std::uint32_t>(std::stoul(line.substr(4)))};
    } catch (...) {
      return CancelSignIn{};
    }
  }
  if (line.empty() || line == "cancel") return CancelSignIn{};
  return CodeAnswer{line};
}

// The next answer to a code prompt: --code first, then a line of standard input.
asio::awaitable<SignInAnswer> next_answer(Prompter* p) {
  if (p->code) {
    std::string code = std::move(*p->code);
    p->code.reset();
    co_return SignInAnswer{CodeAnswer{std::move(code)}};
  }
  // Standard input blocks: read it off the event loop.
  auto read_line = [] {
    std::string line;
    if (!std::getline(std::cin, line)) return std::string();
    return line;
  };
  std::string line = co_await run_blocking(p->reader, std::move(read_line));
  co_return parse_answer(line);
}

asio::awaitable<SignInAnswer> ask(Prompter* p, TwoFactorPrompt prompt) {
  nlohmann::json numbers = nlohmann::json::array();
  for (const auto& n : prompt.phone_numbers)
    numbers.push_back({{"id", n.id}, {"numberWithDialCode", n.number_with_dial_code}});
  probe::print_json(
      {{"prompt",
        {{"phoneNumbers", numbers},
         {"note", prompt.note ? nlohmann::json(*prompt.note) : nlohmann::json(nullptr)},
         {"methodFailed", prompt.method_failed},
         {"sentBySms", prompt.sent_by_sms}}}});
  co_return co_await next_answer(p);
}

asio::awaitable<Status> login(Options options, std::string password) {
  auto executor = co_await asio::this_coro::executor;
  platform::SecretStorePtr store;
  if (options.keyring)
    store = std::make_shared<platform::LibsecretStore>();
  else
    store = std::make_shared<platform::MemorySecretStore>();
  auto storage =
      std::make_shared<KeyringStorage>(anisette_service_name(options.anisette_url), store);
  auto provider = RemoteV3AnisetteProvider::create(executor, storage, options.anisette_url,
                                                   {.extra_ca_pem = options.ca_pem});
  if (!provider) co_return fail(std::move(provider).error());
  auto info = co_await (*provider)->client_info();
  if (!info) co_return fail(std::move(info).error().context("Failed to get anisette client info"));
  AppleEndpoints endpoints{.auth_base = options.auth_url, .extra_ca_pem = options.ca_pem};
  auto client = build_http_client(executor, endpoints);
  if (!client) co_return fail(std::move(client).error());
  auto bag = co_await fetch_url_bag(*client, *info, endpoints);
  if (!bag) co_return fail(std::move(bag).error());
  AppleAccount account;
  account.email = options.email;
  account.anisette = AnisetteSource{share_anisette_provider(*provider), nullptr, nullptr};
  account.grandslam = std::make_shared<GrandSlam>(std::move(*client), *info, std::move(*bag));
  account.endpoints = endpoints;
  Prompter prompter{std::move(options.code)};
  TwoFactorCallback callback = [p = &prompter](TwoFactorPrompt prompt) {
    return ask(p, std::move(prompt));
  };
  auto done = co_await login_apple_account(account, std::move(password), std::move(callback));
  if (!done) co_return fail(std::move(done).error());
  auto token = co_await get_app_token(account, "xcode.auth");
  if (!token) co_return fail(std::move(token).error());
  probe::print_json({{"appToken",
                      {{"app", full_app_name("xcode.auth")},
                       {"duration", token->duration},
                       {"expiry", token->expiry}}}});
  co_return Status{};
}

// Follows the sign-in status from `last` on: prints each change (when
// `print`), answers each code prompt, and ends once `done` is set and the
// status it saw last is the current one.
asio::awaitable<void> watch_status(state::AppState& state, state::SignInStatus last, bool print,
                                   Prompter* prompter, const std::atomic<bool>& done) {
  // Each round follows at least one raise of the change signal; a sign-in
  // changes its status a handful of times, so this bound is never reached.
  for (int round = 0; round < 10000; ++round) {
    state::SignInStatus now = state::sign_in_status(state);
    if (now != last) {
      if (print)
        probe::print_json(nlohmann::ordered_json::parse(
            json::dump_text(nlohmann::json{{"signIn", state::serialize_sign_in_status(now)}})));
      last = now;
      if (now.state == state::sign_in_word::kNeedsCode) {
        SignInAnswer answer = co_await next_answer(prompter);
        // A refusal means the prompt has ended already; its status shows why.
        (void)answer_sign_in(state, std::move(answer));
      }
      continue;
    }
    if (done) co_return;
    co_await state.changed.wait();
  }
}

// The Apple ID password entry as it was before the run, put back at the end
// (through the keyring's lane; the end of the probe waits for it at most
// 30 s).
struct PasswordEntry {
  PasswordEntry(platform::KeyringLanePtr k, KeychainEntry e, std::optional<std::string> b)
      : keyring(std::move(k)), entry(std::move(e)), before(std::move(b)) {}
  PasswordEntry(const PasswordEntry&) = delete;
  PasswordEntry& operator=(const PasswordEntry&) = delete;
  platform::KeyringLanePtr keyring;
  KeychainEntry entry;
  std::optional<std::string> before;
  ~PasswordEntry() {
    auto put_back = std::make_shared<std::promise<void>>();
    auto done = [put_back](Status) { put_back->set_value(); };
    if (before)
      keyring->set_text(entry.service, entry.user, *before, std::move(done));
    else
      keyring->remove(entry.service, entry.user, std::move(done));
    (void)put_back->get_future().wait_for(std::chrono::seconds(30));
  }
};

// The chosen team's id, its membership names and the tier the team list states.
asio::awaitable<Result<nlohmann::ordered_json>> team_details(signin::AppleSession& session) {
  auto team = co_await signing::get_team(session.signer);
  if (!team) co_return fail(std::move(team).error());
  auto& developer_session = session.signer.session;
  std::string url = developer::developer_services_url(developer_session, "listTeams",
                                                      developer::ServicePlatform::Any);
  auto teams = co_await developer::send_request(developer_session, std::move(url));
  if (!teams) co_return fail(std::move(teams).error());
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  if (const auto* list = teams->get_array("teams")) {
    for (const auto& entry : *list) {
      const auto* dict = entry.dict();
      const std::string* id = dict ? dict->get_string("teamId") : nullptr;
      if (!id || *id != team->team_id) continue;
      if (const auto* memberships = dict->get_array("memberships"))
        for (auto& name : collect_names(*memberships)) names.push_back(std::move(name));
      break;
    }
  }
  const auto tier = account_tier_from_teams(*teams, team->team_id);
  co_return nlohmann::ordered_json{
      {"team", team->team_id},
      {"names", std::move(names)},
      {"tier", tier ? nlohmann::ordered_json(std::string(to_string(*tier))) : nullptr}};
}

// A state over a fresh data folder that remembers the e-mail and password,
// pointed at the given services.
struct ProbeState {
  // Declared first, so it goes last: after the password entry's put-back,
  // whose removal the lane's file thread records in it.
  std::shared_ptr<tools::DataFolder> folder;
  std::shared_ptr<PasswordEntry> password_entry;
  std::shared_ptr<state::AppState> state;
};

asio::awaitable<Result<ProbeState>> make_state(const Options& options,
                                               const std::string& password) {
  auto executor = co_await asio::this_coro::executor;
  auto folder = tools::DataFolder::open(std::nullopt, "signin-probe");
  if (!folder) co_return fail(std::move(folder).error());
  platform::SecretStorePtr store;
  if (options.keyring)
    store = std::make_shared<platform::LibsecretStore>();
  else
    store = std::make_shared<platform::MemorySecretStore>();
  ProbeState out{std::make_shared<tools::DataFolder>(std::move(*folder)), nullptr, nullptr};
  const auto keyring = platform::keyring_lane_for(store);
  const KeychainEntry entry = apple_id_keychain_entry(options.email);
  auto before = co_await keyring->get_text(entry.service, entry.user);
  out.password_entry =
      std::make_shared<PasswordEntry>(keyring, entry, before ? *before : std::nullopt);
  auto saved = co_await keyring->set_text(entry.service, entry.user, password);
  if (!saved) co_return fail(std::move(saved).error());
  auto settings = state::update_settings(
      out.folder->path(), [&](state::Settings& s) { s.rememberedEmail = entry.user; });
  if (!settings) co_return fail(std::move(settings).error());
  out.state = state::load_state(out.folder->path(), executor, store);
  set_apple_endpoints(*out.state,
                      AppleEndpoints{.auth_base = options.auth_url,
                                     .extra_ca_pem = options.ca_pem,
                                     .developer_services_base = options.developer_url.value_or(""),
                                     .anisette_servers = options.anisette_urls});
  co_return out;
}

// Runs `work` while following the sign-in status.
template <class T>
asio::awaitable<T> with_status_watch(state::AppState& state, bool print, Prompter& prompter,
                                     asio::awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  std::atomic<bool> done{false};
  auto finish = [](state::AppState& st, std::atomic<bool>& flag,
                   asio::awaitable<T> inner) -> asio::awaitable<T> {
    T result = co_await std::move(inner);
    flag = true;
    st.changed.raise();
    co_return result;
  };
  state::SignInStatus first = state::sign_in_status(state);
  asio::awaitable<T> finished = finish(state, done, std::move(work));
  asio::awaitable<void> watched = watch_status(state, std::move(first), print, &prompter, done);
  T result = co_await (std::move(finished) && std::move(watched));
  co_return result;
}

asio::awaitable<Status> sign_in_command(Options options, std::string password) {
  auto made = co_await make_state(options, password);
  if (!made) co_return fail(std::move(made).error());
  state::AppState& state = *made->state;
  Prompter prompter{std::move(options.code)};
  const bool window = options.developer_url.has_value();
  auto sign_in_work = [](state::AppState& st, bool as_window, std::string email,
                         std::string pw) -> asio::awaitable<std::optional<std::string>> {
    if (as_window) {
      std::optional<std::string> refused =
          co_await signin::sign_in(st, std::move(email), std::move(pw), false);
      co_return refused;
    }
    auto lock = co_await ensure_apple_session(st, true);
    if (!lock) co_return std::move(lock).error();
    co_return std::nullopt;
  };
  auto work = sign_in_work(state, window, options.email, std::move(password));
  auto refused = co_await with_status_watch(state, true, prompter, std::move(work));
  if (refused) co_return fail_msg(std::move(*refused));

  auto lock = co_await ensure_apple_session(state, false);
  if (!lock) co_return fail_msg(std::move(lock).error());
  signin::AppleSession& session = *lock->session();
  nlohmann::ordered_json account{
      {"email", session.email},
      {"adsid", session.signer.session.adsid},
      {"anisetteServer",
       zovazizor::json::or_null(state::load_settings(state.data_dir).anisetteLastGood)}};
  if (window) {
    auto details = co_await team_details(session);
    if (!details) co_return fail(std::move(details).error());
    for (auto& [key, value] : details->items()) account[key] = std::move(value);
  }
  probe::print_json({{"account", std::move(account)}});
  co_return Status{};
}

asio::awaitable<Status> certificates_command(Options options, std::string password) {
  auto made = co_await make_state(options, password);
  if (!made) co_return fail(std::move(made).error());
  state::AppState& state = *made->state;
  Prompter prompter{std::move(options.code)};
  if (options.rest[0] == "list") {
    auto work = app::list_certificates(state);
    auto list = co_await with_status_watch(state, false, prompter, std::move(work));
    if (!list) co_return fail_msg(std::move(list).error());
    for (const auto& entry : *list) probe::print_json(entry);
    co_return Status{};
  }
  const std::string serial = options.rest[1];
  auto work = app::revoke_certificate(state, serial);
  auto revoked = co_await with_status_watch(state, false, prompter, std::move(work));
  if (!revoked) co_return fail_msg(std::move(revoked).error());
  probe::print_json({{"revoked", serial}});
  co_return Status{};
}

constexpr std::string_view kUsage =
    "usage: signin-probe anisette --auth-url URL --anisette-url URL [--ca PEM] [--keyring]\n"
    "       signin-probe login EMAIL --auth-url URL --anisette-url URL [--ca PEM] [--keyring] "
    "[--code CODE] < password and answers\n"
    "       signin-probe sign-in EMAIL --auth-url URL --anisette-url URL [--anisette-url URL]... "
    "[--developer-url URL] [--ca PEM] [--keyring] [--code CODE] < password and answers\n"
    "       signin-probe certificates EMAIL --auth-url URL --anisette-url URL "
    "[--anisette-url URL]... --developer-url URL [--ca PEM] [--keyring] [--code CODE] "
    "(list | revoke SERIAL) < password and answers\n";

// --anisette-url may be given once per server for sign-in and certificates.
constexpr probe::Option kOptions[] = {
    probe::kAuthUrl,      {probe::kAnisetteUrl.name, probe::kAnisetteUrl.value, true},
    probe::kDeveloperUrl, probe::kCa,
    probe::kKeyring,      {"--code", "CODE"}};

Result<nlohmann::json> run(const probe::Args& args) {
  const auto& words = args.positional();
  const std::string& command = words[0];
  const bool login_command = command == "login" && words.size() == 2;
  const bool sign_in = command == "sign-in" && words.size() == 2;
  const bool certificates =
      command == "certificates" &&
      ((words.size() == 3 && words[2] == "list") || (words.size() == 4 && words[2] == "revoke"));
  if (!login_command && !sign_in && !certificates && !(command == "anisette" && words.size() == 1))
    return probe::bad_usage("unknown command or wrong arguments");
  const probe::Common common = probe::common(args);
  const auto anisette_urls = args.all(probe::kAnisetteUrl.name);
  if (!common.auth_url || anisette_urls.empty())
    return probe::bad_usage("--auth-url and --anisette-url are needed");
  if (anisette_urls.size() > 1 && !sign_in && !certificates)
    return probe::bad_usage("--anisette-url is given once for " + command);
  if (common.developer_url && !sign_in && !certificates)
    return probe::bad_usage("--developer-url is only for sign-in and certificates");
  if (certificates && !common.developer_url)
    return probe::bad_usage("certificates needs --developer-url");
  if (args.has("--code") && command == "anisette")
    return probe::bad_usage("--code is not for anisette");
  Options options{.command = command,
                  .email = words.size() > 1 ? words[1] : std::string(),
                  .auth_url = *common.auth_url,
                  .anisette_url = anisette_urls.front(),
                  .keyring = common.keyring,
                  .anisette_urls = anisette_urls,
                  .developer_url = common.developer_url,
                  .rest = {words.begin() + std::min<std::size_t>(words.size(), 2), words.end()}};
  options.code = args.get("--code");
  if (common.ca) options.ca_pem = ZV_TRY_CTX(read_file(*common.ca), "cannot read " + *common.ca);
  while (options.anisette_url.ends_with('/')) options.anisette_url.pop_back();
  if (command == "anisette") {
    ZV_TRY(probe::run_async(anisette(std::move(options))));
    return nullptr;
  }
  // The password never goes in an argument: the process list shows those.
  std::string password;
  std::getline(std::cin, password);
  if (login_command)
    ZV_TRY(probe::run_async(login(std::move(options), std::move(password))));
  else if (sign_in)
    ZV_TRY(probe::run_async(sign_in_command(std::move(options), std::move(password))));
  else
    ZV_TRY(probe::run_async(certificates_command(std::move(options), std::move(password))));
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The whole chain: the sign-in layer's causes are what a reader needs here.
  // The whole chain: the sign-in layer's causes are what a reader needs here;
  // a sentence for the person stands alone.
  return probe::main(argc, argv, kUsage, kOptions, 1, 4, run, [](const ErrorChain& e) {
    const bool sentence = e.root().is_context() && e.root().causes().empty();
    return sentence ? e.text() : e.full_text();
  });
}
