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
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/anisette_source.hpp"
#include "signin/app_token.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/apple_login.hpp"
#include "signin/credential_storage.hpp"
#include "signin/grandslam.hpp"
#include "signin/password_login.hpp"
#include "signin/remote_v3.hpp"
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
};

// The stored identity, for telling whether this run provisioned a new one.
std::optional<std::vector<std::uint8_t>> stored_identity(CredentialStorage& storage) {
  auto r = storage.retrieve_data(kAnisetteStateKey);
  if (!r || !*r) return std::nullopt;
  return **r;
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

  const auto before = stored_identity(*storage);
  AnisetteSource source{share_anisette_provider(*provider), nullptr, nullptr};
  auto data = co_await get_anisette_data(source, grandslam);
  if (!data) co_return fail(std::move(data).error());
  probe::print_json(
      {{"provisioned", stored_identity(*storage) != before}, {"deviceId", (*data)->device_id}});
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

constexpr std::string_view kUsage =
    "usage: signin-probe anisette --auth-url URL --anisette-url URL [--ca PEM] [--keyring]\n"
    "       signin-probe login EMAIL --auth-url URL --anisette-url URL [--ca PEM] [--keyring] "
    "[--code CODE] < password and answers\n";

constexpr probe::Option kOptions[] = {
    probe::kAuthUrl, probe::kAnisetteUrl, probe::kCa, probe::kKeyring, {"--code", "CODE"}};

Result<nlohmann::json> run(const probe::Args& args) {
  const auto& words = args.positional();
  const bool login_command = words[0] == "login" && words.size() == 2;
  if (!login_command && !(words[0] == "anisette" && words.size() == 1))
    return probe::bad_usage("unknown command or wrong arguments");
  const probe::Common common = probe::common(args);
  if (!common.auth_url || !common.anisette_url)
    return probe::bad_usage("--auth-url and --anisette-url are needed");
  Options options{.command = words[0],
                  .email = login_command ? words[1] : std::string(),
                  .auth_url = *common.auth_url,
                  .anisette_url = *common.anisette_url,
                  .keyring = common.keyring};
  if (args.has("--code") && !login_command) return probe::bad_usage("--code is only for login");
  options.code = args.get("--code");
  if (common.ca) options.ca_pem = ZV_TRY_CTX(read_file(*common.ca), "cannot read " + *common.ca);
  while (options.anisette_url.ends_with('/')) options.anisette_url.pop_back();
  if (login_command) {
    std::string password;
    std::getline(std::cin, password);
    ZV_TRY(probe::run_async(login(std::move(options), std::move(password))));
  } else {
    ZV_TRY(probe::run_async(anisette(std::move(options))));
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The whole chain: the sign-in layer's causes are what a reader needs here.
  return probe::main(argc, argv, kUsage, kOptions, 1, 2, run,
                     [](const ErrorChain& e) { return e.full_text(); });
}
