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
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "platform/libsecret_store.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/anisette_source.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/credential_storage.hpp"
#include "signin/grandslam.hpp"
#include "signin/remote_v3.hpp"

namespace {

namespace asio = boost::asio;
using namespace zovazizor;
using namespace zovazizor::signin;

struct Options {
  std::string auth_url;
  std::string anisette_url;
  std::string ca_pem;
  bool keyring = false;
};

void print(const nlohmann::json& line) {
  std::cout << line.dump() << std::endl;
}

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
  print({{"clientInfo", info->client_info}, {"userAgent", info->user_agent}});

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
  print({{"provisioned", stored_identity(*storage) != before}, {"deviceId", (*data)->device_id}});
  auto headers = anisette_header_map(**data);
  if (!headers) co_return fail(std::move(headers).error());
  nlohmann::json lengths = nlohmann::json::object();
  for (const auto& [name, value] : *headers) lengths[name] = value.size();
  lengths["X-Apple-I-MD-RINFO"] = (*data)->routing_info.size();
  print({{"headers", lengths}});
  co_return Status{};
}

int usage() {
  std::cerr << "usage: signin-probe anisette --auth-url URL --anisette-url URL [--ca PEM] "
               "[--keyring]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "anisette") return usage();
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string ca_path;
    if (a == "--auth-url") {
      if (!value(options.auth_url)) return usage();
    } else if (a == "--anisette-url") {
      if (!value(options.anisette_url)) return usage();
    } else if (a == "--ca") {
      if (!value(ca_path)) return usage();
      std::ifstream in(ca_path);
      std::stringstream text;
      text << in.rdbuf();
      if (!in) {
        std::cerr << "cannot read " << ca_path << "\n";
        return 1;
      }
      options.ca_pem = text.str();
    } else if (a == "--keyring") {
      options.keyring = true;
    } else {
      return usage();
    }
  }
  if (options.auth_url.empty() || options.anisette_url.empty()) return usage();
  while (options.anisette_url.ends_with('/')) options.anisette_url.pop_back();

  asio::io_context io;
  auto done = asio::co_spawn(io, anisette(std::move(options)), asio::use_future);
  io.run();
  auto result = done.get();
  if (!result) {
    std::cerr << result.error().full_text() << std::endl;
    return 1;
  }
  return 0;
}
