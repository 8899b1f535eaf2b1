// A simulated device multiplexer with simulated phones, speaking the
// multiplexer's side of the protocol: 16-byte little-endian header, XML
// property-list requests, "Result" replies carrying the echoed tag.
//
// It is as strict as the real service about the request form (version 1,
// message 8, the required keys with their types) and records everything it
// was sent, plus every departure from the exact form this program's client
// is meant to write (key set and order), so tests can assert on both.
//
// It runs on its own thread and io_context, listening on 127.0.0.1 port 0 or
// on a UNIX socket. On a successful Connect the stream is handed to the
// handler registered for that phone and port (lockdown and the services plug
// in there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/plist.hpp"
#include "device/device_stream.hpp"
#include "device/usbmux.hpp"

namespace zovazizor::fakes {

namespace asio = boost::asio;

class FakeMux {
 public:
  // Serves one accepted Connect; owns the stream until it returns.
  using PortHandler = std::function<asio::awaitable<void>(device::PlainStream stream)>;

  struct Phone {
    std::string udid;
    std::uint32_t device_id = 1;
    std::string connection_type = "USB";  // "USB", "Network", or any other text
    std::optional<std::vector<std::uint8_t>> network_address;  // "NetworkAddress" bytes
  };

  // What goes wrong with the reply to the next request.
  enum class Fault {
    None,
    CloseWithoutReply,  // drop the connection instead of answering
    HalfHeader,         // 8 header bytes, then close
    HeaderOnly,         // a full header announcing a body, then close
    PartialBody,        // the header and half the body, then close
    LengthBelow16,      // a header whose length field is 8
    Oversized,          // a header announcing a 4 GiB body
    GarbageBody,        // a well-framed body that is no property list
    ArrayBody,          // a well-framed property list whose root is an array
    Silent,             // no answer; the connection stays open until the client gives up
  };

  struct Request {
    std::uint32_t length = 0, version = 0, message = 0, tag = 0;
    std::vector<std::uint8_t> packet;  // every byte, header included
    plist::Dict body;
    std::string message_type;
  };

  struct Options {
    // Listen on this UNIX socket path instead of 127.0.0.1.
    std::optional<std::filesystem::path> unix_path;
    // The 127.0.0.1 port to listen on; 0 takes a free one.
    std::uint16_t tcp_port = 0;
    // Keep pair records as files "UDID.plist" in this folder instead of in
    // memory (the folder must exist).
    std::optional<std::filesystem::path> pair_record_dir;
  };

  FakeMux();
  explicit FakeMux(Options options);
  ~FakeMux();
  FakeMux(const FakeMux&) = delete;
  FakeMux& operator=(const FakeMux&) = delete;

  device::MuxAddress address() const { return address_; }
  // In the USBMUXD_SOCKET_ADDRESS form.
  std::string address_text() const { return device::address_text(address_); }

  void add_phone(Phone phone);
  void remove_phone(std::uint32_t device_id);
  // The phone is still in the next device list, then missing from every
  // later one (connections to it still work: it is just leaving) until it
  // is added again.
  void remove_after_next_list(std::uint32_t device_id);
  // On a UNIX socket only, as the system's multiplexer that runs only while
  // a phone is on the cable: it stops listening and its socket file goes
  // (the last phone unplugged), or listens at the same path again (the
  // next one plugged in). Phones, pair records and scripts stay.
  void stop_listening();
  void listen_again();
  // A silent multiplexer accepts and reads requests (recording them) but
  // never answers one.
  void set_silent(bool silent);
  // A port on the phone with this udid that accepts Connect.
  void serve_port(const std::string& udid, std::uint16_t port, PortHandler handler);
  void set_pair_record(const std::string& udid, std::vector<std::uint8_t> record);
  std::optional<std::vector<std::uint8_t>> pair_record(const std::string& udid) const;
  void set_buid(std::string buid);

  // Faults and scripted replies apply to the next request, in order.
  void inject_fault(Fault fault);
  // The same for the next request of one message type only ("SavePairRecord").
  void inject_fault_for(std::string message_type, Fault fault);
  void script_reply_for(std::string message_type, plist::Dict reply);
  // After a DeletePairRecord of this udid, the next device list leaves the
  // phone out (it reconnects a moment later).
  void hide_after_delete(std::string udid);
  void script_reply(plist::Dict reply);
  // A reply body sent as it is (for example a binary property list).
  void script_reply_body(std::vector<std::uint8_t> body);

  std::vector<Request> requests() const;
  std::vector<std::string> violations() const;
  std::size_t connections_accepted() const;

  // The NetworkAddress bytes the multiplexer stores for a phone on the network.
  static std::vector<std::uint8_t> sockaddr_in_bytes(asio::ip::address_v4 address);
  static std::vector<std::uint8_t> sockaddr_in6_bytes(asio::ip::address_v6 address);

  // A handler that writes back every byte it reads.
  static PortHandler echo_handler();

 private:
  struct Scripted {
    Fault fault = Fault::None;
    std::optional<plist::Dict> reply;
    std::optional<std::vector<std::uint8_t>> body;
  };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(device::PlainStream stream);
  void violation(std::string text);
  // True when a record was there. Called with mutex_ held.
  bool erase_pair_record(const std::string& udid);
  // The record file of a udid; none for ids that are no plain file name.
  std::optional<std::filesystem::path> record_file(const std::string& udid) const;

  Options options_;
  asio::io_context io_;
  device::MuxAddress address_;
  struct Acceptors;
  std::unique_ptr<Acceptors> acceptors_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::vector<Phone> phones_;
  std::map<std::pair<std::string, std::uint16_t>, PortHandler> handlers_;
  std::map<std::string, std::vector<std::uint8_t>> pair_records_;
  std::string buid_ = "7A3F2C10-8D4E-4B6A-9C1D-2E5F6A7B8C9D";
  std::vector<Scripted> script_;
  std::vector<Request> requests_;
  std::vector<std::string> violations_;
  std::size_t accepted_ = 0;
  std::vector<std::uint32_t> leaving_;
  std::map<std::string, std::vector<Scripted>> typed_script_;
  std::set<std::string> hide_after_delete_;
  std::set<std::string> hidden_once_;
  std::set<std::uint32_t> unlisted_;
  bool silent_ = false;
};

}  // namespace zovazizor::fakes
