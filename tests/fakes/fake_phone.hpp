// The phone's side of lockdown, TLS and the services it starts, plugged into
// a FakeMux phone through its per-port handlers.
//
// Strict as the phone: request dictionaries must carry exactly the keys this
// program's client sends, in order; StartSession checks HostID and SystemBUID
// against the hosts the phone trusts (InvalidHostID for a stranger); the TLS
// switch presents the device certificate of the pair record (signed for the
// phone's own key) and requires the paired host certificate from the client.
// Pair runs a scripted Trust dialog.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "base/clock.hpp"
#include "base/plist.hpp"
#include "device/device_stream.hpp"
#include "device/pairing_file.hpp"
#include "fakes/fake_mux.hpp"

namespace zovazizor::fakes {

class FakePhone {
 public:
  enum class TrustAnswer { Pending, Accept, Deny, Locked };

  // Serves a started service; the stream is TLS already when the service asked for it.
  using ServiceHandler = std::function<asio::awaitable<void>(device::DeviceStream stream)>;

  struct Options {
    std::string product_version = "17.2";
    std::string wifi_address = "a4:83:e7:00:11:22";
    // Present a certificate for a key other than the phone's own.
    bool forged_certificate = false;
  };

  FakePhone(FakeMux& mux, std::string udid);
  FakePhone(FakeMux& mux, std::string udid, Options options);
  ~FakePhone();
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  const std::string& udid() const { return udid_; }
  // "RSA PUBLIC KEY" PEM text, as GetValue DevicePublicKey gives it.
  device::Bytes public_key_pem() const;

  // Values per domain ("" = no domain).
  void set_value(const std::string& domain, const std::string& key, plist::Value value);
  std::optional<plist::Value> value(const std::string& domain, const std::string& key) const;

  // Answers to the next Pair requests, in order; when none is left, Accept.
  void script_trust(std::vector<TrustAnswer> answers);
  // Every Pair request is answered "pending" (the question stays on screen)
  // until this is switched off; scripted answers come after.
  void set_trust_pending(bool pending);
  // Pair requests are answered "PasswordProtected" while `clock` is before
  // `until` (the person unlocks the phone then).
  void lock_until(const Clock& clock, Clock::SteadyTime until);
  // The reply to the next lockdown request, verbatim.
  void script_reply(plist::Dict reply);

  // Makes a pairing record for this phone (certificates signed as pairing
  // would) and trusts its host, as if paired earlier.
  device::PairingFile make_trusted_pairing(std::string host_id, std::string system_buid);
  void trust(const device::PairingFile& pairing);
  bool trusts(const std::string& host_id) const;
  // The phone forgets every computer it trusted (as after "Reset Location &
  // Privacy"): sessions are refused with InvalidHostID.
  void forget_hosts();

  // A silent phone takes lockdown requests (recording them) and never answers.
  void set_silent(bool silent);
  // The person keeps the phone's Wi-Fi connections off: SetValue of
  // "EnableWifiConnections" in "com.apple.mobile.wireless_lockdown" is
  // accepted and recorded, but the value reads back false.
  void keep_wifi_connections_off(bool off);
  // Answers this request ("SetValue", "GetValue", or "StartService" with the
  // service's name as the key) for this key with the phone's error text
  // instead.
  void refuse(std::string request, std::string key, std::string error);
  // SetValue of the key is accepted but leaves this value, which GetValue
  // then reads.
  void pin_value(const std::string& domain, const std::string& key, plist::Value value);
  // Serves lockdown directly over TCP, as the phone does on the Wi-Fi, on a
  // thread of its own; port 0 picks one. Gives the port. Services started
  // in such a session listen on a port of that address for one connection.
  std::uint16_t serve_direct(asio::ip::address address, std::uint16_t port = 0);
  // The same, giving 0 and the reason when the address cannot be served.
  std::uint16_t serve_direct(asio::ip::address address, std::uint16_t port,
                             boost::system::error_code& ec);

  // A service lockdown can start; the port is handed out at StartService.
  void serve_service(const std::string& name, ServiceHandler handler, bool tls);

  // A passcode-locked phone still holds sessions with a paired computer but
  // starts no service: StartService answers "PasswordProtected". Pairing is
  // scripted apart from this (script_trust with Locked).
  void set_locked(bool locked);

  // Every lockdown request, as received.
  std::vector<plist::Dict> requests() const;
  std::vector<std::string> violations() const;
  std::size_t pair_requests() const;
  std::size_t tls_handshakes() const;
  // How many certificates the client's last TLS Certificate message held.
  std::size_t client_certificates() const;

 private:
  struct Host {
    std::string system_buid;
    device::Bytes host_certificate;    // DER
    device::Bytes device_certificate;  // DER
  };
  struct Session;
  struct Keys;
  struct Direct;

  asio::awaitable<void> serve_lockdown(device::PlainStream stream, bool direct);
  std::optional<std::uint16_t> listen_direct_service(
      std::function<asio::awaitable<void>(device::PlainStream)> serve);
  asio::awaitable<void> direct_accept_loop();
  asio::awaitable<bool> tls_accept(device::DeviceStream& stream, const Host& host);
  plist::Dict handle(const plist::Dict& request, Session& session);
  void violation(std::string text);

  FakeMux& mux_;
  std::string udid_;
  Options options_;
  std::unique_ptr<Keys> keys_;

  mutable std::mutex mutex_;
  std::map<std::string, plist::Dict> values_;
  std::deque<TrustAnswer> trust_script_;
  std::deque<plist::Dict> reply_script_;
  std::map<std::string, Host> hosts_;
  struct Service {
    ServiceHandler handler;
    bool tls = false;
  };
  std::map<std::string, Service> services_;
  std::uint16_t next_port_ = 49152;
  bool locked_ = false;
  bool silent_ = false;
  bool trust_pending_ = false;
  const Clock* lock_clock_ = nullptr;
  Clock::SteadyTime locked_until_{};
  bool wifi_off_ = false;
  // (request, key) -> the error the phone answers instead.
  std::map<std::pair<std::string, std::string>, std::string> refusals_;
  // (domain, key) -> a value SetValue does not change.
  std::map<std::pair<std::string, std::string>, plist::Value> pinned_;
  std::unique_ptr<Direct> direct_;
  std::vector<plist::Dict> requests_;
  std::vector<std::string> violations_;
  std::size_t pair_requests_ = 0;
  std::size_t tls_handshakes_ = 0;
  std::size_t client_certificates_ = 0;
};

}  // namespace zovazizor::fakes
