/*
 * Plays a phone's lockdown service, so that pairing, sessions and service starts can be tested
 * without a device. Connections arrive through the multiplexer or, after serve_direct, on a TCP
 * port of the phone's own; both run serve_lockdown, which reads a request, lets handle work out
 * the reply and sends it. TLS is switched by that loop after the reply is out, on flags that
 * handle leaves in the Session. A started service gets its own port, and its handler runs there,
 * behind TLS if it was registered so. Tests change settings and read records from their own thread
 * while connections are served on others, so the shared state is guarded by mutex_.
 */
#include "fakes/fake_phone.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/detached.hpp>

#include <boost/asio/co_spawn.hpp>

#include <thread>

#include "fakes/dict_keys.hpp"
#include "fakes/plist_wire.hpp"

#include <array>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "device/pair_certificates.hpp"

namespace zovazizor::fakes {

namespace {

using device::Bytes;
// The phone refuses absurd messages long before this.
constexpr std::uint32_t kMaxServiceRequest = 1 << 20;

plist::Dict error_reply(const std::string& request, const std::string& error) {
  return plist::Dict{{"Request", plist::Value(request)}, {"Error", plist::Value(error)}};
}

Bytes cert_der_from_pem(const Bytes& pem) {
  std::string error;
  auto der = device::pem_first_section(
      std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()), "CERTIFICATE",
      &error);
  return der ? *der : Bytes{};
}

}  // namespace

// Owns both keys. The forger's stays null unless a forged certificate was asked for, which
// EVP_PKEY_free accepts.
struct FakePhone::Keys {
  EVP_PKEY* phone = nullptr;
  EVP_PKEY* forger = nullptr;
  Bytes forged_cert;  // DER, self-signed "Device" for the forger's key
  ~Keys() {
    EVP_PKEY_free(phone);
    EVP_PKEY_free(forger);
  }
};

// State of one lockdown connection. The two "after this reply" flags are requests from handle to
// serve_lockdown, while tls says what is in force now and decides which requests are allowed.
struct FakePhone::Session {
  std::optional<Host> host;  // set by a successful StartSession
  bool start_tls = false;    // after this reply
  bool stop_tls = false;     // after this reply
  bool tls = false;
  bool direct = false;  // over the Wi-Fi face, not the multiplexer
};

FakePhone::FakePhone(FakeMux& mux, std::string udid) : FakePhone(mux, std::move(udid), Options{}) {}

// The key must be generated before the values are filled in, because DevicePublicKey is encoded
// from it. The handler given to the multiplexer captures this, so the phone has to outlive the
// connections served through it.
FakePhone::FakePhone(FakeMux& mux, std::string udid, Options options)
    : mux_(mux), udid_(std::move(udid)), options_(std::move(options)), keys_(new Keys) {
  keys_->phone = EVP_RSA_gen(2048);
  if (options_.forged_certificate) {
    keys_->forger = EVP_RSA_gen(2048);
    auto der = device::make_pair_certificate(keys_->forger, keys_->forger, "Device");
    if (der) keys_->forged_cert = std::move(*der);
  }
  plist::Dict none{
      {"ProductVersion", plist::Value(options_.product_version)},
      {"DevicePublicKey", plist::Value(public_key_pem())},
      {"WiFiAddress", plist::Value(options_.wifi_address)},
      {"UniqueDeviceID", plist::Value(udid_)},
      {"DeviceName", plist::Value("Test iPhone")},
      {"ProductType", plist::Value("iPhone15,2")},
      {"DeviceClass", plist::Value("iPhone")},
  };
  values_[""] = std::move(none);
  mux_.serve_port(udid_, 62078, [this](device::PlainStream stream) {
    return serve_lockdown(std::move(stream), false);
  });
}

// The destructor stops the context and joins the thread before any member goes, so no coroutine is
// running while they are destroyed. io is declared first and thus destroyed last, after the
// acceptor that uses it.
struct FakePhone::Direct {
  asio::io_context io;
  asio::ip::address address;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  ~Direct() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

FakePhone::~FakePhone() = default;

// Each connection gets a coroutine of its own, so a client that keeps its connection open does not
// hold up the next accept. An accept error arrives as a value, not as an exception, and ends the
// loop.
asio::awaitable<void> FakePhone::direct_accept_loop() {
  for (;;) {
    auto [ec, socket] =
        co_await direct_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(direct_->io, serve_lockdown(device::PlainStream(std::move(socket)), true),
                   asio::detached);
  }
}

// The key is matched against "Key" for GetValue and SetValue and against the service name for
// StartService. A lookup does not use the refusal up, so it applies to later requests as well;
// refusing the same pair again replaces the error text.
void FakePhone::refuse(std::string request, std::string key, std::string error) {
  std::lock_guard lock(mutex_);
  refusals_[{std::move(request), std::move(key)}] = std::move(error);
}

// The value goes to two places: values_ is what GetValue reads, and the entry in pinned_ makes
// SetValue report success while leaving the stored value alone. set_value does not look at pins
// and can still change it.
void FakePhone::pin_value(const std::string& domain, const std::string& key, plist::Value value) {
  std::lock_guard lock(mutex_);
  pinned_[{domain, key}] = value;
  values_[domain].set(key, std::move(value));
}

std::uint16_t FakePhone::serve_direct(asio::ip::address address, std::uint16_t port) {
  boost::system::error_code ec;
  const std::uint16_t bound = serve_direct(address, port, ec);
  if (ec) throw boost::system::system_error(ec, "serve_direct");
  return bound;
}

// Returns the port really bound, which matters when port is 0 and the system picks one. On failure
// ec is set, direct_ is empty again and the result is 0. A second call first builds a new Direct,
// and replacing the old one stops its thread.
std::uint16_t FakePhone::serve_direct(asio::ip::address address, std::uint16_t port,
                                      boost::system::error_code& ec) {
  direct_ = std::make_unique<Direct>();
  direct_->address = address;
  const asio::ip::tcp::endpoint endpoint(address, port);
  direct_->acceptor.open(endpoint.protocol(), ec);
  // Lets a fixed port be bound again soon after an earlier listener on it has closed, while old
  // connections may still linger.
  if (!ec) direct_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) direct_->acceptor.bind(endpoint, ec);
  if (!ec) direct_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    direct_.reset();
    return 0;
  }
  const std::uint16_t bound = direct_->acceptor.local_endpoint().port();
  // The accept loop must be queued before the thread starts: run() returns at once when the
  // context has no work, and then nobody would accept.
  asio::co_spawn(direct_->io, direct_accept_loop(), asio::detached);
  direct_->thread = std::thread([d = direct_.get()] { d->io.run(); });
  return bound;
}

// Needs direct_, so it is meant for sessions that came in over the direct port. The socket is
// already listening when the port number is returned, so a client may connect as soon as it has
// read the reply. The coroutine shares ownership of the acceptor, which keeps it alive after this
// function returns.
std::optional<std::uint16_t> FakePhone::listen_direct_service(
    std::function<asio::awaitable<void>(device::PlainStream)> serve) {
  // A service's port takes one connection, on the phone's own address.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(direct_->io);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint endpoint(direct_->address, 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(1, ec);
  if (ec) return std::nullopt;
  const std::uint16_t port = acceptor->local_endpoint().port();
  asio::co_spawn(
      direct_->io,
      [acceptor, serve = std::move(serve)]() -> asio::awaitable<void> {
        auto [accept_ec, socket] =
            co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        // Closed right after the first accept, whatever its outcome, so that a second connection
        // to this port is not served.
        acceptor->close();
        if (accept_ec) co_return;
        co_await serve(device::PlainStream(std::move(socket)));
      },
      asio::detached);
  return port;
}

Bytes FakePhone::public_key_pem() const {
  // PKCS#1 "RSA PUBLIC KEY", as the phone hands it out.
  unsigned char* der = nullptr;
  // With a null pointer i2d_PublicKey allocates the buffer itself, hence the OPENSSL_free below. A
  // negative length on failure becomes an empty body.
  const int n = i2d_PublicKey(keys_->phone, &der);
  Bytes body(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock writes;
  // the resize drops that one again. The 270 bytes of a 2048-bit key give 360 characters in a
  // buffer of 361, cut into five lines of 64 and one of 40.
  std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), body.data(),
                                  static_cast<int>(body.size()));
  b64.resize(len);
  std::string pem = "-----BEGIN RSA PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END RSA PUBLIC KEY-----\n";
  return Bytes(pem.begin(), pem.end());
}

void FakePhone::set_value(const std::string& domain, const std::string& key, plist::Value value) {
  std::lock_guard lock(mutex_);
  values_[domain].set(key, std::move(value));
}

// Returns a copy, because a pointer into values_ could be invalidated by a SetValue on another
// thread once the lock is released.
std::optional<plist::Value> FakePhone::value(const std::string& domain,
                                             const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(domain);
  if (it == values_.end()) return std::nullopt;
  const plist::Value* v = it->second.find(key);
  return v ? std::optional<plist::Value>(*v) : std::nullopt;
}

// Answers are appended and taken one for each Pair request that passes the checks; with none left,
// the phone accepts. While lock_until or set_trust_pending decides the answer, the script is not
// used up.
void FakePhone::script_trust(std::vector<TrustAnswer> answers) {
  std::lock_guard lock(mutex_);
  trust_script_.insert(trust_script_.end(), answers.begin(), answers.end());
}

// The next request takes this reply whatever its name. It is still recorded, but it is neither
// checked nor carried out: a scripted StartSession reply, for instance, does not lead to a TLS
// handshake.
void FakePhone::script_reply(plist::Dict reply) {
  std::lock_guard lock(mutex_);
  reply_script_.push_back(std::move(reply));
}

// Makes a pairing as if Pair had already succeeded: the certificates are issued for this phone's
// key and the host is registered through trust, so StartSession works straight away. One
// certificate and one private key serve as both host and root.
device::PairingFile FakePhone::make_trusted_pairing(std::string host_id, std::string system_buid) {
  auto certs = device::generate_pair_certificates(public_key_pem());
  device::PairingFile p;
  p.device_certificate = cert_der_from_pem(certs->device_certificate);
  p.host_certificate = cert_der_from_pem(certs->host_certificate);
  p.root_certificate = p.host_certificate;
  p.host_private_key = certs->private_key;
  p.root_private_key = certs->private_key;
  p.host_id = std::move(host_id);
  p.system_buid = std::move(system_buid);
  p.wifi_mac_address = options_.wifi_address;
  trust(p);
  return p;
}

// Keyed by host id, so trusting the same id again replaces its certificates and system BUID.
void FakePhone::trust(const device::PairingFile& pairing) {
  std::lock_guard lock(mutex_);
  hosts_[pairing.host_id] =
      Host{pairing.system_buid, pairing.host_certificate, pairing.device_certificate};
}

bool FakePhone::trusts(const std::string& host_id) const {
  std::lock_guard lock(mutex_);
  return hosts_.contains(host_id);
}

void FakePhone::serve_service(const std::string& name, ServiceHandler handler, bool tls) {
  std::lock_guard lock(mutex_);
  services_[name] = Service{std::move(handler), tls};
}

// Makes StartService answer PasswordProtected. Pairing is not affected by this flag; lock_until
// covers that.
void FakePhone::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

void FakePhone::set_trust_pending(bool pending) {
  std::lock_guard lock(mutex_);
  trust_pending_ = pending;
}

// Pair answers PasswordProtected as long as the clock is before until, and no longer at that very
// instant. Only the clock's address is kept, so it must live as long as requests are served.
void FakePhone::lock_until(const Clock& clock, Clock::SteadyTime until) {
  std::lock_guard lock(mutex_);
  lock_clock_ = &clock;
  locked_until_ = until;
}

// Sessions already started carry their own copy of the host and go on; a later StartSession gets
// InvalidHostID until the host is trusted again.
void FakePhone::forget_hosts() {
  std::lock_guard lock(mutex_);
  hosts_.clear();
}

void FakePhone::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void FakePhone::keep_wifi_connections_off(bool off) {
  std::lock_guard lock(mutex_);
  wifi_off_ = off;
}

std::vector<plist::Dict> FakePhone::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::string> FakePhone::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
std::size_t FakePhone::pair_requests() const {
  std::lock_guard lock(mutex_);
  return pair_requests_;
}
std::size_t FakePhone::tls_handshakes() const {
  std::lock_guard lock(mutex_);
  return tls_handshakes_;
}

// The number sent in the latest handshake that got as far as checking the client's certificate,
// not a sum over handshakes.
std::size_t FakePhone::client_certificates() const {
  std::lock_guard lock(mutex_);
  return client_certificates_;
}

void FakePhone::violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

// Runs the server side of a handshake with the device certificate from the pairing and the phone's
// key, so a pairing made for another key fails before anything is sent. With forged_certificate
// both come from the forger: they fit each other, so loading succeeds, but the client is shown a
// certificate it did not pair with.
asio::awaitable<bool> FakePhone::tls_accept(device::DeviceStream& stream, const Host& host) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  SSL_CTX* raw = ctx.native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  const Bytes& cert_der =
      options_.forged_certificate ? keys_->forged_cert : host.device_certificate;
  EVP_PKEY* key = options_.forged_certificate ? keys_->forger : keys_->phone;
  // d2i_X509 moves the pointer it is given, so it gets a copy. The context takes its own reference
  // to the certificate, which is why ours is freed whether or not loading worked.
  const unsigned char* p = cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  const bool loaded = cert && SSL_CTX_use_certificate(raw, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(raw, key) == 1 && SSL_CTX_check_private_key(raw) == 1;
  X509_free(cert);
  if (!loaded) {
    violation("pair record's device certificate does not match the phone's key");
    co_return false;
  }
  auto& tls = stream.wrap_tls(ctx);
  // Only the host the phone paired with may talk TLS to it.
  tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  const Bytes expected = host.host_certificate;
  // OpenSSL's own verdict, the unnamed bool, is ignored: no authority is loaded into ctx, so it
  // could not vouch for the host certificate. What decides is that the leaf, encoded back to DER,
  // equals the paired certificate byte for byte.
  tls.set_verify_callback([this, expected](bool, asio::ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    // What the client sent, leaf included, as the phone received it.
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
      std::lock_guard lock(mutex_);
      client_certificates_ = static_cast<std::size_t>(sk_X509_num(sent));
    }
    if (X509_STORE_CTX_get_error_depth(store) != 0) {
      violation("client sent more than its host certificate");
      return false;
    }
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    unsigned char* der = nullptr;
    const int n = i2d_X509(leaf, &der);
    const bool same = n > 0 && Bytes(der, der + n) == expected;
    OPENSSL_free(der);
    if (!same) violation("client certificate is not the paired host certificate");
    return same;
  });
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  // Locked only after the handshake, because the verify callback above takes the same mutex while
  // it runs.
  std::lock_guard lock(mutex_);
  ++tls_handshakes_;
  co_return true;
}

// Serves one connection until the client closes it, a message is unreadable, or a send or
// handshake fails. A plain close is no violation, but an oversized or non-dictionary message is
// recorded as one.
asio::awaitable<void> FakePhone::serve_lockdown(device::PlainStream plain, bool direct) {
  device::DeviceStream stream(std::move(plain));
  Session session;
  session.direct = direct;
  for (;;) {
    const auto frame = co_await read_frame(stream, kMaxServiceRequest);
    if (frame.end == Frame::End::TooLong) violation("oversized lockdown message");
    if (frame.end != Frame::End::Whole) co_return;
    const auto request = xml_dict(frame.body);
    if (!request) {
      violation("lockdown message is not an XML dictionary");
      co_return;
    }
    const plist::Dict reply = handle(*request, session);
    bool silent = false;
    {
      std::lock_guard lock(mutex_);
      silent = silent_;
    }
    // The request has been handled by now, so it is recorded and its effects stay; only the answer
    // is missing, and the connection remains open for the next request.
    if (silent) continue;
    if (!co_await send_message(stream, reply)) co_return;
    // The reply to StartSession has to leave in the clear, since the client starts its handshake
    // only after reading it. tls becomes true only when the handshake has succeeded.
    if (session.start_tls) {
      session.start_tls = false;
      if (!co_await tls_accept(stream, *session.host)) co_return;
      session.tls = true;
    }
    // The mirror case: the StopSession reply still went out encrypted, and only then is the TLS
    // layer taken off. Dropping the host means a new StartSession is needed.
    if (session.stop_tls) {
      session.stop_tls = false;
      session.tls = false;
      session.host.reset();
      stream.unwrap_tls();
    }
  }
}

// Works out the reply to one request without touching the stream. Each request is recorded first,
// then a scripted reply wins, and only then is the request checked by name. mutex_ is held in
// short scopes because violation and public methods such as requests lock it too.
plist::Dict FakePhone::handle(const plist::Dict& req, Session& session) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    if (!reply_script_.empty()) {
      plist::Dict r = std::move(reply_script_.front());
      reply_script_.pop_front();
      return r;
    }
  }
  const std::string* request = req.get_string("Request");
  if (!request) {
    violation("request without Request");
    return error_reply("", "MalformedCommand");
  }
  const std::string& name = *request;
  // Exactly the key order the client is meant to write.
  auto expect_keys = [&](std::vector<std::string> keys) {
    if (keys_of(req) != keys) {
      violation(name + " keys " + join_keys(keys_of(req)) + ", expected " + join_keys(keys));
      return false;
    }
    return true;
  };
  // Label and Request are required, the other keys may be absent, but those present must stand in
  // the listed order and no unlisted key may appear. For GetValue, Label, Request, Key passes with
  // or without a Domain after it; Domain before Key is a violation.
  auto optional_keys = [&](std::vector<std::string> keys) {
    std::vector<std::string> want;
    for (const auto& k : keys) {
      if (req.contains(k) || k == "Label" || k == "Request") want.push_back(k);
    }
    return expect_keys(want);
  };

  if (name == "QueryType") {
    if (!expect_keys({"Label", "Request"})) return error_reply(name, "MalformedCommand");
    return plist::Dict{{"Request", plist::Value(name)},
                       {"Type", plist::Value("com.apple.mobile.lockdown")}};
  }
  if (name == "GetValue") {
    if (!optional_keys({"Label", "Request", "Key", "Domain"})) {
      return error_reply(name, "MalformedCommand");
    }
    const std::string domain = req.get_string("Domain") ? *req.get_string("Domain") : "";
    const std::string* key = req.get_string("Key");
    // Without a session the phone tells only what pairing needs.
    static const std::vector<std::string> kPublic = {"ProductVersion", "DevicePublicKey",
                                                     "WiFiAddress",    "UniqueDeviceID",
                                                     "ProductType",    "DeviceClass"};
    // Outside TLS a request needs a Key from the public list and no domain. DeviceName, for
    // example, is stored but gives GetProhibited, as does asking for the whole dictionary by
    // leaving Key out.
    if (!session.tls && (!domain.empty() || !key ||
                         std::find(kPublic.begin(), kPublic.end(), *key) == kPublic.end())) {
      return error_reply(name, "GetProhibited");
    }
    std::lock_guard lock(mutex_);
    if (key) {
      if (auto r = refusals_.find({name, *key}); r != refusals_.end())
        return error_reply(name, r->second);
    }
    auto it = values_.find(domain);
    plist::Dict reply{{"Request", plist::Value(name)}};
    // Without a Key the reply carries the whole domain, and refusals, which are set for single
    // keys, do not come into it.
    if (!key) {
      if (it == values_.end()) return error_reply(name, "MissingValue");
      reply.set("Value", plist::Value(it->second));
      return reply;
    }
    const plist::Value* v = it == values_.end() ? nullptr : it->second.find(*key);
    if (!v) return error_reply(name, "MissingValue");
    reply.set("Key", plist::Value(*key));
    reply.set("Value", *v);
    return reply;
  }
  if (name == "SetValue") {
    if (!optional_keys({"Label", "Request", "Key", "Value", "Domain"}) || !req.get_string("Key") ||
        !req.find("Value")) {
      return error_reply(name, "MalformedCommand");
    }
    if (!session.tls) return error_reply(name, "SessionInactive");
    const std::string domain = req.get_string("Domain") ? *req.get_string("Domain") : "";
    std::lock_guard lock(mutex_);
    const std::string& key = *req.get_string("Key");
    // A refusal is looked at first and is reported as an error. A pin and the Wi-Fi switch instead
    // answer with success and keep their own value, which the client only notices by reading it
    // back.
    if (auto r = refusals_.find({name, key}); r != refusals_.end())
      return error_reply(name, r->second);
    if (pinned_.contains({domain, key})) return plist::Dict{{"Request", plist::Value(name)}};
    if (wifi_off_ && domain == "com.apple.mobile.wireless_lockdown" &&
        key == "EnableWifiConnections") {
      values_[domain].set(key, plist::Value(false));
    } else {
      values_[domain].set(key, *req.find("Value"));
    }
    return plist::Dict{{"Request", plist::Value(name)}};
  }
  if (name == "Pair") {
    {
      std::lock_guard lock(mutex_);
      // Counted before any check, so malformed and refused requests are included.
      ++pair_requests_;
    }
    const plist::Dict* record = req.get_dict("PairRecord");
    const plist::Dict* options = req.get_dict("PairingOptions");
    if (!optional_keys(
            {"Label", "Request", "HostName", "PairRecord", "ProtocolVersion", "PairingOptions"}) ||
        !record || !options || !req.get_string("ProtocolVersion") ||
        *req.get_string("ProtocolVersion") != "2" ||
        options->get_bool("ExtendedPairingErrors") != std::optional<bool>(true) ||
        keys_of(*record) != std::vector<std::string>{"DevicePublicKey", "DeviceCertificate",
                                                     "HostCertificate", "HostID", "RootCertificate",
                                                     "RootPrivateKey", "WiFiMACAddress",
                                                     "SystemBUID"}) {
      violation("malformed Pair request");
      return error_reply(name, "MalformedCommand");
    }
    const plist::Data* pub = record->get_data("DevicePublicKey");
    const plist::Data* device_pem = record->get_data("DeviceCertificate");
    const plist::Data* host_pem = record->get_data("HostCertificate");
    const std::string* host_id = record->get_string("HostID");
    const std::string* buid = record->get_string("SystemBUID");
    // The key is compared as PEM bytes, so the client must send back exactly what GetValue gave
    // it, line breaks included.
    if (!pub || *pub != public_key_pem() || !device_pem || !host_pem || !host_id || !buid) {
      violation("Pair record does not carry this phone's key");
      return error_reply(name, "MalformedCommand");
    }
    // The device certificate must certify this phone's key, signed by the host key.
    const Bytes device_der = cert_der_from_pem(*device_pem);
    const Bytes host_der = cert_der_from_pem(*host_pem);
    const unsigned char* p1 = device_der.data();
    const unsigned char* p2 = host_der.data();
    X509* dc = d2i_X509(nullptr, &p1, static_cast<long>(device_der.size()));
    X509* hc = d2i_X509(nullptr, &p2, static_cast<long>(host_der.size()));
    // Both calls can also return zero or negative values, so only 1 counts as a match. Null
    // certificates stop the chain before they are used.
    const bool sound = dc && hc && EVP_PKEY_eq(X509_get0_pubkey(dc), keys_->phone) == 1 &&
                       X509_verify(dc, X509_get0_pubkey(hc)) == 1;
    X509_free(dc);
    X509_free(hc);
    if (!sound) {
      violation("Pair certificates do not verify");
      return error_reply(name, "MalformedCommand");
    }
    TrustAnswer answer = TrustAnswer::Accept;
    {
      // The timed lock goes before the pending dialog, and both go before the script. With Deny
      // scripted and the lock still running, the answer is Locked, and Deny waits for a later
      // request.
      std::lock_guard lock(mutex_);
      if (lock_clock_ && lock_clock_->steady_now() < locked_until_) {
        answer = TrustAnswer::Locked;
      } else if (trust_pending_) {
        answer = TrustAnswer::Pending;
      } else if (!trust_script_.empty()) {
        answer = trust_script_.front();
        trust_script_.pop_front();
      }
    }
    switch (answer) {
      case TrustAnswer::Pending:
        return error_reply(name, "PairingDialogResponsePending");
      case TrustAnswer::Deny:
        return error_reply(name, "UserDeniedPairing");
      case TrustAnswer::Locked:
        return error_reply(name, "PasswordProtected");
      case TrustAnswer::Accept:
        break;
    }
    {
      std::lock_guard lock(mutex_);
      // Stored only after an Accept, in DER, the form tls_accept compares and loads. Pairing again
      // with the same host id replaces the entry.
      hosts_[*host_id] = Host{*buid, host_der, device_der};
    }
    return plist::Dict{{"Request", plist::Value(name)},
                       {"EscrowBag", plist::Value(plist::Data{0xE5, 0xC0, 0xBA, 0x60})}};
  }
  if (name == "StartSession") {
    if (!expect_keys({"Label", "Request", "HostID", "SystemBUID"})) {
      return error_reply(name, "MalformedCommand");
    }
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(*req.get_string("HostID"));
    // An unknown host id and a known one with a different system BUID get the same error.
    if (it == hosts_.end() || it->second.system_buid != *req.get_string("SystemBUID")) {
      return error_reply(name, "InvalidHostID");
    }
    // A copy, so the handshake that follows the reply does not depend on hosts_ staying unchanged.
    session.host = it->second;
    session.start_tls = true;
    return plist::Dict{{"Request", plist::Value(name)},
                       {"EnableSessionSSL", plist::Value(true)},
                       {"SessionID", plist::Value("5D2A1F0C-7B3E-4C9A-8E1D-0F2B3C4D5E6F")}};
  }
  if (name == "StopSession") {
    if (!expect_keys({"Label", "Request", "SessionID"}))
      return error_reply(name, "MalformedCommand");
    if (!session.tls) return error_reply(name, "SessionInactive");
    session.stop_tls = true;
    return plist::Dict{{"Request", plist::Value(name)}};
  }
  if (name == "StartService") {
    if (!expect_keys({"Request", "Service"})) return error_reply(name, "MalformedCommand");
    if (!session.tls) return error_reply(name, "SessionInactive");
    const std::string service = *req.get_string("Service");
    Service entry;
    std::uint16_t port = 0;
    {
      std::lock_guard lock(mutex_);
      // A locked phone answers PasswordProtected even for services that are refused or unknown;
      // after that a refusal goes before InvalidService.
      if (locked_) return error_reply(name, "PasswordProtected");
      if (auto r = refusals_.find({name, service}); r != refusals_.end())
        return error_reply(name, r->second);
      auto it = services_.find(service);
      if (it == services_.end()) return error_reply(name, "InvalidService");
      entry = it->second;
      port = next_port_++;
    }
    // Host and service entry are copied into the coroutine, because the client may end the
    // lockdown session before it connects to the service.
    const Host host = *session.host;
    auto serve = [this, entry, host](device::PlainStream plain) -> asio::awaitable<void> {
      device::DeviceStream s(std::move(plain));
      if (entry.tls && !co_await tls_accept(s, host)) co_return;
      co_await entry.handler(std::move(s));
    };
    if (session.direct) {
      // Over the Wi-Fi the service listens on the phone's address.
      const auto direct_port = listen_direct_service(std::move(serve));
      if (!direct_port) return error_reply(name, "ServiceLimit");
      port = *direct_port;
    } else {
      // Registered before the reply is returned, so the port is ready when the client learns its
      // number. In a direct session the number from next_port_ is replaced by that of the
      // listener.
      mux_.serve_port(udid_, port, std::move(serve));
    }
    plist::Dict reply{{"Request", plist::Value(name)},
                      {"Service", plist::Value(service)},
                      {"Port", plist::Value(std::int64_t{port})}};
    if (entry.tls) reply.set("EnableServiceSSL", plist::Value(true));
    return reply;
  }
  violation("unknown request " + name);
  return error_reply(name, "InvalidRequest");
}

}  // namespace zovazizor::fakes
