/*
 * Turns the sidecar's arguments and environment into a NetmuxdSetup, or into a text naming the
 * first thing that does not fit. The arguments are checked by position, and the environment is
 * consulted only once they have passed.
 */
#include "fakes/fake_netmuxd.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

namespace zovazizor::fakes {

namespace {

// Accepts the text only if from_chars consumes all of it: "80x" stops early, "70000" overflows a
// 16-bit port, and both give nullopt, as does an empty text.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<NetmuxdSetup, std::string> parse_netmuxd_setup(
    std::span<const std::string> args, const std::function<const char*(const char*)>& getenv) {
  using std::unexpected;
  if (args.size() != 7) {
    return unexpected("expected --host 127.0.0.1 --port N --disable-mdns --plist-storage DIR");
  }
  if (args[0] != "--host" || args[1] != "127.0.0.1") return unexpected("--host must be 127.0.0.1");
  if (args[2] != "--port") return unexpected("--port must follow --host");
  const auto port = whole_number<std::uint16_t>(args[3]);
  if (!port || *port == 0) return unexpected("not a port: " + args[3]);
  if (args[4] != "--disable-mdns") return unexpected("--disable-mdns must follow --port");
  if (args[5] != "--plist-storage") return unexpected("--plist-storage must follow --disable-mdns");
  std::error_code ec;
  // The error_code overload keeps a failing lookup from throwing; it counts as no folder.
  if (!std::filesystem::is_directory(args[6], ec)) {
    return unexpected("the pair-record folder does not exist: " + args[6]);
  }
  const char* log = getenv("RUST_LOG");
  if (!log || std::string_view(log) != "warn") {
    return unexpected("RUST_LOG must be warn, not " + std::string(log ? log : "(unset)"));
  }

  NetmuxdSetup setup{.port = *port, .plist_storage = args[6]};
  if (const char* code = getenv(kNetmuxdExitCode)) {
    const auto c = whole_number<std::uint8_t>(code);
    if (!c) return unexpected(std::string(kNetmuxdExitCode) + " is no exit code");
    setup.exit_code = *c;
  }
  // Only the first character counts, so "1" switches it on and "0" leaves the port opening as
  // usual.
  if (const char* never = getenv(kNetmuxdNeverListen)) setup.never_listen = *never == '1';
  return setup;
}

}  // namespace zovazizor::fakes
