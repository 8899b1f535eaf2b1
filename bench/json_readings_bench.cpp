// The JSON readings of outside text at their worst shapes, one per run, so
// that the process's peak resident size is the reading's:
//   updates       the web service's updates reply of some 330,000 empty
//                 objects just under its 1,000,000-byte limit: the processor
//                 time of reading it whole (the default budget) and of the
//                 update pass's reading of it (the reply's budget)
//   anisette|claim|apple FILE
//                 a reply of FILE's bytes (make one with `make-lists N FILE`:
//                 N bytes of nested empty lists) from a simulated anisette
//                 server (its client information), the web service (the
//                 claim) or Apple (the URL bag), served on 127.0.0.1 from the
//                 file as it is read
//   file FILE     FILE read as one of the data folder's files (at most 64 MiB,
//                 the default budget)
// Each prints one JSON line: the outcome, the processor seconds and the peak
// resident size. Run it from a release build.
#include <sys/resource.h>
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "cpu_time.hpp"
#include "fakes/co_run.hpp"
#include "fakes/http_server.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/api_client.hpp"
#include "service/calls.hpp"
#include "service/replies.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/remote_v3.hpp"

using namespace zovazizor;
namespace fs = std::filesystem;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void report(std::string_view reading, std::string_view outcome, double seconds) {
  std::cout << json::dump_text(json::Json{{"reading", reading},
                                          {"outcome", outcome},
                                          {"cpuSeconds", seconds},
                                          {"peakRssMiB", peak_rss_kib() / 1024}})
            << "\n";
}

std::string updates_reply() {
  std::string text = R"({"pollSeconds":60,"installs":[)";
  while (text.size() + 20 < 1'000'000) text += text.back() == '[' ? "{}" : ",{}";
  return text + R"(],"requests":[]})";
}

int run_updates() {
  const std::string text = updates_reply();
  double start = cpu_seconds();
  auto whole = json::parse_strict(text);
  report("updates reply, whole tree",
         whole ? std::to_string(whole->at("installs").size()) + " installs read"
               : whole.error().one_line(),
         cpu_seconds() - start);
  whole = json::Json();
  start = cpu_seconds();
  auto updates = service::read_updates(text);
  report("updates reply, the update pass's reading",
         updates ? "read" : service::to_string(updates.error()), cpu_seconds() - start);
  return 0;
}

int make_lists(std::uint64_t size, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  std::string chunk;
  for (int i = 0; i < 4096; ++i) chunk += ",[]";
  out << "[[]";
  std::uint64_t written = 3;
  while (written + chunk.size() + 1 <= size) {
    out << chunk;
    written += chunk.size();
  }
  out << "]";
  return out ? 0 : 1;
}

int run_file(const fs::path& file) {
  const double start = cpu_seconds();
  auto bytes = read_file_if_present(file);
  if (!bytes || !*bytes) return 1;
  auto read = json::parse_strict(**bytes);
  report("data file of " + std::to_string((*bytes)->size()) + " bytes",
         read ? "read" : read.error().one_line(), cpu_seconds() - start);
  return 0;
}

int run_served(std::string_view which, const fs::path& file) {
  fakes::FakeHttpServer server([&file](const fakes::HttpExchange&) {
    fakes::HttpReply reply;
    reply.file = file;
    return reply;
  });
  boost::asio::io_context io;
  const double start = cpu_seconds();
  std::string outcome;
  if (which == "anisette") {
    auto provider = signin::RemoteV3AnisetteProvider::create(
        io.get_executor(),
        std::make_shared<signin::KeyringStorage>("bench",
                                                 std::make_shared<platform::MemorySecretStore>()),
        server.url(), {});
    if (!provider) return 1;
    auto info = fakes::co_run(io, (*provider)->client_info(), std::chrono::seconds(300));
    outcome = info ? "read" : info.error().one_line();
  } else if (which == "claim") {
    auto client = service::http_client(io.get_executor());
    if (!client) return 1;
    service::Api api{.client = std::move(*client), .base = [&server] { return server.url(); }};
    auto got = fakes::co_run(io, service::claim_connect_once(api, "s"), std::chrono::seconds(300));
    outcome = got ? "read" : service::to_string(got.error());
  } else if (which == "apple") {
    signin::AppleEndpoints endpoints{.auth_base = server.url()};
    auto client = signin::build_http_client(io.get_executor(), endpoints);
    if (!client) return 1;
    auto bag = fakes::co_run(io, signin::fetch_url_bag(*client, {"ci", "ua"}, endpoints),
                             std::chrono::seconds(300));
    outcome = bag ? "read" : bag.error().one_line();
  } else {
    return 2;
  }
  report(std::string(which) + " reply of " + std::to_string(fs::file_size(file)) + " bytes",
         outcome, cpu_seconds() - start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "updates") return run_updates();
  if (which == "make-lists" && argc == 4) return make_lists(std::stoull(argv[2]), argv[3]);
  if (which == "file" && argc == 3) return run_file(argv[2]);
  if (argc == 3) return run_served(which, argv[2]);
  std::cerr << "usage: bench-json-readings updates | make-lists BYTES FILE | "
               "anisette|claim|apple|file FILE\n";
  return 2;
}
