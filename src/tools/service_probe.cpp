// service-probe: a command-line driver over the web-service client, for tests
// and manual checks. Prints JSON lines on standard output and exits 0; on
// failure prints the failure's debug text ("Unlinked", "Unavailable",
// "Refused(404)") or the problem on standard error and exits 1.
//
//   service-probe [--base URL] [--ca PEM] [--token-file FILE] COMMAND
//     link [--token-out FILE]   asks for a connect code, polls the claim until
//                               the code is confirmed, prints the account; the
//                               token goes only into FILE (owner-only)
//     apps                      the account's apps, one line each
//     updates                   the poll interval, then one line per install
//                               and per request
//     build APP_ID              the app's device build
//     report UDID APP_ID BUNDLE_ID [--expires TIME] [--build ID]
//     heartbeat [--body FILE]   posts the body (default "{}"), prints the reply
//     health                    whether the service answers at all
//     serve-api --data-dir DIR [--port N]
//                               the loopback API alone over a state loaded
//                               from DIR (no phones, no window, an in-memory
//                               credential store); prints {"port": N} once
//                               it listens, or the API error, and serves
//                               until standard input closes
//     plan --data-dir DIR [--signed-in] [--auto-update off]
//                               a dry update pass: asks for the updates and the
//                               apps, reads the present installs from
//                               DIR/installs.json and prints the first planning,
//                               one line per action ("standby": a refresh done
//                               only when the installs of its app fail);
//                               installs nothing
//     request-failed UDID APP_ID MESSAGE
//                               tells the service a request could not be served
//
// The token is read from --token-file, else from standard input; never from
// the command line, and it is never printed.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/calls.hpp"
#include "service/library.hpp"
#include "service/link_store.hpp"
#include "service/local_api.hpp"
#include "service/updater.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "tools/data_folder.hpp"
#include "tools/probe.hpp"

namespace {

namespace asio = boost::asio;
using namespace zovazizor;
using namespace zovazizor::service;
using json::Json;

constexpr std::string_view kUsage =
    "usage: service-probe [--base URL] [--ca PEM] [--token-file FILE] COMMAND\n"
    "  link [--token-out FILE] | apps | updates | build APP_ID |\n"
    "  report UDID APP_ID BUNDLE_ID [--expires TIME] [--build ID] |\n"
    "  heartbeat [--body FILE] | health |\n"
    "  serve-api --data-dir DIR [--port N] |\n"
    "  plan --data-dir DIR [--signed-in] [--auto-update off] |\n"
    "  request-failed UDID APP_ID MESSAGE\n";

constexpr probe::Option kOptions[] = {
    probe::kBase,          probe::kCa,        probe::kTokenFile,           {"--token-out", "FILE"},
    {"--expires", "TIME"}, {"--build", "ID"}, {"--body", "FILE"},          probe::kDataDir,
    {"--port", "N"},       {"--signed-in"},   {"--auto-update", "on|off"},
};

// What a command gives: its lines, or the text to show.
struct Outcome {
  std::vector<Json> lines;
  std::optional<std::string> failure;
};

Outcome failed(std::string text) {
  return {{}, std::move(text)};
}
Outcome failed(const ServiceError& e) {
  return failed(to_string(e));
}

std::string trimmed_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// Owner-only from the start: the token never sits in a file others can read.
bool write_private(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

Json build_json(const DeviceBuild& b) {
  return Json{{"ipaUrl", b.ipaUrl},
              {"buildId", json::or_null(b.buildId)},
              {"bundleId", json::or_null(b.bundleId)}};
}

asio::awaitable<Outcome> link(const Api& api, std::optional<std::string> token_out) {
  auto start = co_await request_connect(api, uuid_v4().to_hyphenated());
  if (!start) co_return failed(start.error());
  if (!is_connect_code(start->code) || !is_hex64(start->secret))
    co_return failed("the connect reply is not a code and a secret");
  auto interval = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(start->pollMs.value_or(2000), 1000, 10000));
  probe::print_json(
      Json{{"code", start->code}, {"pollMs", static_cast<std::int64_t>(interval.count())}});

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto began = std::chrono::steady_clock::now();
  // Bounded like the window's own wait: 600 seconds.
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(600)) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto claim = co_await claim_connect_once(api, start->secret);
    if (!claim) {
      if (claim.error().kind == ServiceError::Kind::Refused) co_return failed(claim.error());
      continue;
    }
    if (!*claim) continue;
    const Got& got = **claim;
    if (!is_hex64(got.token) || !looks_like_email(got.account)) continue;
    if (token_out && !write_private(*token_out, got.token))
      co_return failed("cannot write " + *token_out);
    co_return Outcome{{Json{{"linked", true}, {"account", got.account}}}, std::nullopt};
  }
  co_return failed("That took too long, so press Connect again.");
}

asio::awaitable<Outcome> apps(const Api& api, std::string token) {
  auto list = co_await fetch_account_apps(api, token);
  if (!list) co_return failed(list.error());
  Outcome out;
  for (const auto& a : list->apps)
    out.lines.push_back(Json{{"id", a.id},
                             {"name", a.name},
                             {"bundleId", a.bundleId},
                             {"built", a.built},
                             {"updatedAt", json::or_null(a.updatedAt)}});
  co_return out;
}

asio::awaitable<Outcome> updates(const Api& api, std::string token) {
  auto u = co_await fetch_updates(api, token);
  if (!u) co_return failed(u.error());
  Outcome out;
  out.lines.push_back(Json{{"pollSeconds", json::or_null(u->pollSeconds)}});
  for (const auto& i : u->installs)
    out.lines.push_back(Json{{"install", Json{{"udid", i.udid},
                                              {"appId", i.appId},
                                              {"appName", i.appName},
                                              {"bundleId", i.bundleId},
                                              {"buildId", json::or_null(i.buildId)},
                                              {"latestBuildId", json::or_null(i.latestBuildId)},
                                              {"expiresAt", write_time_field(i.expiresAt)},
                                              {"updateAvailable", i.updateAvailable}}}});
  for (const auto& r : u->requests)
    out.lines.push_back(Json{{"request", Json{{"udid", r.udid},
                                              {"appId", r.appId},
                                              {"appName", r.appName},
                                              {"bundleId", r.bundleId},
                                              {"requestedAt", r.requestedAt}}}});
  co_return out;
}

asio::awaitable<Outcome> build(const Api& api, std::string token, std::string app_id) {
  auto b = co_await request_app_build(api, token, app_id);
  if (!b) co_return failed(b.error());
  co_return Outcome{{build_json(*b)}, std::nullopt};
}

asio::awaitable<Outcome> report(const Api& api, std::string token, InstallReport r) {
  auto sent = co_await report_install(api, token, r);
  if (!sent) co_return failed(sent.error());
  co_return Outcome{{Json{{"reported", true}}}, std::nullopt};
}

asio::awaitable<Outcome> heartbeat(const Api& api, std::string token, std::string body) {
  auto reply = co_await post_heartbeat(api, token, std::move(body));
  if (!reply) co_return failed(reply.error());
  auto parsed = json::parse_strict(*reply);
  co_return Outcome{{Json{{"reply", parsed ? *parsed : Json(*reply)}}}, std::nullopt};
}

asio::awaitable<Outcome> health(const Api& api) {
  const bool reachable = co_await service_reachable(api);
  if (!reachable) co_return failed("Unavailable");
  co_return Outcome{{Json{{"reachable", true}}}, std::nullopt};
}

std::string_view kind_word(UpdateAction::Kind kind) {
  switch (kind) {
    case UpdateAction::Kind::Request:
      return "request";
    case UpdateAction::Kind::Update:
      return "update";
    case UpdateAction::Kind::Refresh:
      break;
  }
  return "refresh";
}

// The first planning of an update pass, as the loop makes it before it reads
// the phones: every phone named by an install or a request counts, and the
// reply is folded and cut as the pass does it.
asio::awaitable<Outcome> plan(const Api& api, std::string token,
                              std::vector<state::InstallRecord> records, bool signed_in,
                              bool auto_update) {
  auto u = co_await fetch_updates(api, token);
  if (!u) co_return failed(u.error());
  auto account_apps = co_await fetch_account_apps(api, token);
  std::map<std::string, std::size_t> cut_lists;
  prepare_reply(*u, account_apps ? &*account_apps : nullptr, cut_lists);
  PlanContext ctx{.present = present_installs(records),
                  .remote_installs = std::move(u->installs),
                  .requests = std::move(u->requests),
                  .now = std::chrono::system_clock::now(),
                  .auto_update = auto_update,
                  .signed_in = signed_in};
  for (const auto& p : ctx.present) ctx.phones.push_back(p.udid);
  for (const auto& r : ctx.requests) ctx.phones.push_back(r.udid);
  Outcome out;
  for (const auto& a : plan_updates(ctx)) {
    Json line{
        {"kind", kind_word(a.kind)}, {"key", a.key}, {"udid", a.udid}, {"bundleId", a.bundle_id}};
    if (a.standby) line["standby"] = true;
    out.lines.push_back(std::move(line));
  }
  co_return out;
}

asio::awaitable<Outcome> request_failed(const Api& api, std::string token, std::string udid,
                                        std::string app_id, std::string message) {
  co_await report_request_failed(api, token, udid, app_id, message);
  co_return Outcome{{Json{{"reported", true}}}, std::nullopt};
}

// Serves the loopback API until standard input closes (or ends at once
// when it cannot listen).
Result<nlohmann::json> serve_api(asio::io_context& io, const std::string& data_dir,
                                 std::uint16_t port) {
  auto state = state::load_state(data_dir, io.get_executor(),
                                 std::make_shared<platform::MemorySecretStore>());
  std::atomic<bool> listening{false};
  asio::co_spawn(io,
                 service::api::serve_local_api(state, {.port = port,
                                                       .on_listening =
                                                           [&](std::uint16_t p) {
                                                             listening = true;
                                                             probe::print_json(Json{{"port", p}});
                                                           }}),
                 asio::detached);
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 100 && !listening && !state->api_error.get(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (auto error = state->api_error.get()) {
    io.stop();
    runner.join();
    return fail_msg(*error);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  io.stop();
  runner.join();
  return nullptr;
}

// Options that only some commands take.
Status only_for(const probe::Args& args, std::string_view option, bool allowed) {
  if (!allowed && args.has(option))
    return probe::bad_usage(std::string(option) + " does not go with this command");
  return {};
}

Result<nlohmann::json> run(const probe::Args& args) {
  const probe::Common common = probe::common(args);
  std::vector<std::string> words = args.positional();
  const std::string command = words[0];
  words.erase(words.begin());
  ZV_TRY(only_for(args, "--token-out", command == "link"));
  ZV_TRY(only_for(args, "--expires", command == "report"));
  ZV_TRY(only_for(args, "--build", command == "report"));
  ZV_TRY(only_for(args, "--body", command == "heartbeat"));
  ZV_TRY(only_for(args, "--port", command == "serve-api"));
  ZV_TRY(only_for(args, probe::kDataDir.name, command == "serve-api" || command == "plan"));
  ZV_TRY(only_for(args, "--signed-in", command == "plan"));
  ZV_TRY(only_for(args, "--auto-update", command == "plan"));

  std::string ca_pem;
  if (common.ca) ca_pem = ZV_TRY_CTX(read_file(*common.ca), "cannot read " + *common.ca);
  // Before the io context, so that the run's work has ended when the
  // keyring's file work in the folder is ended.
  std::optional<tools::DataFolder> folder;
  if (common.data_dir)
    folder.emplace(ZV_TRY(tools::DataFolder::open(std::filesystem::path(*common.data_dir), "")));
  asio::io_context io;
  auto client = http_client(io.get_executor(), ca_pem);
  if (!client) return fail_msg("cannot build the web service's client");
  Api api{.client = std::move(*client)};
  if (common.base) api.base = [b = *common.base] { return b; };

  if (command == "serve-api") {
    if (!common.data_dir || !words.empty())
      return probe::bad_usage("serve-api takes --data-dir DIR and no arguments");
    std::uint16_t port = 47821;
    if (const auto text = args.get("--port")) port = static_cast<std::uint16_t>(std::stoul(*text));
    return serve_api(io, *common.data_dir, port);
  }

  auto token = [&]() -> std::optional<std::string> {
    std::string text;
    if (common.token_file) {
      auto file = read_file(*common.token_file);
      if (!file) return std::nullopt;
      text = *file;
    } else {
      std::getline(std::cin, text);
    }
    return trimmed_line(text);
  };

  asio::awaitable<Outcome> task;
  if (command == "link") {
    if (!words.empty()) return probe::bad_usage("link takes no arguments");
    task = link(api, args.get("--token-out"));
  } else if (command == "health") {
    if (!words.empty()) return probe::bad_usage("health takes no arguments");
    task = health(api);
  } else {
    const auto auto_update = args.get("--auto-update");
    if (command == "plan" &&
        (!common.data_dir || (auto_update && *auto_update != "off" && *auto_update != "on")))
      return probe::bad_usage("plan takes --data-dir DIR and --auto-update on or off");
    auto t = token();
    if (!t || t->empty()) return fail_msg("no device token");
    if (command == "apps" && words.empty()) {
      task = apps(api, *t);
    } else if (command == "updates" && words.empty()) {
      task = updates(api, *t);
    } else if (command == "build" && words.size() == 1) {
      task = build(api, *t, words[0]);
    } else if (command == "report" && words.size() == 3) {
      InstallReport r{.udid = words[0],
                      .appId = words[1],
                      .bundleId = words[2],
                      .buildId = args.get("--build")};
      if (const auto expires = args.get("--expires")) {
        auto when = parse_time(*expires);
        if (!when) return probe::bad_usage("not an RFC 3339 time: " + *expires);
        r.expiresAt = *when;
      }
      task = report(api, *t, std::move(r));
    } else if (command == "plan" && words.empty()) {
      auto state = state::load_state(*common.data_dir, io.get_executor(),
                                     std::make_shared<platform::MemorySecretStore>());
      const bool on =
          auto_update ? *auto_update == "on" : state::load_settings(*common.data_dir).auto_update();
      task = plan(api, *t, state->installs.get(), args.has("--signed-in"), on);
    } else if (command == "request-failed" && words.size() == 3) {
      task = request_failed(api, *t, words[0], words[1], words[2]);
    } else if (command == "heartbeat" && words.empty()) {
      std::string body = "{}";
      if (const auto body_file = args.get("--body"))
        body = trimmed_line(ZV_TRY_CTX(read_file(*body_file), "cannot read " + *body_file));
      task = heartbeat(api, *t, std::move(body));
    } else {
      return probe::bad_usage("unknown command or wrong arguments: " + command);
    }
  }

  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  Outcome out = future.get();
  for (const auto& line : out.lines) probe::print_json(line);
  if (out.failure) return fail_msg(*out.failure);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  return probe::main(argc, argv, kUsage, kOptions, 1, 4, run);
}
