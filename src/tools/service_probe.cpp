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
//
// The token is read from --token-file, else from standard input; never from
// the command line, and it is never printed.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "service/calls.hpp"
#include "service/link_store.hpp"

namespace {

namespace asio = boost::asio;
using namespace zovazizor;
using namespace zovazizor::service;
using json::Json;

int usage() {
  std::cerr << "usage: service-probe [--base URL] [--ca PEM] [--token-file FILE] COMMAND\n"
               "  link [--token-out FILE] | apps | updates | build APP_ID |\n"
               "  report UDID APP_ID BUNDLE_ID [--expires TIME] [--build ID] |\n"
               "  heartbeat [--body FILE] | health\n";
  return 2;
}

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

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
  std::cout
      << Json{{"code", start->code}, {"pollMs", static_cast<std::int64_t>(interval.count())}}.dump()
      << std::endl;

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> base, ca_file, token_file;
  // Options before the command.
  while (!args.empty() && args[0].starts_with("--")) {
    if (args.size() < 2) return usage();
    if (args[0] == "--base") {
      base = args[1];
    } else if (args[0] == "--ca") {
      ca_file = args[1];
    } else if (args[0] == "--token-file") {
      token_file = args[1];
    } else {
      return usage();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string command = args[0];
  args.erase(args.begin());
  // Options after the command.
  auto take_option = [&](const std::string& name) -> std::optional<std::string> {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    std::string value = *std::next(it);
    args.erase(it, std::next(it, 2));
    return value;
  };

  std::string ca_pem;
  if (ca_file) {
    auto pem = read_file(*ca_file);
    if (!pem) {
      std::cerr << "cannot read " << *ca_file << "\n";
      return 1;
    }
    ca_pem = *pem;
  }
  asio::io_context io;
  auto client = http_client(io.get_executor(), ca_pem);
  if (!client) {
    std::cerr << "cannot build the web service's client\n";
    return 1;
  }
  Api api{.client = std::move(*client)};
  if (base) api.base = [b = *base] { return b; };

  auto token = [&]() -> std::optional<std::string> {
    std::string text;
    if (token_file) {
      auto file = read_file(*token_file);
      if (!file) return std::nullopt;
      text = *file;
    } else {
      std::getline(std::cin, text);
    }
    return trimmed_line(text);
  };

  asio::awaitable<Outcome> task;
  if (command == "link") {
    auto out = take_option("--token-out");
    if (!args.empty()) return usage();
    task = link(api, out);
  } else if (command == "health") {
    if (!args.empty()) return usage();
    task = health(api);
  } else {
    std::optional<std::string> expires, build_id, body_file;
    if (command == "report") {
      expires = take_option("--expires");
      build_id = take_option("--build");
    }
    if (command == "heartbeat") body_file = take_option("--body");
    auto t = token();
    if (!t || t->empty()) {
      std::cerr << "no device token\n";
      return 1;
    }
    if (command == "apps" && args.empty()) {
      task = apps(api, *t);
    } else if (command == "updates" && args.empty()) {
      task = updates(api, *t);
    } else if (command == "build" && args.size() == 1) {
      task = build(api, *t, args[0]);
    } else if (command == "report" && args.size() == 3) {
      InstallReport r{.udid = args[0], .appId = args[1], .bundleId = args[2], .buildId = build_id};
      if (expires) {
        auto when = parse_time(*expires);
        if (!when) {
          std::cerr << "not an RFC 3339 time: " << *expires << "\n";
          return 2;
        }
        r.expiresAt = *when;
      }
      task = report(api, *t, std::move(r));
    } else if (command == "heartbeat" && args.empty()) {
      std::string body = "{}";
      if (body_file) {
        auto file = read_file(*body_file);
        if (!file) {
          std::cerr << "cannot read " << *body_file << "\n";
          return 1;
        }
        body = trimmed_line(*file);
      }
      task = heartbeat(api, *t, std::move(body));
    } else {
      return usage();
    }
  }

  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  Outcome out = future.get();
  for (const auto& line : out.lines) std::cout << line.dump() << "\n";
  std::cout.flush();
  if (out.failure) {
    std::cerr << *out.failure << "\n";
    return 1;
  }
  return 0;
}
