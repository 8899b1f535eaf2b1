// Uploads a generated app folder (3 large files and 1,000 small ones in a
// few subfolders, incompressible content) to the simulated phone over
// loopback with the real AFC client and upload_app_dir, and in the same run
// copies the same bytes through one plain blocking 127.0.0.1 TCP socket to a
// receiver thread that writes them to files. Both copies read every file and
// write every file; the ratio says how much of the raw rate the upload keeps
// (aim: at least 0.5).
//
// Run it from a release build:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=ON
//   cmake --build build-rel --target bench-upload && build-rel/bin/bench-upload
// Flags: --mb N (folder size in MB, default 200), --runs K (best of K, default
// 3), --unix (the simulated multiplexer on a UNIX socket, as the system's is
// on Linux, instead of 127.0.0.1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include <boost/asio/use_future.hpp>

#include "base/heap.hpp"
#include "device/afc.hpp"
#include "device/lockdown.hpp"
#include "device/provider.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "signing/app_upload.hpp"

using namespace zovazizor;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";
constexpr std::size_t kBuffer = 1 << 20;
constexpr double kMb = 1e6;

double seconds(BenchClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::optional<std::uint64_t> number(const char* text) {
  std::uint64_t v = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || p == text) return std::nullopt;
  return v;
}

// Random bytes: nothing on the way can shrink them.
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

// Three quarters in three large files, the rest in 1,000 files of varied
// size spread over four folders.
std::uint64_t make_app(const fs::path& app, std::uint64_t total) {
  std::mt19937_64 rng(20261213);
  const std::uint64_t large = total * 3 / 4;
  const std::uint64_t sizes[3] = {large * 6 / 10, large * 3 / 10, large - large * 9 / 10};
  write_random(app / "Bench", sizes[0], rng);
  write_random(app / "Frameworks/Engine.framework/Engine", sizes[1], rng);
  write_random(app / "Assets.car", sizes[2], rng);
  const std::uint64_t small_total = total - large;
  constexpr int kSmall = 1000;
  // Sizes from 1/4 to 7/4 of the mean, adjusted at the end to hit the total.
  std::vector<std::uint64_t> small(kSmall);
  std::uint64_t sum = 0;
  const std::uint64_t mean = small_total / kSmall;
  for (int i = 0; i < kSmall; ++i) {
    small[i] = mean / 4 + rng() % (mean * 3 / 2 + 1);
    sum += small[i];
  }
  for (int i = 0; sum != small_total; i = (i + 1) % kSmall) {
    if (sum < small_total) {
      const std::uint64_t add = std::min<std::uint64_t>(small_total - sum, mean);
      small[i] += add, sum += add;
    } else {
      const std::uint64_t take = std::min<std::uint64_t>({sum - small_total, small[i], mean});
      small[i] -= take, sum -= take;
    }
  }
  static const char* kFolders[] = {"Resources", "Resources/Images", "PlugIns/Widget.appex",
                                   "Localizations/en.lproj"};
  for (int i = 0; i < kSmall; ++i) {
    write_random(app / kFolders[i % 4] / ("file" + std::to_string(i) + ".bin"), small[i], rng);
  }
  return total;
}

std::uint64_t size_sum(const fs::path& root) {
  std::uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) sum += e.file_size();
  }
  return sum;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w, n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One file on the wire: path length, path, size (host order), then the bytes.
std::uint64_t receive_files(int fd, const fs::path& into) {
  std::vector<char> buffer(kBuffer);
  std::uint64_t received = 0;
  for (;;) {
    std::uint64_t path_len = 0, size = 0;
    if (!read_all(fd, &path_len, 8)) return received;
    std::string rel(path_len, '\0');
    if (!read_all(fd, rel.data(), path_len) || !read_all(fd, &size, 8)) return received;
    const fs::path target = into / rel;
    fs::create_directories(target.parent_path());
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return received;
    while (size > 0) {
      const std::size_t n = std::min<std::uint64_t>(size, kBuffer);
      if (!read_all(fd, buffer.data(), n) || !write_all(out, buffer.data(), n)) {
        ::close(out);
        return received;
      }
      size -= n, received += n;
    }
    ::close(out);
  }
}

// A listening socket on an ephemeral 127.0.0.1 port; `addr` gets its address.
int listen_loopback(sockaddr_in& addr) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return listener;
}

// Reads every file of `app` and sends it over one loopback socket to a
// receiver thread that writes it under `into`; returns the bytes received.
std::uint64_t raw_copy(const fs::path& app, const fs::path& into) {
  sockaddr_in addr{};
  const int listener = listen_loopback(addr);
  std::uint64_t received = 0;
  std::thread receiver([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    received = receive_files(fd, into);
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::vector<char> buffer(kBuffer);
  for (const auto& e : fs::recursive_directory_iterator(app)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), app).string();
    const std::uint64_t path_len = rel.size(), size = e.file_size();
    write_all(fd, &path_len, 8);
    write_all(fd, rel.data(), rel.size());
    write_all(fd, &size, 8);
    const int in = ::open(e.path().c_str(), O_RDONLY);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      write_all(fd, buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(in);
  }
  ::close(fd);
  receiver.join();
  ::close(listener);
  return received;
}

// The floor under every AFC request: one 48-byte message there and back
// between two threads over a blocking loopback socket (a Write request's
// reply is that size). Averaged over many.
double round_trip_us() {
  constexpr int kTrips = 5000;
  sockaddr_in addr{};
  const int listener = listen_loopback(addr);
  std::thread echo([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char b[48];
    for (int i = 0; i < kTrips && read_all(fd, b, sizeof b) && write_all(fd, b, sizeof b); ++i) {
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  char b[48] = {};
  const auto start = BenchClock::now();
  for (int i = 0; i < kTrips; ++i) {
    if (!write_all(fd, b, sizeof b) || !read_all(fd, b, sizeof b)) break;
  }
  const double took = seconds(BenchClock::now() - start);
  ::close(fd);
  echo.join();
  ::close(listener);
  return took / kTrips * 1e6;
}

// The simulated multiplexer, phone and AFC service, in this process.
struct Phone {
  fs::path afc_root;
  std::unique_ptr<fakes::FakeMux> mux;
  fakes::FakePhone phone;
  fakes::FakeAfc afc{afc_root};
  device::PairingFile pairing;
  Phone(fs::path root, fakes::FakeMux::Options options)
      : afc_root(std::move(root)),
        mux(std::make_unique<fakes::FakeMux>(std::move(options))),
        phone((mux->add_phone({.udid = kUdid, .device_id = 1}), *mux), kUdid) {
    pairing = phone.make_trusted_pairing("5E2B1C4D-0000-4000-8000-123456789ABC", "BUID");
    phone.serve_service("com.apple.afc", afc.handler(), false);
  }
  // Its thread runs the fakes' handlers: it stops before they go.
  ~Phone() { mux.reset(); }

  asio::awaitable<Result<device::AfcConnection>> open() {
    device::UsbmuxdProvider provider{mux->address(), 1, kUdid, 1, "tolvo-companion"};
    auto lockdown = co_await device::lockdown_connect(provider);
    if (!lockdown) co_return fail(std::move(lockdown).error());
    if (auto s = co_await device::lockdown_start_session(*lockdown, pairing); !s) {
      co_return fail(std::move(s).error());
    }
    auto port = co_await device::lockdown_start_service(*lockdown, "com.apple.afc");
    if (!port) co_return fail(std::move(port).error());
    auto conn = co_await provider.connect(port->port);
    if (!conn) co_return fail(std::move(conn).error());
    co_return device::AfcConnection{std::move(*conn)};
  }
};

// Times only the copy: the connection is opened before the clock starts.
Result<BenchClock::duration> upload(Phone& phone, const fs::path& app) {
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Result<BenchClock::duration>> {
        auto afc = co_await phone.open();
        if (!afc) co_return fail(std::move(afc).error());
        const double total = static_cast<double>(signing::directory_size(app).value_or(1));
        std::uint64_t copied = 0;
        const auto start = BenchClock::now();
        auto done = co_await signing::upload_app_dir(
            *afc, app, "PublicStaging/Bench.app", [](double) {}, copied, total);
        const auto took = BenchClock::now() - start;
        if (!done) co_return fail(std::move(done).error());
        co_return took;
      },
      asio::use_future);
  io.run();
  return future.get();
}

int usage() {
  std::fprintf(stderr, "usage: bench-upload [--mb N] [--runs K] [--unix]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zovazizor::heap::share_one_arena();  // as the program runs
  std::uint64_t mb = 200, runs = 3;
  bool unix_socket = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::optional<std::uint64_t> v;
    if (i + 1 < argc) v = number(argv[i + 1]);
    if (arg == "--unix") {
      unix_socket = true;
    } else if (arg == "--mb" && v && *v > 0) {
      mb = *v, ++i;
    } else if (arg == "--runs" && v && *v > 0) {
      runs = *v, ++i;
    } else {
      return usage();
    }
  }
  const fs::path work =
      fs::temp_directory_path() / ("zv-bench-upload-" + std::to_string(::getpid()));
  fs::remove_all(work);
  const fs::path app = work / "local/Bench.app";
  const std::uint64_t bytes = make_app(app, mb * 1'000'000);
  std::printf("app: %llu bytes (%.1f MB) in %zu files\n", static_cast<unsigned long long>(bytes),
              static_cast<double>(bytes) / kMb,
              static_cast<std::size_t>(std::count_if(
                  fs::recursive_directory_iterator(app), fs::recursive_directory_iterator(),
                  [](const fs::directory_entry& e) { return e.is_regular_file(); })));

  std::optional<BenchClock::duration> best_upload, best_raw;
  std::uint64_t requests = 0;
  {
    fakes::FakeMux::Options options;
    if (unix_socket) options.unix_path = work / "mux";
    Phone phone(work / "phone", options);
    for (std::uint64_t r = 0; r < runs; ++r) {
      fs::remove_all(work / "phone");
      fs::create_directories(work / "phone");
      const std::uint64_t before = phone.afc.requests();
      auto took = upload(phone, app);
      requests = phone.afc.requests() - before;
      if (!took) {
        std::fprintf(stderr, "upload failed: %s\n", took.error().full_text().c_str());
        return 1;
      }
      const std::uint64_t arrived = size_sum(work / "phone/PublicStaging/Bench.app");
      if (arrived != bytes || !phone.afc.violations().empty()) {
        std::fprintf(stderr, "upload arrived with %llu of %llu bytes (%zu violations)\n",
                     static_cast<unsigned long long>(arrived),
                     static_cast<unsigned long long>(bytes), phone.afc.violations().size());
        return 1;
      }
      if (!best_upload || *took < *best_upload) best_upload = *took;
    }
  }
  for (std::uint64_t r = 0; r < runs; ++r) {
    fs::remove_all(work / "raw");
    const auto start = BenchClock::now();
    const std::uint64_t received = raw_copy(app, work / "raw");
    const auto took = BenchClock::now() - start;
    if (received != bytes || size_sum(work / "raw") != bytes) {
      std::fprintf(stderr, "raw copy moved %llu of %llu bytes\n",
                   static_cast<unsigned long long>(received),
                   static_cast<unsigned long long>(bytes));
      return 1;
    }
    if (!best_raw || took < *best_raw) best_raw = took;
  }
  fs::remove_all(work);

  const double up = static_cast<double>(bytes) / kMb / seconds(*best_upload);
  const double raw = static_cast<double>(bytes) / kMb / seconds(*best_raw);
  std::printf("upload: %.1f MB/s (%.3f s, best of %llu)\n", up, seconds(*best_upload),
              static_cast<unsigned long long>(runs));
  std::printf("raw loopback: %.1f MB/s (%.3f s, best of %llu)\n", raw, seconds(*best_raw),
              static_cast<unsigned long long>(runs));
  std::printf("ratio: %.2f\n", up / raw);
  // Every request waits for its reply before the next goes out, so the
  // upload can be no faster than its round trips.
  const double rtt = round_trip_us();
  std::printf("requests: %llu per upload; loopback round trip %.1f us, %.3f s for all of them\n",
              static_cast<unsigned long long>(requests), rtt,
              static_cast<double>(requests) * rtt / 1e6);
  return 0;
}
