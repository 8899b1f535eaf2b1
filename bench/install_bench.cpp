// The install's own stages on a generated .ipa (default 150 MB: an
// executable, a framework and 1,000 resource files, incompressible content)
// next to what the machine does without them, in one run:
//   download: download_ipa from a simulated build server over 127.0.0.1,
//             beside a raw loopback socket copy of the same file to disk;
//   unpack:   unpack_ipa with the safe extractor, beside `unzip -q`.
// Prints each time and each ratio (best of --runs, default 3).
//
// Run it from the release build:
//   ZV_JOBS=2 scripts/build -DZV_TESTS=ON && build/bin/bench-install [--mb N] [--runs K]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/zip.hpp"
#include "fakes/fake_build_server.hpp"
#include "install/download.hpp"
#include "install/unpack.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"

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

// Payload/Bench.app with an Info.plist, three quarters of the bytes in
// three large files and the rest in 1,000 small ones.
void make_app(const fs::path& app, std::uint64_t total) {
  std::mt19937_64 rng(20261214);
  fs::create_directories(app);
  std::ofstream(app / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.bench</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>Bench</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>1</string>\n</dict>\n</plist>\n";
  const std::uint64_t large = total * 3 / 4;
  write_random(app / "Bench", large * 6 / 10, rng);
  write_random(app / "Frameworks/Engine.framework/Engine", large * 3 / 10, rng);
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

// The file sent over one 127.0.0.1 socket to a thread writing it to `to`.
void raw_copy(const fs::path& from, const fs::path& to) {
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
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(kBuffer);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0 || !write_all(out, buf.data(), static_cast<std::size_t>(n))) break;
    }
    ::close(out);
    ::close(fd);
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

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 150;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mb" && i + 1 < argc) {
      mb = number(argv[++i]).value_or(mb);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = static_cast<int>(number(argv[++i]).value_or(3));
    } else {
      std::fprintf(stderr, "usage: bench-install [--mb N] [--runs K]\n");
      return 2;
    }
  }
  ::setenv("TOLVO_ZOVAZIZOR_LOCAL_IPA", "on", 1);

  char pattern[] = "/tmp/bench-install-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  std::printf("generating a %llu MB .ipa...\n", static_cast<unsigned long long>(mb));
  make_app(root / "src" / "Bench.app", mb * 1'000'000);
  const fs::path ipa = root / "Bench.ipa";
  if (auto written = zip::write_tree(ipa, root / "src", "Payload/"); !written) {
    std::fprintf(stderr, "%s\n", written.error().one_line().c_str());
    return 1;
  }
  const double ipa_mb = static_cast<double>(fs::file_size(ipa)) / 1e6;

  fakes::FakeBuildServer server;
  server.route("/Bench.ipa", {.file = ipa, .piece = kBuffer});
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

  Best download, raw, unpack, unzip;
  for (int run = 0; run < runs; ++run) {
    const fs::path dest = root / "data" / "ipas" / "download.ipa";
    auto start = Steady::now();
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

  std::printf(".ipa: %.1f MB, best of %d runs\n", ipa_mb, runs);
  std::printf("download %.3f s   raw loopback copy %.3f s   ratio %.2f\n", download.value,
              raw.value, download.value / raw.value);
  std::printf("unpack   %.3f s   unzip -q          %.3f s   ratio %.2f\n", unpack.value,
              unzip.value, unpack.value / unzip.value);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
