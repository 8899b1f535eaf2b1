// lan-probe: the LAN interface from both ends.
//
//   lan-probe serve --udid U --secret-file F [--listen ADDR:PORT] [--signed-in EMAIL]
//       the real server on a temporary data folder and an in-memory credential
//       store, unannounced, with a stand-in install task; prints {"port":N} and
//       serves until standard input closes.
//   lan-probe hello|update|status [ID] --base URL --udid U --secret-file F [--ca PEM]
//       [--bundle-id B --ipa-url U --app-id A --app-name N]
//       [--time-offset S] [--nonce N] [--repeat N] [--bad-signature]
//       sends signed requests as the phone-side app would; prints one
//       {"status","body"} line per answer; exit 0 when all were 2xx.
//
// The secret is read from a file only and never printed.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "network/lan.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/sign_in_status.hpp"
#include "state/wireless.hpp"
#include "tools/data_folder.hpp"
#include "tools/probe.hpp"

namespace zv = zovazizor;
using nlohmann::json;

namespace {

// Goes to standard error with exit code 2 wherever serve, client or main turns down its arguments.
constexpr const char* kUsage =
    "usage: lan-probe serve --udid U --secret-file F [--listen ADDR:PORT] [--signed-in EMAIL]\n"
    "       lan-probe hello|update|status [ID] --base URL --udid U --secret-file F [--ca PEM]\n"
    "         [--bundle-id B] [--ipa-url U] [--app-id A] [--app-name N]\n"
    "         [--time-offset S] [--nonce N] [--repeat N] [--bad-signature]\n";

// One table serves every command, because parsing happens before the command word is looked at. An
// entry with a second string takes a value, and one without, such as --bad-signature, is a plain
// flag.
constexpr zv::probe::Option kOptions[] = {
    {"--udid", "U"},   {"--secret-file", "F"}, {"--listen", "ADDR:PORT"}, {"--signed-in", "EMAIL"},
    zv::probe::kBase,  zv::probe::kCa,         {"--bundle-id", "B"},      {"--ipa-url", "U"},
    {"--app-id", "A"}, {"--app-name", "N"},    {"--time-offset", "S"},    {"--nonce", "N"},
    {"--repeat", "N"}, {"--bad-signature"},
};
using Args = zv::probe::Args;

// Returns the code it is given so that a caller can report and leave in one statement. By
// convention here 1 means the run failed and 2 means the arguments were wrong.
int fail(const std::string& text, int code = 1) {
  std::cerr << text << "\n";
  return code;
}

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string. Trailing
// line ends and spaces are cut because the secret is used as key text: "abc\r\n" must sign the
// same as "abc". Leading blanks and tabs stay.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Fills the state first, then starts the server, reports its port and blocks on standard input.
// Returns 0 once input has closed, 1 when the setup or the server fails and 2 for bad arguments.
int serve(const Args& a) {
  const auto udid = a.get("--udid");
  const auto secret_file = a.get("--secret-file");
  if (!udid || !secret_file) return fail(kUsage, 2);
  const auto secret = read_file(*secret_file);
  if (!secret) return fail("could not read the secret file");
  // Port 0 asks the system for a free port, which is why the real one is later read back from the
  // state.
  std::string listen = a.get("--listen").value_or("127.0.0.1:0");
  // The last colon is the separator, so "[::1]:8080" splits into "[::1]" and "8080".
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail(kUsage, 2);
  zv::network::LanOptions options;
  options.listen_address = listen.substr(0, colon);
  // Takes the brackets off an IPv6 address: "[::1]" has five characters, and the three from index
  // 1 are "::1".
  if (options.listen_address.size() > 2 && options.listen_address.front() == '[')
    options.listen_address = options.listen_address.substr(1, options.listen_address.size() - 2);
  try {
    options.port = static_cast<std::uint16_t>(std::stoul(listen.substr(colon + 1)));
  } catch (...) {
    return fail(kUsage, 2);
  }
  options.announce = false;

  // Declared outside the block below so that the folder outlives the runtime and its threads.
  auto folder = zv::tools::DataFolder::open(std::nullopt, "lan-probe");
  if (!folder) return fail(folder.error().one_line());
  const auto dir = folder->path();
  int code = 0;
  {
    zv::Runtime runtime(2, 2);
    // A plain pointer into the runtime, valid only inside this block.
    options.blocking = &runtime.blocking_pool();
    auto secrets = std::make_shared<zv::platform::MemorySecretStore>();
    auto state = zv::state::load_state(dir, runtime.executor(), secrets);
    auto given = boost::asio::co_spawn(
        runtime.executor(),
        zv::state::ensure_launcher_secret(*state, *udid, "", [key = *secret] { return key; }),
        boost::asio::use_future);
    // Blocks until the secret step has finished, so that it cannot overlap with the server's
    // start.
    given.wait();
    if (auto email = a.get("--signed-in")) {
      zv::state::set_sign_in_status(
          *state,
          zv::state::new_sign_in_status(zv::state::sign_in_word::kSignedIn, *email, std::nullopt));
    }
    // The stand-in install: the job waits where a real one would download.
    state->hooks.with([](zv::state::StateHooks& h) {
      // Completes at once, so this hook neither downloads nor installs anything. It is set before
      // the server starts, so no request can arrive ahead of it.
      h.run_install_job = [](std::string, std::shared_ptr<zv::state::AppState>,
                             zv::install::InstallRequest) -> zv::asio::awaitable<void> {
        // This statement is what makes the lambda a coroutine; an empty body would return no
        // awaitable.
        co_return;
      };
    });
    zv::network::start_lan_server(state, options);
    // Polls for a port or a problem, at most 1000 times 10 ms, so about ten seconds.
    for (int i = 0; i < 1000 && !state->lan.port.get() && !state->lan.problem.get(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto port = state->lan.port.get()) {
      // The flush in endl matters: a parent reading through a pipe needs the port before this
      // process blocks on input.
      std::cout << json{{"port", *port}}.dump() << std::endl;
      std::string line;
      // Lines are read and dropped; only the end of input stops the server.
      while (std::getline(std::cin, line)) {
      }
    } else {
      // The fallback text covers the wait running out with neither a port nor a problem set.
      code = fail(state->lan.problem.get().value_or("the server did not start"));
    }
    // Both outcomes come through here, so the threads are joined before the state and the folder
    // are released.
    runtime.stop();
    runtime.join();
  }
  return code;
}

// Builds and signs one request, then sends it as often as asked, one after another. An answer
// outside 2xx makes the exit code 1 but does not stop the repeats; a failed send does.
int client(const std::string& command, const Args& a) {
  const auto base = a.get("--base");
  const auto udid = a.get("--udid");
  const auto secret_file = a.get("--secret-file");
  if (!base || !udid || !secret_file) return fail(kUsage, 2);
  const auto secret = read_file(*secret_file);
  if (!secret) return fail("could not read the secret file");
  std::string method = "GET", target, body;
  if (command == "hello") {
    target = "/hello";
  } else if (command == "status") {
    // The command word counts as a positional, so "status ID" makes two.
    if (a.positional().size() != 2) return fail(kUsage, 2);
    target = "/update/" + a.positional()[1];
  } else {
    method = "POST";
    target = "/update";
    json b = json::object();
    if (auto v = a.get("--app-id")) b["appId"] = *v;
    // bundleId and ipaUrl are sent even when not given, as empty strings, while appId and appName
    // are left out.
    b["bundleId"] = a.get("--bundle-id").value_or("");
    b["ipaUrl"] = a.get("--ipa-url").value_or("");
    if (auto v = a.get("--app-name")) b["appName"] = *v;
    body = zv::json::dump_text(b);
  }
  std::int64_t offset = 0;
  int repeat = 1;
  try {
    if (auto v = a.get("--time-offset")) offset = std::stoll(*v);
    if (auto v = a.get("--repeat")) repeat = std::stoi(*v);
  } catch (...) {
    return fail(kUsage, 2);
  }
  if (repeat < 1 || repeat > 100) return fail(kUsage, 2);

  std::string ca;
  if (auto path = a.get("--ca")) {
    auto pem = read_file(*path);
    if (!pem) return fail("could not read the CA file");
    ca = *pem;
  }
  zv::Runtime runtime(1, 1);
  zv::http::ClientOptions client_options;
  client_options.extra_ca_pem = ca;
  client_options.request_timeout = std::chrono::seconds(30);
  auto created = zv::http::Client::create(runtime.executor(), client_options);
  if (!created) return fail(created.error().one_line());
  // Goes before the runtime does.
  std::optional<zv::http::Client> http(std::move(*created));

  // Every repeat sends the same signed request (a replay) when a nonce is
  // fixed or repeats are asked for.
  const std::string nonce = a.get("--nonce").value_or(zv::network::to_hex(zv::random_bytes(16)));
  // The offset is added before signing, so a shifted time still carries a matching signature; -600
  // dates the request 600 seconds back.
  const std::int64_t time = zv::network::unix_now(zv::default_clock()) + offset;
  // The signature covers this exact body text, so the loop must send the same string and not
  // serialize it again.
  auto headers = zv::network::sign_lan_request(*secret, *udid, method, zv::network::path_of(target),
                                               time, nonce, body);
  if (a.has("--bad-signature")) {
    // Relies on sign_lan_request putting the signature fourth in its list; reordering the headers
    // there would corrupt another one.
    auto& sig = headers[3].second;
    // The replacement always differs from the original and keeps the length: "a1" becomes "01",
    // and "01" becomes "11".
    sig[0] = sig[0] == '0' ? '1' : '0';
  }
  bool all_ok = true;
  for (int i = 0; i < repeat; ++i) {
    zv::http::Request request;
    request.method = method;
    request.url = *base + target;
    for (const auto& [n, v] : headers) (void)request.headers.add(n, v);
    if (method == "POST") {
      (void)request.headers.add("content-type", "application/json");
      request.body = body;
    }
    auto sent = zv::asio::co_spawn(zv::own_strand(runtime.executor()), http->send(request),
                                   zv::asio::use_future);
    // Blocks the main thread while the runtime's own threads carry out the send.
    auto response = sent.get();
    // No answer came, so there is no status line to print; the client and runtime are taken down
    // in the same order as at the normal end.
    if (!response) {
      http.reset();
      runtime.stop();
      runtime.join();
      return fail(response.error().one_line());
    }
    json line = {{"status", response->status}};
    // With exceptions off, a body that is not JSON comes back as discarded and is printed as a
    // plain string instead.
    auto parsed = json::parse(response->body, nullptr, false);
    line["body"] = parsed.is_discarded() ? json(response->body) : parsed;
    // The answer's body is outside text and may not be UTF-8.
    std::cout << zv::json::dump_text(line) << std::endl;
    if (response->status < 200 || response->status > 299) all_ok = false;
  }
  http.reset();
  runtime.stop();
  runtime.join();
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name; the min keeps the range valid even when argc is 0.
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  if (zv::probe::asks_for_help(words)) return zv::probe::help_exit(kUsage);
  // Asks for one or two positional words, which is what makes reading the first one below valid.
  auto args = zv::probe::parse(words, kOptions, 1, 2);
  if (!args) return zv::probe::usage_exit("lan-probe", args.error().one_line(), kUsage);
  const std::string command = args->positional()[0];
  if (command == "serve") return serve(*args);
  if (command == "hello" || command == "update" || command == "status")
    return client(command, *args);
  return fail(kUsage, 2);
}
