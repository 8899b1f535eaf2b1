// Client side of the device multiplexer protocol: where it listens, the
// packet framing, and the requests (ListDevices, pair records, ReadBUID,
// Connect).
//
// Every operation runs on the calling coroutine and keeps no threads, timers
// or retries: time limits and retries belong to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "device/device_connection.hpp"
#include "device/device_stream.hpp"
#include "device/pairing_file.hpp"

namespace zovazizor::device {

// ---- where the multiplexer listens ----

struct MuxAddress {
  struct TcpSocket {
    asio::ip::tcp::endpoint endpoint;
    friend bool operator==(const TcpSocket&, const TcpSocket&) = default;
  };
  // The Linux system multiplexer listens on a UNIX socket.
  struct UnixSocket {
    std::string path;
    friend bool operator==(const UnixSocket&, const UnixSocket&) = default;
  };
  std::variant<TcpSocket, UnixSocket> where;

  static MuxAddress tcp(asio::ip::address address, std::uint16_t port) {
    return {TcpSocket{asio::ip::tcp::endpoint(address, port)}};
  }
  static MuxAddress unix_socket(std::string path) { return {UnixSocket{std::move(path)}}; }
  friend bool operator==(const MuxAddress&, const MuxAddress&) = default;
};

inline constexpr std::string_view kSystemMuxSocketPath = "/var/run/usbmuxd";
inline constexpr std::string_view kMuxAddressEnv = "USBMUXD_SOCKET_ADDRESS";

// "TcpSocket(127.0.0.1:27015)", "TcpSocket([::1]:27015)", "UnixSocket(\"/path\")".
std::string debug_string(const MuxAddress& a);
// The text form `parse_mux_address` reads back: "127.0.0.1:27015",
// "[::1]:27015" or "UNIX:/path".
std::string address_text(const MuxAddress& a);
// "IPv4:port", "[IPv6]:port" (an IPv6 scope may follow a "%") or "UNIX:/path"
// (a path that fits a socket address). Absent for anything else; no name
// lookup ever happens.
std::optional<MuxAddress> parse_mux_address(std::string_view text);
// Where the system multiplexer's UNIX socket is looked for; a setting so that
// tests and unusual systems can point elsewhere. Safe from any thread.
std::string system_mux_socket_path();
void set_system_mux_socket_path(std::string path);
// The system multiplexer: its UNIX socket, whether it is there now or not.
// Never a loopback TCP port: any local user may listen on one and would be
// handed this computer's phones and pairing keys.
MuxAddress default_mux_address();

// Where the system multiplexer's program is looked for; a setting like the
// socket path above. The first is Debian's.
std::vector<std::string> system_mux_programs();
void set_system_mux_programs(std::vector<std::string> paths);
// The system multiplexer is installed (its program is there). The system
// starts it only while an iPhone is on the cable, so its socket comes and
// goes with the cable.
bool system_mux_installed();
// Installed, and its socket is not there: no iPhone is on the cable. Every
// other state (a socket that refuses, nothing installed) is no such answer.
bool system_mux_waiting_for_cable();
// The address USBMUXD_SOCKET_ADDRESS names: set, valid UTF-8 and parsable
// by `parse_mux_address`; absent otherwise.
std::optional<MuxAddress> mux_address_in_env();
// `mux_address_in_env`, else `default_mux_address` (an unusable value means
// the system's socket, like no value).
MuxAddress mux_address_from_env();
// The address is the system multiplexer's socket, by the place its path
// leads to ("/run/usbmuxd" and "/var/run/usbmuxd" are one on Debian).
bool is_system_mux_address(const MuxAddress& address);

// ---- transport ----

// Connects to the multiplexer; Socket on failure. Nothing is written.
asio::awaitable<Result<PlainStream>> mux_open(const MuxAddress& address);

struct MuxConnection {
  MuxConnection(PlainStream plain, std::uint32_t tag_) : stream(std::move(plain)), tag(tag_) {}
  // Always plain: the multiplexer protocol itself is never encrypted.
  DeviceStream stream;
  // Copied into the header of every packet this connection writes.
  std::uint32_t tag = 0;
};

inline constexpr std::uint32_t kMuxHeaderSize = 16;
inline constexpr std::uint32_t kMuxVersion = 1;
inline constexpr std::uint32_t kMuxPlistMessage = 8;
// No multiplexer reply comes near this; a larger announced body is refused
// before anything is allocated for it.
inline constexpr std::uint32_t kMuxMaxBody = 16 * 1024 * 1024;

// The packet a request dictionary becomes: 16-byte little-endian header
// (length, version 1, message 8, tag) and the dictionary as XML.
Result<std::vector<std::uint8_t>> mux_frame(const plist::Dict& request, std::uint32_t tag);

asio::awaitable<Status> mux_send_plist(MuxConnection& connection, plist::Dict request);
// Reads one reply packet; its version, message and tag are not examined.
asio::awaitable<Result<plist::Dict>> mux_read_plist(MuxConnection& connection);

// ---- requests ----

struct MuxConnectionType {
  enum class Kind { Usb, Network, Unknown };
  Kind kind = Kind::Usb;
  asio::ip::address address;  // Network
  std::string text;           // Unknown
  friend bool operator==(const MuxConnectionType&, const MuxConnectionType&) = default;
};
// "Usb", "Network(192.168.1.20)", "Unknown(\"usb\")".
std::string debug_string(const MuxConnectionType& t);

struct MuxDevice {
  MuxConnectionType connection_type;
  std::string udid;
  std::uint32_t device_id = 0;
  friend bool operator==(const MuxDevice&, const MuxDevice&) = default;
};

// One "DeviceList" entry as read.
struct MuxDeviceRecord {
  std::uint32_t device_id = 0;
  std::string connection_type;
  std::optional<std::vector<std::uint8_t>> network_address;
  std::string serial_number;
};

// The request dictionaries, keys in the order the multiplexer is sent them.
plist::Dict mux_list_devices_request();
plist::Dict mux_read_pair_record_request(const std::string& udid);
plist::Dict mux_save_pair_record_request(const std::string& udid, std::vector<std::uint8_t> record);
plist::Dict mux_delete_pair_record_request(const std::string& udid);
plist::Dict mux_read_buid_request();
plist::Dict mux_connect_request(std::uint32_t device_id, std::uint16_t port);

// Reads a ListDevices reply strictly (Plist on a missing key or wrong type,
// at any level).
Result<std::vector<MuxDeviceRecord>> mux_parse_device_list(const plist::Dict& reply);
// Absent when the record is rejected (a warning is logged).
std::optional<MuxDevice> mux_device_from_record(MuxDeviceRecord record);

asio::awaitable<Result<std::vector<MuxDevice>>> mux_list_devices(MuxConnection& connection);
asio::awaitable<Result<PairingFile>> mux_read_pair_record(MuxConnection& connection,
                                                          std::string udid);
asio::awaitable<Status> mux_save_pair_record(MuxConnection& connection, std::string udid,
                                             std::vector<std::uint8_t> record);
asio::awaitable<Status> mux_delete_pair_record(MuxConnection& connection, std::string udid);
asio::awaitable<Result<std::string>> mux_read_buid(MuxConnection& connection);
// On success the multiplexer stream now reaches the phone's `port` and
// becomes the stream of the returned connection. `port` is in host order.
asio::awaitable<Result<DeviceConnection>> mux_connect(MuxConnection connection,
                                                      std::uint32_t device_id, std::uint16_t port,
                                                      std::string label);

}  // namespace zovazizor::device
