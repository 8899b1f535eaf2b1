#include "devices/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/locked.hpp"
#include "base/log.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/services.hpp"
#include "devices/devices.hpp"
#include "state/sentences.hpp"

namespace zovazizor::devices {

namespace {

using namespace asio::experimental::awaitable_operators;
using device::MobrixError;

constexpr const char* kHeartbeatService = "com.apple.mobile.heartbeat";
// No phone asks for more; keeps "Interval + 15 s" clear of overflow.
constexpr std::uint64_t kLongestInterval = 365ull * 24 * 3600;
// A peer that sends heartbeats but stops reading would otherwise hold the
// phone's heartbeat slot for the rest of the run.
constexpr std::chrono::seconds kHeartbeatReplyLimit{15};

auto session_log() {
  return log::module("devices");
}

std::mutex g_folder_mutex;
std::filesystem::path g_folder;

// The copy's file; none without a folder or for an id that is no plain name.
std::optional<std::filesystem::path> record_file(const std::string& udid) {
  const bool plain = !udid.empty() && std::ranges::all_of(udid, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
  std::lock_guard lock(g_folder_mutex);
  if (!plain || g_folder.empty()) return std::nullopt;
  return g_folder / (udid + ".plist");
}

// True when `file` is a plain file (not a link) holding exactly `text`, and
// it is now owner-only; otherwise it is to be written afresh.
bool kept_copy_unchanged(const std::filesystem::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::uint64_t>(st.st_size) == text.size();
  std::string old(same ? text.size() + 1 : 0, '\0');
  std::size_t got = 0;
  while (same && got < old.size()) {
    const ssize_t n = ::read(fd, old.data() + got, old.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  same = same && got == text.size() && std::string_view(old).substr(0, got) == text &&
         ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
  ::close(fd);
  return same;
}

// Why the heartbeat ended, or none when the phone got its answer.
asio::awaitable<std::optional<MobrixError>> one_round(device::DeviceConnection& connection,
                                                      Clock& clock, std::uint64_t& interval,
                                                      bool& send_failed) {
  auto r = co_await (device::read_plist(connection) ||
                     clock.sleep_for(std::chrono::seconds(interval) + kHeartbeatSlack));
  if (r.index() == 1) co_return MobrixError::heartbeat(device::HeartbeatError::Timeout);
  auto& message = std::get<0>(r);
  if (!message) {
    if (const auto* m = device::find_mobrix(message.error())) co_return *m;
    co_return MobrixError::unexpected_response(message.error().one_line());
  }
  const plist::Value* value = message->find("Interval");
  if (value && value->kind() == plist::Value::Kind::Integer) {
    const auto seconds = value->uint64();
    if (!seconds) {
      co_return MobrixError::unexpected_response(
          "heartbeat Interval is not a valid unsigned integer");
    }
    interval = std::clamp<std::uint64_t>(*seconds, 1, kLongestInterval);
    plist::Dict polo;
    polo.set("Command", plist::Value("Polo"));
    const plist::Value reply(std::move(polo));
    auto sent =
        co_await with_timeout(clock, kHeartbeatReplyLimit, device::send_plist(connection, reply),
                              "answering the iPhone's heartbeat");
    if (!sent) send_failed = true;
    co_return std::nullopt;
  }
  // An Interval that is no integer counts as absent.
  if (const std::string* command = message->get_string("Command")) {
    if (*command == "SleepyTime")
      co_return MobrixError::heartbeat(device::HeartbeatError::SleepyTime);
    co_return MobrixError::unexpected_response("unexpected heartbeat Command: " + *command);
  }
  co_return MobrixError::unexpected_response(
      "heartbeat response missing both Interval and Command");
}

// The phones whose heartbeat task runs. Every details read over the Wi-Fi
// starts the heartbeat; one task per phone answers it, and its end frees
// the phone's place for the next start.
Locked<std::unordered_set<std::string>>& heartbeat_phones() {
  static Locked<std::unordered_set<std::string>> phones;
  return phones;
}

// A phone's place in `heartbeat_phones`, given back when dropped (also when
// the runtime drops the task that holds it).
class HeartbeatClaim {
 public:
  explicit HeartbeatClaim(std::string udid) : udid_(std::move(udid)) {}
  HeartbeatClaim(HeartbeatClaim&& other) noexcept : udid_(std::exchange(other.udid_, {})) {}
  HeartbeatClaim(const HeartbeatClaim&) = delete;
  HeartbeatClaim& operator=(const HeartbeatClaim&) = delete;
  HeartbeatClaim& operator=(HeartbeatClaim&&) = delete;
  ~HeartbeatClaim() {
    if (!udid_) return;
    heartbeat_phones().with([&](auto& phones) { phones.erase(*udid_); });
  }

  // None when the phone's heartbeat already runs.
  static std::optional<HeartbeatClaim> take(const std::string& udid) {
    const bool free =
        heartbeat_phones().with([&](auto& phones) { return phones.insert(udid).second; });
    if (!free) return std::nullopt;
    return HeartbeatClaim(udid);
  }

 private:
  std::optional<std::string> udid_;
};

// Holds the phone's place for as long as its heartbeat runs.
asio::awaitable<void> keep_claimed_heartbeat(device::DeviceConnection connection, Clock& clock,
                                             [[maybe_unused]] HeartbeatClaim claim) {
  co_await keep_heartbeat(std::move(connection), clock);
}

}  // namespace

void set_pair_record_folder(std::filesystem::path folder) {
  std::lock_guard lock(g_folder_mutex);
  g_folder = std::move(folder);
}

Status keep_pair_record(const std::string& udid, const device::PairingFile& record) {
  const auto file = record_file(udid);
  if (!file) return fail_msg("no place for the pair record of " + udid);
  auto bytes = device::pairing_file_to_bytes(record);
  if (!bytes) return fail(std::move(bytes).error().context("writing the pair record"));
  const std::string text(bytes->begin(), bytes->end());
  // The records hold this computer's private keys: an owner-only folder and
  // file, whatever the umask and whatever an older copy was left with.
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  std::filesystem::permissions(file->parent_path(), std::filesystem::perms::owner_all, ec);
  if (kept_copy_unchanged(*file, text)) return {};
  return save_file_atomically(*file, text);
}

Result<device::PairingFile> kept_pair_record(const std::string& udid) {
  const auto file = record_file(udid);
  if (!file) return fail_msg("no pair record is kept for " + udid);
  auto text = read_file(*file);
  if (!text) return fail(std::move(text).error().context("reading the kept pair record"));
  const auto* data = reinterpret_cast<const std::uint8_t*>(text->data());
  return device::pairing_file_from_bytes(std::span(data, text->size()));
}

asio::awaitable<Result<device::PairingFile>> wifi_pair_record(std::string udid, Clock& clock) {
  auto connection = co_await connect_mux(clock);
  if (!connection) {
    if (auto kept = kept_pair_record(udid)) co_return std::move(*kept);
    co_return fail(std::move(connection).error());
  }
  co_return co_await device::mux_read_pair_record(*connection, std::move(udid));
}

asio::awaitable<std::expected<PhoneProvider, std::string>> open_phone_by_udid(
    ConnectedDevice device, Clock& clock) {
  if (!device.wifi_address) {
    auto found = co_await find_usb_phone(device.udid, clock);
    if (found) co_return PhoneProvider(std::move(*found));
    // The phone was on the cable when it was listed: the system multiplexer
    // gone since then means it was unplugged (the copy's lost-connection
    // sentence), not that it was never there.
    if (mux_waiting_for_cable())
      co_return std::unexpected(std::string(state::sentence::kPhoneDisconnected));
    co_return std::unexpected(std::move(found).error());
  }
  auto record =
      co_await with_timeout(clock, kWifiPairRecordLimit, wifi_pair_record(device.udid, clock));
  if (!record) co_return std::unexpected(std::string(state::sentence::kLostSightOfPhone));
  co_return PhoneProvider(device::TcpProvider(*device.wifi_address, std::nullopt,
                                              std::move(*record), std::string(kProviderLabel)),
                          device.udid);
}

asio::awaitable<void> start_wifi_heartbeat(PhoneProvider provider, Clock& clock) {
  if (provider.is_mux()) co_return;
  auto claim = HeartbeatClaim::take(provider.udid());
  if (!claim) co_return;
  auto connection = co_await with_timeout(clock, kHeartbeatOpenLimit,
                                          device::connect_service(provider, kHeartbeatService));
  if (!connection) {
    session_log()->warn("could not start the iPhone's heartbeat over the Wi-Fi: {}",
                        device_error_text(connection.error()));
    co_return;
  }
  // Nobody stops or waits for it: it ends with the phone's heartbeat.
  asio::co_spawn(own_strand(co_await asio::this_coro::executor),
                 keep_claimed_heartbeat(std::move(*connection), clock, std::move(*claim)),
                 asio::detached);
  co_await clock.sleep_for(kHeartbeatStartPause);
}

asio::awaitable<void> keep_heartbeat(device::DeviceConnection connection, Clock& clock) {
  std::uint64_t interval = 15;
  // Each round waits at least a second for the phone, and ends the task on
  // anything but a well-formed Interval; the count is only a backstop.
  for (std::uint64_t round = 0; round < (1ull << 40); ++round) {
    bool send_failed = false;
    auto ended = co_await one_round(connection, clock, interval, send_failed);
    if (send_failed) co_return;
    if (ended) {
      session_log()->info("the iPhone's heartbeat ended: {}", log::cut(device::to_string(*ended)));
      co_return;
    }
  }
}

}  // namespace zovazizor::devices
