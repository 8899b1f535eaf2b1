// Lockdown, TLS and pairing against the simulated phone behind the simulated
// multiplexer, over loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/log.hpp"
#include "device/lockdown.hpp"
#include "device/pair_certificates.hpp"
#include "device/pairing.hpp"
#include "device/run_coro.hpp"
#include "device/tls.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::device::lockdown_tests {
namespace {

using fakes::FakeMux;
using fakes::FakePhone;
using testing::run_coro;
using Kind = MobrixError::Kind;

constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";
constexpr const char* kBuid = "7A3F2C10-8D4E-4B6A-9C1D-2E5F6A7B8C9D";
constexpr const char* kHostId = "5E2B1C4D-0000-4000-8000-123456789ABC";

Kind kind_of(const ErrorChain& e) {
  const auto* m = find_mobrix(e);
  return m ? m->kind : Kind::InvalidArgument;
}

struct Rig {
  // The multiplexer goes first: its thread runs the fake services' handlers,
  // which must not outlive the fakes they belong to.
  std::unique_ptr<FakeMux> mux_owner = std::make_unique<FakeMux>();
  FakeMux& mux = *mux_owner;
  ~Rig() { mux_owner.reset(); }
  FakePhone phone;
  UsbmuxdProvider provider;
  explicit Rig(FakePhone::Options options = {})
      : phone((mux.add_phone({.udid = kUdid, .device_id = 1}), mux), kUdid, std::move(options)),
        provider(mux.address(), 1, kUdid, 1, "tolvo-companion") {}
};

TEST(Lockdown, RequestsCarryTheirKeysInWireOrder) {
  auto keys = [](const plist::Dict& d) {
    std::vector<std::string> k;
    for (const auto& [key, v] : d) k.push_back(key);
    return k;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(get_value_request("l", std::nullopt, std::nullopt)), (V{"Label", "Request"}));
  EXPECT_EQ(keys(get_value_request("l", "K", "D")), (V{"Label", "Request", "Key", "Domain"}));
  PairingFile p;
  EXPECT_EQ(keys(start_session_request("l", p)), (V{"Label", "Request", "HostID", "SystemBUID"}));
  EXPECT_EQ(keys(start_service_request("s")), (V{"Request", "Service"}));
}

TEST(Lockdown, ErrorRepliesMapToTheirVariants) {
  struct Case {
    plist::Dict reply;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"Error", plist::Value("InvalidHostID")}}, Kind::InvalidHostID, ""},
      {{{"Error", plist::Value("Nope")}}, Kind::UnknownErrorType, "Nope"},
      {{{"Error", plist::Value("Nope")}, {"ErrorDescription", plist::Value("why")}},
       Kind::UnknownErrorType,
       "Nope (why)"},
      {{{"Error", plist::Value(7)}}, Kind::UnknownErrorType, "7"},
      {{{"Error", plist::Value(7)}, {"ErrorString", plist::Value("DeviceLocked")}},
       Kind::DeviceLocked,
       ""},
      {{{"Error", plist::Value("InternalError")}}, Kind::InternalError, "No context"},
      {{{"Error", plist::Value("InternalError")},
        {"DetailedError", plist::Value("x There is no matching entry in the device map for y")}},
       Kind::ImageNotMounted,
       ""},
      {{{"Error", plist::Value("a Developer mode is not enabled. b")}},
       Kind::DeveloperModeNotEnabled,
       ""},
      {{{"Error", plist::Value("PairingDialogResponsePending")}},
       Kind::PairingDialogResponsePending,
       ""},
      {{{"Error", plist::Value("ApplicationVerificationFailed")}},
       Kind::ApplicationVerificationFailed,
       "No context"},
      {{{"Error", plist::Value(true)}},
       Kind::UnexpectedResponse,
       "error value is not a string or integer"},
  };
  Rig rig;
  for (const auto& c : cases) rig.phone.script_reply(c.reply);
  run_coro([&]() -> asio::awaitable<void> {
    auto lockdown = co_await lockdown_connect(rig.provider);
    EXPECT_TRUE(lockdown);
    for (const auto& c : cases) {
      auto r = co_await lockdown_get_value(*lockdown, "X", std::nullopt);
      EXPECT_FALSE(r);
      if (r) continue;
      const auto* m = find_mobrix(r.error());
      EXPECT_EQ(m->kind, c.kind) << pretty_plist_dict(c.reply);
      if (!c.text.empty()) {
        EXPECT_EQ(m->text, c.text);
      }
    }
  }());
}

// A value the writer cannot encode is refused before anything is written:
// the phone never sees a zero length or half a message.
TEST(Lockdown, UnwritableValuesAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    plist::Value value;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"not UTF-8", plist::Dict{{"Request", "GetValue"}, {"Key", "\xE2\x82"}}, Kind::Utf8},
      {"NUL in a text", plist::Dict{{"Request", std::string("Get\0Value", 9)}}, Kind::Plist},
  };
  Rig rig;
  run_coro([&]() -> asio::awaitable<void> {
    auto lockdown = co_await lockdown_connect(rig.provider);
    for (const auto& c : cases) {
      auto sent = co_await send_plist(lockdown->connection, c.value);
      EXPECT_FALSE(sent) << c.name;
      if (!sent) {
        EXPECT_EQ(kind_of(sent.error()), c.kind) << c.name;
      }
    }
    // The connection is still in step: the next request is answered.
    EXPECT_TRUE(co_await lockdown_get_value(*lockdown, "ProductVersion", std::nullopt));
  }());
  EXPECT_EQ(rig.phone.requests().size(), 1u);
  EXPECT_TRUE(rig.phone.violations().empty()) << rig.phone.violations().front();
}

TEST(Lockdown, LegacyFlagFromProductVersion) {
  struct Case {
    std::optional<std::string> version;
    bool legacy;
  };
  for (const auto& c : std::vector<Case>{{"4.3.5", true},
                                         {"+4", true},
                                         {"5.0", false},
                                         {"17.2", false},
                                         {"", false},
                                         {"x.1", false},
                                         {"300.1", false},
                                         {std::nullopt, false}}) {
    std::optional<plist::Value> v;
    if (c.version) v = plist::Value(*c.version);
    EXPECT_EQ(legacy_from_product_version(v ? &*v : nullptr), c.legacy) << c.version.value_or("-");
  }
}

TEST(Lockdown, StartServiceReplies) {
  Rig rig;
  rig.phone.script_reply({{"Port", plist::Value(49152)}});
  rig.phone.script_reply({{"Port", plist::Value("49152")}});
  rig.phone.script_reply({{"Port", plist::Value(std::int64_t{70000})}});
  rig.phone.script_reply({{"Port", plist::Value(-1)}});
  run_coro([&]() -> asio::awaitable<void> {
    auto lockdown = co_await lockdown_connect(rig.provider);
    auto ok = co_await lockdown_start_service(*lockdown, "s");
    EXPECT_EQ(ok.value(), (ServicePort{49152, false}));
    auto text = co_await lockdown_start_service(*lockdown, "s");
    EXPECT_EQ(find_mobrix(text.error())->text, "missing Port in StartService response");
    // A port above 65535 is refused, not cut to its low 16 bits.
    auto wide = co_await lockdown_start_service(*lockdown, "s");
    EXPECT_EQ(kind_of(wide.error()), Kind::UnexpectedResponse);
    auto negative = co_await lockdown_start_service(*lockdown, "s");
    EXPECT_EQ(find_mobrix(negative.error())->text,
              "Port is not an unsigned integer in StartService response");
  }());
  EXPECT_TRUE(rig.phone.violations().empty());
}

// Each line logged at error level before a lockdown failure, with its level
// and exact text; every other line of the exchange stays below error level.
TEST(Lockdown, ErrorLinesCarryTheirTextAtErrorLevel) {
  struct Case {
    plist::Dict reply;
    bool start_service;
    std::string line;  // the record after its time stamp
  };
  const std::vector<Case> cases = {
      {{{"Error", plist::Value(true)}},
       false,
       "ERROR lockdown: Error is not a string or integer from read_plist: Boolean(true)"},
      {{{"Port", plist::Value("49152")}},
       true,
       "ERROR lockdown: Response didn't contain an integer port"},
      {{{"Port", plist::Value(-1)}}, true, "ERROR lockdown: Port isn't an unsigned integer!"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.phone.script_reply(c.reply);
    log::Capture capture;
    run_coro([&]() -> asio::awaitable<void> {
      auto lockdown = co_await lockdown_connect(rig.provider);
      if (c.start_service) {
        EXPECT_FALSE(co_await lockdown_start_service(*lockdown, "s"));
      } else {
        EXPECT_FALSE(co_await lockdown_get_value(*lockdown, "X", std::nullopt));
      }
    }());
    std::vector<std::string> errors;
    for (const auto& line : capture.lines()) {
      if (line.find(" lockdown: ") == std::string::npos) continue;
      if (line.find("ERROR ") != std::string::npos)
        errors.push_back(line.substr(line.find("ERROR ")));
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.line}) << pretty_plist_dict(c.reply);
  }
}

TEST(Lockdown, SessionOverTlsReadsSetsAndStartsServices) {
  Rig rig;
  const PairingFile pairing = rig.phone.make_trusted_pairing(kHostId, kBuid);
  rig.phone.serve_service(
      "com.example.echo", [](DeviceStream) -> asio::awaitable<void> { co_return; }, false);
  run_coro([&]() -> asio::awaitable<void> {
    auto lockdown = co_await lockdown_connect(rig.provider);
    EXPECT_EQ((co_await lockdown_query_type(*lockdown)).value(), "com.apple.mobile.lockdown");
    // Without a session the phone refuses all but a few values.
    auto early = co_await lockdown_get_value(*lockdown, "DeviceName", std::nullopt);
    EXPECT_EQ(kind_of(early.error()), Kind::GetProhibited);
    auto legacy = co_await lockdown_start_session(*lockdown, pairing);
    EXPECT_EQ(legacy.value(), false);
    EXPECT_TRUE(lockdown->connection.stream->is_tls());
    EXPECT_TRUE(lockdown->session_id);
    auto name = co_await lockdown_get_value(*lockdown, "DeviceName", std::nullopt);
    EXPECT_EQ(*name.value().string(), "Test iPhone");
    EXPECT_TRUE(co_await lockdown_set_value(*lockdown, "Flag", plist::Value(true),
                                            std::string("com.example.domain")));
    auto flag = co_await lockdown_get_value(*lockdown, "Flag", std::string("com.example.domain"));
    EXPECT_EQ(flag.value().boolean(), std::optional<bool>(true));
    auto port = co_await lockdown_start_service(*lockdown, "com.example.echo");
    EXPECT_GE(port.value().port, 49152);
    auto missing = co_await lockdown_start_service(*lockdown, "com.example.none");
    EXPECT_EQ(kind_of(missing.error()), Kind::UnknownErrorType);
    EXPECT_TRUE(co_await lockdown_stop_session(*lockdown));
    EXPECT_FALSE(lockdown->connection.stream->is_tls());
    EXPECT_TRUE(co_await lockdown_get_value(*lockdown, "ProductVersion", std::nullopt));
  }());
  EXPECT_EQ(rig.phone.tls_handshakes(), 1u);
  EXPECT_TRUE(rig.phone.violations().empty()) << rig.phone.violations().front();
}

TEST(Lockdown, StrangerHostIsRefused) {
  Rig rig;
  PairingFile pairing = rig.phone.make_trusted_pairing(kHostId, kBuid);
  pairing.host_id = "00000000-0000-4000-8000-000000000000";
  auto wrong_buid = rig.phone.make_trusted_pairing(kHostId, kBuid);
  wrong_buid.system_buid = "other";
  for (const auto& p : {pairing, wrong_buid}) {
    auto r = run_coro([&]() -> asio::awaitable<Result<bool>> {
      auto lockdown = co_await lockdown_connect(rig.provider);
      co_return co_await lockdown_start_session(*lockdown, p);
    }());
    EXPECT_EQ(kind_of(r.error()), Kind::InvalidHostID);
  }
}

TEST(Lockdown, EnableSessionSslFalseFailsBeforeTls) {
  Rig rig;
  const PairingFile pairing = rig.phone.make_trusted_pairing(kHostId, kBuid);
  rig.phone.script_reply({{"Value", plist::Value("17.0")}});
  rig.phone.script_reply(
      {{"EnableSessionSSL", plist::Value(false)}, {"SessionID", plist::Value("S")}});
  run_coro([&]() -> asio::awaitable<void> {
    auto lockdown = co_await lockdown_connect(rig.provider);
    lockdown->session_id = "old";
    auto r = co_await lockdown_start_session(*lockdown, pairing);
    EXPECT_EQ(find_mobrix(r.error())->text, "EnableSessionSSL is false in StartSession response");
    EXPECT_EQ(lockdown->session_id, "old");
    EXPECT_FALSE(lockdown->connection.stream->is_tls());
  }());
}

TEST(Tls, ForgedPhoneCertificateIsRefused) {
  Rig rig({.forged_certificate = true});
  const PairingFile pairing = rig.phone.make_trusted_pairing(kHostId, kBuid);
  run_coro([&]() -> asio::awaitable<void> {
    auto lockdown = co_await lockdown_connect(rig.provider);
    auto r = co_await lockdown_start_session(*lockdown, pairing);
    EXPECT_FALSE(r);
    if (r) co_return;
    const auto* m = find_mobrix(r.error());
    EXPECT_EQ(m->kind, Kind::Tls);
    EXPECT_NE(m->text.find("does not carry the public key"), std::string::npos);
    EXPECT_FALSE(lockdown->connection.stream);
    auto after = co_await lockdown_get_value(*lockdown, "ProductVersion", std::nullopt);
    EXPECT_EQ(kind_of(after.error()), Kind::NoEstablishedConnection);
  }());
  EXPECT_EQ(rig.phone.tls_handshakes(), 0u);
}

// Pair records that other software made (the system multiplexer's) usually
// hold a root that issued the host certificate. The phone expects the host
// certificate alone, never the root after it.
TEST(Tls, ClientSendsTheHostCertificateAloneWhenTheRootIssuedIt) {
  Rig rig;
  PairingFile pairing = rig.phone.make_trusted_pairing(kHostId, kBuid);
  EVP_PKEY* root_key = EVP_RSA_gen(2048);
  EVP_PKEY* host_key = EVP_RSA_gen(2048);
  ASSERT_TRUE(root_key && host_key);
  // Both name "Root": the root is self-signed, the host certificate is issued
  // by it (signed with the root's key under the root's name).
  pairing.root_certificate = make_pair_certificate(root_key, root_key, "Root").value();
  pairing.host_certificate = make_pair_certificate(root_key, host_key, "Root").value();
  BIO* pem = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(pem, host_key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* text = nullptr;
  const long n = BIO_get_mem_data(pem, &text);
  pairing.host_private_key = Bytes(text, text + n);
  BIO_free(pem);
  EVP_PKEY_free(root_key);
  EVP_PKEY_free(host_key);
  rig.phone.trust(pairing);

  run_coro([&]() -> asio::awaitable<void> {
    auto lockdown = co_await lockdown_connect(rig.provider);
    auto r = co_await lockdown_start_session(*lockdown, pairing);
    EXPECT_TRUE(r) << r.error().full_text();
    // An answer over TLS: the phone has finished its side of the handshake.
    EXPECT_TRUE(co_await lockdown_get_value(*lockdown, "DeviceName", std::nullopt));
  }());
  EXPECT_EQ(rig.phone.client_certificates(), 1u);
  EXPECT_EQ(rig.phone.tls_handshakes(), 1u);
  EXPECT_TRUE(rig.phone.violations().empty()) << rig.phone.violations().front();
}

TEST(Tls, HostKeyProblemsFailBeforeAnyByteIsSent) {
  Rig rig;
  PairingFile pairing = rig.phone.make_trusted_pairing(kHostId, kBuid);
  // A PKCS#8 key after a certificate section is found.
  Bytes cert_first = ensure_pem(pairing.host_certificate, "CERTIFICATE");
  cert_first.push_back('\n');
  cert_first.insert(cert_first.end(), pairing.host_private_key.begin(),
                    pairing.host_private_key.end());
  PairingFile good = pairing;
  good.host_private_key = cert_first;
  PairingFile no_key = pairing;
  no_key.host_private_key = ensure_pem(pairing.host_certificate, "CERTIFICATE");
  run_coro([&]() -> asio::awaitable<void> {
    auto a = co_await lockdown_connect(rig.provider);
    auto started = co_await lockdown_start_session(*a, good);
    EXPECT_TRUE(started) << started.error().full_text();
    auto b = co_await lockdown_connect(rig.provider);
    const auto before = rig.phone.requests().size();
    auto r = co_await start_tls(b->connection, no_key, false);
    EXPECT_EQ(kind_of(r.error()), Kind::PemParseFailed);
    EXPECT_TRUE(b->connection.stream);
    EXPECT_EQ(rig.phone.requests().size(), before);
  }());
}

TEST(Tls, PhoneClosingDuringHandshakeIsASocketError) {
  auto mux_owner = std::make_unique<FakeMux>();
  FakeMux& mux = *mux_owner;
  mux.add_phone({.udid = kUdid, .device_id = 1});
  mux.serve_port(kUdid, 62078, [](PlainStream s) -> asio::awaitable<void> {
    s.close();
    co_return;
  });
  FakePhone helper_phone(mux, "other");
  const PairingFile pairing = helper_phone.make_trusted_pairing(kHostId, kBuid);
  UsbmuxdProvider provider(mux.address(), 1, kUdid, 1, "t");
  run_coro([&]() -> asio::awaitable<void> {
    auto c = co_await provider.connect(62078);
    auto r = co_await start_tls(*c, pairing, true);
    const auto* m = find_mobrix(r.error());
    EXPECT_EQ(m->kind, Kind::Socket);
    // The stream's end mid-handshake is the unexpected-end error, the one
    // every other early end of a phone's stream gives.
    EXPECT_EQ(m->io_code, MobrixError::early_eof().io_code);
    EXPECT_EQ(m->text, "tls handshake eof");
    EXPECT_FALSE(c->stream);
  }());
  mux_owner.reset();
}

// ---- pairing ----

std::string run_openssl(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("openssl " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

void write_file(const std::filesystem::path& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(PairCertificates, VerifyWithOpenssl) {
  FakeMux mux;
  FakePhone phone(mux, kUdid);
  const Bytes phone_key = phone.public_key_pem();
  auto certs = generate_pair_certificates(phone_key).value();
  auto again = generate_pair_certificates(phone_key).value();
  EXPECT_NE(certs.private_key, again.private_key);
  EXPECT_NE(certs.host_certificate, again.host_certificate);

  const std::string key_text(certs.private_key.begin(), certs.private_key.end());
  EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(key_text.ends_with("-----END PRIVATE KEY-----\n"));

  zovazizor::testing::TempDir dir;
  const auto host = dir.path() / "host.pem";
  const auto device = dir.path() / "device.pem";
  const auto pub = dir.path() / "phone.pem";
  write_file(host, certs.host_certificate);
  write_file(device, certs.device_certificate);
  write_file(pub, phone_key);

  // The host certificate is self-signed; the device certificate is signed by the host key.
  EXPECT_NE(run_openssl("verify -no-CApath -no-CAstore -check_ss_sig -CAfile " + host.string() +
                        " " + host.string())
                .find(": OK"),
            std::string::npos);
  // Names cannot chain the device certificate to the host one (it names itself
  // as issuer), so its signature is checked directly: the to-be-signed part
  // against the host certificate's public key.
  const auto tbs = dir.path() / "tbs.der";
  const auto sig = dir.path() / "sig.bin";
  const auto host_pub = dir.path() / "host_pub.pem";
  const std::string layout = run_openssl("asn1parse -in " + device.string());
  const auto bit = layout.rfind("BIT STRING");
  const auto line = layout.rfind('\n', bit) + 1;
  const std::string offset =
      std::to_string(std::stoul(layout.substr(line, layout.find(':', line) - line)));
  run_openssl("asn1parse -in " + device.string() + " -strparse 4 -noout -out " + tbs.string());
  run_openssl("asn1parse -in " + device.string() + " -strparse " + offset + " -noout -out " +
              sig.string());
  run_openssl("x509 -in " + host.string() + " -noout -pubkey -out " + host_pub.string());
  const std::string verified = run_openssl("dgst -sha256 -verify " + host_pub.string() +
                                           " -signature " + sig.string() + " " + tbs.string());
  EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified << layout;
  const std::string host_text = run_openssl("x509 -noout -text -in " + host.string());
  const std::string device_text = run_openssl("x509 -noout -text -in " + device.string());
  for (const auto* t : {&host_text, &device_text}) {
    EXPECT_NE(t->find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(t->find("Serial Number: 1 (0x1)"), std::string::npos);
    EXPECT_NE(t->find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(t->find("X509v3 Subject Key Identifier"), std::string::npos);
    EXPECT_NE(t->find("X509v3 Basic Constraints: critical\n                CA:TRUE\n"),
              std::string::npos);
    EXPECT_NE(t->find("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign"),
              std::string::npos);
    EXPECT_EQ(t->find("Authority Key Identifier"), std::string::npos);
  }
  EXPECT_NE(device_text.find("Subject: CN = Device"), std::string::npos);
  EXPECT_NE(device_text.find("Issuer: CN = Device"), std::string::npos);
  EXPECT_NE(host_text.find("Subject: \n"), std::string::npos);
  // UTCTime notBefore, GeneralizedTime notAfter about 3,348 years later.
  const std::string dates = run_openssl("asn1parse -in " + device.string());
  EXPECT_NE(dates.find("UTCTIME"), std::string::npos);
  EXPECT_NE(dates.find("GENERALIZEDTIME"), std::string::npos);
  // The device certificate carries the phone's key.
  const std::string device_pub = run_openssl("x509 -noout -pubkey -in " + device.string());
  EXPECT_TRUE(device_pub.starts_with("-----BEGIN PUBLIC KEY-----")) << device_pub;
  EXPECT_NE(
      run_openssl("rsa -RSAPublicKey_in -pubin -in " + pub.string() + " -pubout").find(device_pub),
      std::string::npos);
}

TEST(PairCertificates, RefusesOtherKeyForms) {
  const std::string spki =
      "-----BEGIN PUBLIC KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAL\n-----END PUBLIC KEY-----\n";
  const std::string garbage =
      "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n";
  for (const auto& text : {spki, garbage, std::string("not pem"), std::string("\xff\xfe")}) {
    auto r = generate_pair_certificates(Bytes(text.begin(), text.end()));
    EXPECT_FALSE(r) << text;
  }
}

// The key's text must be strictly UTF-8: a loose check would let through
// byte sequences that no UTF-8 reader accepts as text.
TEST(PairCertificates, RefusesKeyTextThatIsNotStrictUtf8) {
  Rig rig;
  const Bytes key = rig.phone.public_key_pem();
  ASSERT_TRUE(generate_pair_certificates(key));
  for (const std::string prefix : {
           "\xC0\xAF\n",          // overlong "/"
           "\xED\xA0\x80\n",      // a UTF-16 surrogate
           "\xF4\x90\x80\x80\n",  // above U+10FFFF
           "\xE2\x82\n",          // cut short
       }) {
    Bytes text(prefix.begin(), prefix.end());
    text.insert(text.end(), key.begin(), key.end());
    auto r = generate_pair_certificates(text);
    ASSERT_FALSE(r) << ::testing::PrintToString(prefix);
    EXPECT_NE(r.error().full_text().find("not UTF-8"), std::string::npos) << r.error().full_text();
  }
}

struct PairCase {
  std::vector<FakePhone::TrustAnswer> script;
  std::optional<Kind> error;
  std::size_t requests;
};

TEST(Pairing, TrustDialogOutcomes) {
  using A = FakePhone::TrustAnswer;
  const std::vector<PairCase> cases = {
      {{A::Pending, A::Pending, A::Accept}, std::nullopt, 3},
      {{A::Deny}, Kind::UserDeniedPairing, 1},
      {{A::Pending, A::Locked}, Kind::PasswordProtected, 2},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.phone.script_trust(c.script);
    auto r = run_coro([&]() -> asio::awaitable<Result<PairingFile>> {
      auto lockdown = co_await lockdown_connect(rig.provider);
      co_return co_await lockdown_pair(*lockdown, kHostId, kBuid, std::string("Tolvo Zovazedez"));
    }());
    EXPECT_EQ(rig.phone.pair_requests(), c.requests);
    EXPECT_TRUE(rig.phone.violations().empty()) << rig.phone.violations().front();
    if (c.error) {
      EXPECT_EQ(kind_of(r.error()), *c.error);
      EXPECT_FALSE(rig.phone.trusts(kHostId));
      continue;
    }
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->host_certificate, r->root_certificate);
    EXPECT_EQ(r->host_private_key, r->root_private_key);
    EXPECT_FALSE(r->udid);
    EXPECT_EQ(r->escrow_bag, (Bytes{0xE5, 0xC0, 0xBA, 0x60}));
    EXPECT_EQ(r->wifi_mac_address, "a4:83:e7:00:11:22");
    // The same request went out every time, and the record then opens a session.
    const auto requests = rig.phone.requests();
    std::vector<plist::Dict> pairs;
    for (const auto& q : requests) {
      if (*q.get_string("Request") == "Pair") pairs.push_back(q);
    }
    for (const auto& q : pairs) EXPECT_EQ(q, pairs.front());
    EXPECT_EQ(*pairs.front().get_string("HostName"), "Tolvo Zovazedez");
    auto bytes = pairing_file_to_bytes(*r).value();
    auto back = pairing_file_from_bytes(bytes).value();
    auto legacy = run_coro([&]() -> asio::awaitable<Result<bool>> {
      auto lockdown = co_await lockdown_connect(rig.provider);
      co_return co_await lockdown_start_session(*lockdown, back);
    }());
    EXPECT_TRUE(legacy) << legacy.error().full_text();
  }
}

TEST(Pairing, PublicKeyAsTextFailsBeforeAnyPairRequest) {
  Rig rig;
  rig.phone.set_value("", "DevicePublicKey", plist::Value("not data"));
  auto r = run_coro([&]() -> asio::awaitable<Result<PairingFile>> {
    auto lockdown = co_await lockdown_connect(rig.provider);
    co_return co_await lockdown_pair(*lockdown, kHostId, kBuid, std::nullopt);
  }());
  EXPECT_EQ(find_mobrix(r.error())->text, "missing DevicePublicKey data in pair response");
  EXPECT_EQ(rig.phone.pair_requests(), 0u);
}

}  // namespace
}  // namespace zovazizor::device::lockdown_tests
