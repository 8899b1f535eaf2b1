// The program's one mDNS/DNS-SD daemon: announces the LAN server and browses
// for phones. On Linux it is Avahi: the system daemon over D-Bus where one
// answers, else the embeddable responder on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::network {

// One DNS-SD service registration.
struct MdnsService {
  std::string type;      // "_tolvo-zovazizor._tcp" (the domain is always local)
  std::string instance;  // "Tolvo Zovazedez 1a2b3c4d"
  std::string host;      // "tolvo-companion-1a2b3c4d.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  friend bool operator==(const MdnsService&, const MdnsService&) = default;
};

// Why a registration or a browse failed.
struct MdnsError {
  enum class Kind : std::uint8_t {
    Describe,  // the daemon refused a name, type or TXT entry
    Announce,  // the registration itself (commit) failed
    Browse,
  };
  Kind kind = Kind::Announce;
  std::string message;
};
std::string to_string(const MdnsError& e);

// One result of a browse, delivered on the daemon's own thread.
struct BrowseEvent {
  enum class Kind : std::uint8_t {
    Resolved,  // an instance resolved on one interface and protocol
    Removed,   // the instance went on that interface and protocol
  };
  Kind kind = Kind::Resolved;
  std::string instance;
  int interface = 0;
  int protocol = 0;  // 4 or 6
  std::optional<boost::asio::ip::address> address;
  std::string host;  // the SRV target, as resolved
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;
  // Registers and announces one service; kept for the daemon's life.
  virtual Status register_service(const MdnsService& service) = 0;
  // Browses a service type ("_apple-mobdev2._tcp") and resolves every
  // instance; `on_event` runs on the daemon's thread until the daemon goes.
  // A browse asked for while the system daemon is away is kept and starts
  // when the daemon is back.
  virtual Status browse(const std::string& type,
                        std::function<void(const BrowseEvent&)> on_event) = 0;
};

// Makes the daemon for a host label ("tolvo-companion-1a2b3c4d"); an error
// when no mDNS stack can be had.
using MdnsFactory =
    std::function<Result<std::shared_ptr<MdnsDaemon>>(const std::string& host_label)>;

// The Avahi daemon: the system one when it answers, else embedded.
Result<std::shared_ptr<MdnsDaemon>> make_avahi_daemon(const std::string& host_label);
// Only the system daemon; an error when none answers on the system bus.
Result<std::shared_ptr<MdnsDaemon>> make_system_avahi_daemon();
// Only the embedded responder (tests in namespaces, minimal systems).
Result<std::shared_ptr<MdnsDaemon>> make_embedded_avahi_daemon(const std::string& host_label);

// Replaces the factory that `mdns_daemon` uses (tests); empty restores Avahi.
void set_mdns_factory(MdnsFactory factory);

// The state's one daemon, created on first use through the factory, or none
// when that failed (never tried again). Filled once even under races; blocks
// while the daemon is created.
std::shared_ptr<MdnsDaemon> mdns_daemon(state::AppState& state);

// "tolvo-companion-" + the first 8 characters of the companion id.
std::string companion_host_label(std::string_view companion_id);

}  // namespace zovazizor::network
