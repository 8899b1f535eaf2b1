// The install on a generated .ipa (default 150 MB: an executable, a
// framework and 1,000 resource files, incompressible content), in one run:
//   whole:    two install jobs through the program's own pipeline (the
//             second finds the pairing and the certificate the first
//             made), each from a simulated build server over 127.0.0.1, signed in with a
//             password against the simulated Apple services (in this
//             process), really signed, and copied and installed onto the
//             simulated phone (multiplexer, lockdown, AFC and installation
//             proxy in this process); the time spent in each job state;
//   baseline: `unzip -q` of the archive + one single-threaded SHA-1 and
//             SHA-256 pass over it + a raw loopback socket copy of it;
//   download: download_ipa beside a raw loopback copy that keeps its file as
//             the download does (synced, renamed, its folder synced), and
//             beside one that only writes it;
//   unpack:   unpack_ipa with the safe extractor, beside `unzip -q`.
// Prints each time and each ratio (download and unpack: best of --runs,
// default 3).
//
// Run it from the release build:
//   ZV_JOBS=2 scripts/build -DZV_BENCH=ON && build/bin/bench-install [--mb N] [--runs K]
//
// Two parts of it serve the end-to-end benchmark (bench/e2e_install_bench.py),
// which installs through the real program:
//   bench-install --write-ipa FILE [--mb N]   writes the generated .ipa and ends;
//   bench-install --reference FILE            times the baseline on FILE and
//                                             prints it as one JSON line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/subsystems.hpp"
#include "base/async.hpp"
#include "base/heap.hpp"
#include "base/zip.hpp"
#include "device/pairing_file.hpp"
#include "fakes/dev_pki.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_amfi.hpp"
#include "fakes/fake_anisette.hpp"
#include "fakes/fake_build_server.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/fake_grandslam.hpp"
#include "fakes/fake_heartbeat.hpp"
#include "fakes/fake_install_proxy.hpp"
#include "fakes/fake_misagent.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/test_ca.hpp"
#include "install/download.hpp"
#include "install/unpack.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/apple_id_entry.hpp"
#include "signin/apple_session.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/settings.hpp"
#include "synthetic_macho.hpp"

using namespace zovazizor;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBuffer = 1 << 20;

double seconds(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::optional<std::uint64_t> number(const char* text) {
  std::uint64_t v = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || p == text) return std::nullopt;
  return v;
}

void write_random(const fs::path& p, std::uint64_t size, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(kBuffer / 8);
  while (size > 0) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(size, kBuffer);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

void write_bytes(const fs::path& p, const bench::Bytes& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void write_info(const fs::path& dir, const std::string& id, const std::string& exe) {
  fs::create_directories(dir);
  std::ofstream(dir / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>"
      << id
      << "</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>"
      << exe
      << "</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>"
      << exe
      << "</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>1</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0</string>\n"
         "\t<key>MinimumOSVersion</key>\n\t<string>14.0</string>\n</dict>\n</plist>\n";
}

// Payload/Bench.app with an Info.plist, three quarters of the bytes in
// three large files (the executable and the framework's are arm64 Mach-O
// images, so the signer has real work) and the rest in 1,000 small ones.
void make_app(const fs::path& app, std::uint64_t total) {
  std::mt19937_64 rng(20261214);
  write_info(app, "com.example.bench", "Bench");
  const std::uint64_t large = total * 3 / 4;
  write_bytes(app / "Bench", bench::make_macho_image(large * 6 / 10, bench::kExecutable, rng));
  write_info(app / "Frameworks/Engine.framework", "com.example.bench.engine", "Engine");
  write_bytes(app / "Frameworks/Engine.framework/Engine",
              bench::make_macho_image(large * 3 / 10, bench::kDylib, rng));
  write_random(app / "Assets.car", large - large * 9 / 10, rng);
  const std::uint64_t each = (total - large) / 1000;
  static const char* kFolders[] = {"Resources", "Resources/Images", "Localizations/en.lproj",
                                   "Data"};
  for (int i = 0; i < 1000; ++i)
    write_random(app / kFolders[i % 4] / ("file" + std::to_string(i) + ".bin"), each, rng);
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w, n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Whether the raw copy keeps its file as a download does: written to a part
// file, synced, renamed into place and its folder synced.
enum class Keep { Written, Synced };

// The file sent over one 127.0.0.1 socket to a thread writing it to `to`.
void raw_copy(const fs::path& from, const fs::path& to, Keep keep = Keep::Written) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  std::thread receiver([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const fs::path part = keep == Keep::Synced ? fs::path(to).replace_extension(".part") : to;
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buf(kBuffer);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0 || !write_all(out, buf.data(), static_cast<std::size_t>(n))) break;
    }
    if (keep == Keep::Synced) ::fsync(out);
    ::close(out);
    ::close(fd);
    if (keep == Keep::Synced) {
      fs::rename(part, to);
      const int folder = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
      }
    }
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int in = ::open(from.c_str(), O_RDONLY);
  std::vector<char> buf(kBuffer);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0 || !write_all(fd, buf.data(), static_cast<std::size_t>(n))) break;
  }
  ::close(in);
  ::close(fd);
  receiver.join();
  ::close(listener);
}

struct Best {
  double value = 1e300;
  void take(double v) { value = std::min(value, v); }
};

// One single-threaded SHA-1 and SHA-256 pass over a file, read in 1 MiB pieces.
unsigned hash_pass(const fs::path& file) {
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha256 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
  EVP_DigestInit_ex(sha256, EVP_sha256(), nullptr);
  const int in = ::open(file.c_str(), O_RDONLY);
  std::vector<char> buf(kBuffer);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    EVP_DigestUpdate(sha1, buf.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(sha256, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(in);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha1, md, &len);
  unsigned sink = md[0];
  EVP_DigestFinal_ex(sha256, md, &len);
  sink ^= md[0];
  EVP_MD_CTX_free(sha1);
  EVP_MD_CTX_free(sha256);
  return sink;
}

// What the machine needs for the bytes of one .ipa: unzip it, hash it once,
// send it over loopback.
struct Baseline {
  double unzip = 0, hash = 0, copy = 0;
  unsigned sink = 0;
  double total() const { return unzip + hash + copy; }
};

// `scratch` is an empty folder of the caller's; what is written there stays.
std::optional<Baseline> time_baseline(const fs::path& ipa, const fs::path& scratch) {
  Baseline b;
  const std::string command =
      "unzip -q -o '" + ipa.string() + "' -d '" + (scratch / "unzipped").string() + "'";
  auto start = Steady::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  b.unzip = seconds(Steady::now() - start);
  start = Steady::now();
  b.sink = hash_pass(ipa);
  b.hash = seconds(Steady::now() - start);
  start = Steady::now();
  raw_copy(ipa, scratch / "raw.ipa");
  b.copy = seconds(Steady::now() - start);
  return b;
}

// The generated .ipa at `ipa`, its folder made in `scratch`.
bool write_ipa(const fs::path& ipa, const fs::path& scratch, std::uint64_t mb) {
  make_app(scratch / "src" / "Bench.app", mb * 1'000'000);
  if (auto written = zip::write_tree(ipa, scratch / "src", "Payload/"); !written) {
    std::fprintf(stderr, "%s\n", written.error().one_line().c_str());
    return false;
  }
  return true;
}

// A private folder under /tmp, removed with the object.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/bench-install-XXXXXX";
    if (!::mkdtemp(pattern)) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";
constexpr const char* kEmail = "bench@example.com";
constexpr const char* kPassword = "bench password";
constexpr const char* kAdsid = "000123-05-4a5b6c7d-aaaa-bbbb-cccc-0123456789ab";

// Apple's services as the program meets them when it signs in: anisette,
// the authentication service and the developer services, sharing one
// account.
struct SimulatedApple {
  SimulatedApple() {
    grandslam.add_account({.email = kEmail, .password = kPassword, .adsid = kAdsid});
    developer.add_team(plist::Dict{{"name", "Bench Example"},
                                   {"teamId", "TEAM123456"},
                                   {"type", "Individual"},
                                   {"status", "active"}});
  }
  fakes::FakeAnisetteServer anisette;
  fakes::FakeGrandSlam grandslam{
      fakes::TestCa::shared(),
      {fakes::FakeAnisetteServer::kClientInfo, fakes::FakeAnisetteServer::kUserAgent}};
  fakes::FakeDeveloperServices developer{
      fakes::TestCa::shared(),
      {.client_info = fakes::FakeAnisetteServer::kClientInfo,
       .user_agent = fakes::FakeAnisetteServer::kUserAgent,
       .adsid = kAdsid,
       .token = fakes::FakeGrandSlam::token_for(kAdsid, "com.apple.gs.xcode.auth")}};
};

// One phone on its cable behind the simulated multiplexer: lockdown with
// the Trust dialog accepted, AFC over a folder, the installation proxy,
// AMFI, the profile service and the heartbeat.
struct SimulatedPhone {
  explicit SimulatedPhone(const fs::path& afc_root)
      : afc((fs::create_directories(afc_root), afc_root)), installer(afc_root) {
    mux = std::make_unique<fakes::FakeMux>();
    mux->add_phone({.udid = kUdid, .device_id = 1});
    phone = std::make_unique<fakes::FakePhone>(*mux, kUdid);
    phone->serve_service("com.apple.afc", afc.handler(), false);
    phone->serve_service("com.apple.mobile.installation_proxy", installer.handler(), true);
    phone->serve_service("com.apple.amfi.lockdown", amfi.handler(), true);
    phone->serve_service("com.apple.misagent", misagent.handler(), true);
    phone->serve_service("com.apple.mobile.heartbeat", heartbeat.handler(), true);
  }
  ~SimulatedPhone() {
    // The multiplexer's thread runs the services' handlers: it stops first.
    mux.reset();
    phone.reset();
  }
  fakes::FakeAfc afc;
  fakes::FakeInstallProxy installer;
  fakes::FakeAmfi amfi;
  fakes::FakeMisagent misagent;
  fakes::FakeHeartbeat heartbeat{fakes::FakeHeartbeat::Repeat{.interval = 10}};
  std::unique_ptr<fakes::FakeMux> mux;
  std::unique_ptr<fakes::FakePhone> phone;
};

// The whole install: when the job entered each state, and how it ended.
struct Timeline {
  std::vector<std::pair<std::string, double>> entered;  // state, seconds from the start
  double whole = 0;
  state::Job job;
};

Timeline install_once(const std::shared_ptr<state::AppState>& state, const std::string& url) {
  Timeline t;
  auto checked = install::check_ipa_url(url);
  if (!checked) {
    std::fprintf(stderr, "%s\n", checked.error().c_str());
    std::exit(1);
  }
  const auto start = Steady::now();
  const std::string id = state::start_job(
      state, install::InstallRequest{.ipa_url = url,
                                     .app_name = "Bench",
                                     .source = install::DownloadSource{std::move(*checked)},
                                     .bundle_id = std::nullopt,
                                     .udid = std::string(kUdid),
                                     .app_id = std::nullopt});
  // Every step of a job has its own limit; this only bounds a stuck run.
  const auto give_up = start + std::chrono::minutes(20);
  std::string last;
  while (Steady::now() < give_up) {
    auto job = state::job_by_id(*state, id);
    if (!job) break;
    // Inside the installing state: the copy runs to 0.70, the phone's own
    // install from there, then the check that the app is there.
    std::string word(state::job_state_word(job->state));
    if (job->state == state::JobState::installing) {
      word += job->message.starts_with("Checking") ? " (check)"
              : job->progress < 0.70f              ? " (copy)"
                                                   : " (phone's install)";
    }
    if (word != last) {
      t.entered.emplace_back(word, seconds(Steady::now() - start));
      last = word;
    }
    t.job = *job;
    if (job->finishedAt) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  t.whole = seconds(Steady::now() - start);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  zovazizor::heap::share_one_arena();  // as the program runs
  std::uint64_t mb = 150;
  int runs = 3;
  std::optional<fs::path> write_to, reference_of;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mb" && i + 1 < argc) {
      mb = number(argv[++i]).value_or(mb);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = static_cast<int>(number(argv[++i]).value_or(3));
    } else if (arg == "--write-ipa" && i + 1 < argc) {
      write_to = argv[++i];
    } else if (arg == "--reference" && i + 1 < argc) {
      reference_of = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench-install [--mb N] [--runs K]\n"
                   "       bench-install --write-ipa FILE [--mb N]\n"
                   "       bench-install --reference FILE\n");
      return 2;
    }
  }
  if (write_to) {
    Scratch scratch;
    return write_ipa(*write_to, scratch.path, mb) ? 0 : 1;
  }
  if (reference_of) {
    Scratch scratch;
    const auto b = time_baseline(*reference_of, scratch.path);
    if (!b) return 1;
    std::printf(
        "{\"unzip_s\":%.3f,\"sha1_sha256_s\":%.3f,\"loopback_copy_s\":%.3f,\"total_s\":%.3f}\n",
        b->unzip, b->hash, b->copy, b->total());
    return 0;
  }
  ::setenv("TOLVO_ZOVAZIZOR_LOCAL_IPA", "on", 1);

  Scratch scratch;
  const fs::path root = scratch.path;
  std::printf("generating a %llu MB .ipa...\n", static_cast<unsigned long long>(mb));
  const fs::path ipa = root / "Bench.ipa";
  if (!write_ipa(ipa, root, mb)) return 1;
  const double ipa_mb = static_cast<double>(fs::file_size(ipa)) / 1e6;

  fakes::FakeBuildServer server;
  server.route("/Bench.ipa", {.file = ipa, .piece = kBuffer});

  // The simulated Apple's own certificate authority (its keys made once,
  // on first use) is set up before the clock runs: that is the peer's cost,
  // not the install's.
  (void)fakes::DevPki::shared();

  // The whole install twice (the first signs in, pairs and makes the
  // certificate; the second finds them all), then what the machine needs
  // for the same bytes.
  Timeline whole, again;
  {
    SimulatedApple apple;
    SimulatedPhone phone(root / "phone");
    ::setenv("USBMUXD_SOCKET_ADDRESS", phone.mux->address_text().c_str(), 1);
    const fs::path data = root / "app-data";
    fs::create_directories(data);
    (void)state::update_settings(data, [](state::Settings& s) { s.rememberedEmail = kEmail; });
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    const auto entry = signin::apple_id_keychain_entry(kEmail);
    (void)secrets->set_text(entry.service, entry.user, kPassword);
    Runtime runtime;
    auto subsystems = app::built_subsystems(secrets);
    if (subsystems.set_mux_route) subsystems.set_mux_route({devices::MuxRoute::Kind::Custom});
    auto app_state = state::load_state(data, runtime.executor(), secrets);
    if (subsystems.fill_state_hooks) subsystems.fill_state_hooks(app_state, runtime);
    // The phone's Wi-Fi link, once on, would send the program looking for
    // phones on the real network: the benchmark stays on 127.0.0.1.
    app_state->hooks.with([](state::StateHooks& h) { h.browse_wifi_phones = nullptr; });
    signin::set_apple_endpoints(
        *app_state, signin::AppleEndpoints{.auth_base = apple.grandslam.url(),
                                           .extra_ca_pem = fakes::TestCa::shared().root_pem,
                                           .developer_services_base = apple.developer.base_url(),
                                           .anisette_servers = {apple.anisette.url()}});
    whole = install_once(app_state, server.url("/Bench.ipa"));
    if (whole.job.state == state::JobState::done)
      again = install_once(app_state, server.url("/Bench.ipa"));
    runtime.stop();
    runtime.join();
    for (const Timeline* t : {&whole, &again}) {
      if (t->job.state != state::JobState::done) {
        std::fprintf(stderr, "the %s install ended %s: %s\n", t == &whole ? "first" : "second",
                     std::string(state::job_state_word(t->job.state)).c_str(),
                     t->job.message.c_str());
        return 1;
      }
    }
  }
  fs::remove_all(root / "unzipped");
  const auto base = time_baseline(ipa, root);
  if (!base) return 1;
  const double baseline = base->total();
  Steady::time_point start;
  asio::io_context io;
  asio::thread_pool pool(2);
  auto state = state::load_state(root / "data", io.get_executor(),
                                 std::make_shared<platform::MemorySecretStore>());
  state->hooks.with([](state::StateHooks& h) {
    h.run_install_job = [](std::string, install::StatePtr,
                           install::InstallRequest) -> asio::awaitable<void> { co_return; };
  });
  const std::string job = state::start_job(state, install::InstallRequest{.app_name = "Bench"});
  install::InstallServices services;
  services.blocking_pool = &pool;
  const auto url = install::check_ipa_url(server.url("/Bench.ipa"));
  if (!url) return 1;

  Best download, raw, synced, unpack, unzip;
  for (int run = 0; run < runs; ++run) {
    const fs::path dest = root / "data" / "ipas" / "download.ipa";
    start = Steady::now();
    auto future = asio::co_spawn(io, install::download_ipa(services, state, job, *url, dest),
                                 asio::use_future);
    io.restart();
    io.run();
    const auto outcome = future.get();
    download.take(seconds(Steady::now() - start));
    if (outcome.kind != install::DownloadOutcome::Kind::Downloaded) {
      std::fprintf(stderr, "download failed: %s\n", outcome.sentence.c_str());
      return 1;
    }

    start = Steady::now();
    raw_copy(ipa, root / "raw.ipa");
    raw.take(seconds(Steady::now() - start));
    start = Steady::now();
    raw_copy(ipa, root / "data" / "ipas" / "raw.ipa", Keep::Synced);
    synced.take(seconds(Steady::now() - start));

    start = Steady::now();
    auto unpacked =
        install::unpack_ipa(dest, root / "work", std::nullopt, install::safe_extractor());
    unpack.take(seconds(Steady::now() - start));
    if (!unpacked) {
      std::fprintf(stderr, "unpack failed: %s\n", unpacked.error().c_str());
      return 1;
    }

    fs::remove_all(root / "unzipped");
    const std::string command =
        "unzip -q -o '" + ipa.string() + "' -d '" + (root / "unzipped").string() + "'";
    start = Steady::now();
    if (std::system(command.c_str()) != 0) return 1;
    unzip.take(seconds(Steady::now() - start));
  }

  std::printf(".ipa: %.1f MB\n", ipa_mb);
  for (const Timeline* t : {&whole, &again}) {
    std::printf("%s install %.3f s%s\n", t == &whole ? "first" : "second", t->whole,
                t == &whole ? " (sign-in, pairing and certificate included)" : "");
    for (std::size_t i = 0; i < t->entered.size(); ++i) {
      const double end = i + 1 < t->entered.size() ? t->entered[i + 1].second : t->whole;
      std::printf("  %-30s %.3f s\n", t->entered[i].first.c_str(), end - t->entered[i].second);
    }
  }
  std::printf(
      "baseline %.3f s = unzip -q %.3f s + one-thread SHA-1 + SHA-256 %.3f s (%u) + "
      "raw loopback copy %.3f s\n",
      baseline, base->unzip, base->hash, base->sink, base->copy);
  std::printf("first install / baseline %.2f\n", whole.whole / baseline);
  std::printf("second install / baseline %.2f\n", again.whole / baseline);
  std::printf("stages, best of %d runs:\n", runs);
  // The download syncs the build before it names it, so it is set beside a
  // raw copy that does the same: the ratio measures the program, not the disk.
  std::printf("download %.3f s   synced raw loopback copy %.3f s   ratio %.2f\n", download.value,
              synced.value, download.value / synced.value);
  std::printf("         (raw loopback copy without the sync %.3f s   ratio %.2f)\n", raw.value,
              download.value / raw.value);
  std::printf("unpack   %.3f s   unzip -q          %.3f s   ratio %.2f\n", unpack.value,
              unzip.value, unpack.value / unzip.value);
  return 0;
}
