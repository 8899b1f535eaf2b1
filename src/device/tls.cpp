#include "device/tls.hpp"

#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/openssl.hpp"
#include "device/mobrix_error.hpp"

namespace zovazizor::device {

namespace {

auto tls_log() {
  return log::module("tls");
}

using Kind = MobrixError::Kind;

using SharedPkey = std::shared_ptr<EVP_PKEY>;

X509Ptr x509_from_der(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

// Logged once per process, as the crypto backend never changes.
void log_backend_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    tls_log()->debug("Using {} for TLS to the phone", OpenSSL_version(OPENSSL_VERSION));
  });
}

// The first PEM section that holds a private key: PKCS#1 RSA, SEC1 EC or
// PKCS#8. Sections of other kinds (a certificate ahead of the key) are skipped.
Result<EvpPkeyPtr> first_private_key(const Bytes& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail_msg("out of memory");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      return fail_msg("no private key section in the host private key");
    }
    const std::string label = name;
    const bool is_key =
        label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
    EVP_PKEY* key = nullptr;
    if (is_key) {
      const unsigned char* p = data;
      key = d2i_AutoPrivateKey(nullptr, &p, len);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (is_key) {
      if (!key) return fail_msg("private key section does not decode: " + openssl_error());
      return EvpPkeyPtr(key);
    }
  }
}

// What the verify callback found, read back after a failed handshake to tell a
// forged phone from any other failure.
struct PeerCheck {
  SharedPkey expected;
  bool mismatch = false;
};

}  // namespace

asio::awaitable<Status> start_tls(DeviceConnection& connection, const PairingFile& pairing_file,
                                  bool legacy) {
  if (!connection.stream) co_return mobrix_fail(MobrixError::of(Kind::NoEstablishedConnection));
  if (legacy) {
    tls_log()->warn(
        "this phone runs an iOS below 5, whose old SSL versions the TLS layer does not support; "
        "the connection will fail");
  }
  log_backend_once();

  // TLS 1.2 and 1.3 only, as the phone speaks them. Security level 1 because
  // older phones hold 1024-bit device keys, which level 2 refuses.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX* raw = ctx.native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_security_level(raw, 1);
  // The client identity is the host certificate alone. Without this OpenSSL
  // completes the chain from the store below and sends the root after it
  // whenever the root issued the host certificate.
  SSL_CTX_set_mode(raw, SSL_MODE_NO_AUTO_CHAIN);

  auto root = x509_from_der(pairing_file.root_certificate);
  if (!root || X509_STORE_add_cert(SSL_CTX_get_cert_store(raw), root.get()) != 1) {
    co_return mobrix_fail(MobrixError::with_text(
        Kind::Tls, root ? openssl_error() : "root certificate is not a DER certificate"));
  }

  auto key = first_private_key(pairing_file.host_private_key);
  if (!key) {
    co_return mobrix_fail(MobrixError::with_text(Kind::PemParseFailed, key.error().one_line()));
  }
  auto host = x509_from_der(pairing_file.host_certificate);
  if (!host) {
    co_return mobrix_fail(
        MobrixError::with_text(Kind::Tls, "host certificate is not a DER certificate"));
  }
  if (SSL_CTX_use_certificate(raw, host.get()) != 1 ||
      SSL_CTX_use_PrivateKey(raw, key->get()) != 1 || SSL_CTX_check_private_key(raw) != 1) {
    co_return mobrix_fail(MobrixError::with_text(Kind::Tls, openssl_error()));
  }

  auto device_cert = x509_from_der(pairing_file.device_certificate);
  EVP_PKEY* device_key = device_cert ? X509_get_pubkey(device_cert.get()) : nullptr;
  if (!device_key) {
    ERR_clear_error();
    co_return mobrix_fail(MobrixError::with_text(
        Kind::TlsBuilderFailed, "the pairing record's device certificate holds no public key"));
  }
  auto check = std::make_shared<PeerCheck>();
  check->expected = SharedPkey(device_key, EVP_PKEY_free);

  DeviceStream& stream = *connection.stream;
  TlsStream& tls = stream.wrap_tls(ctx);
  // The phone's certificate is self-issued for a name of its own: chains,
  // names and dates say nothing. What identifies the paired phone is its key.
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback([check](bool, asio::ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    EVP_PKEY* presented = leaf ? X509_get0_pubkey(leaf) : nullptr;
    if (!presented || EVP_PKEY_eq(presented, check->expected.get()) != 1) {
      check->mismatch = true;
      return false;
    }
    return true;
  });
  SSL_set_tlsext_host_name(tls.native_handle(), "Device");

  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ERR_clear_error();
    // The old stream went into the handshake; the connection is done with it.
    connection.stream->close();
    connection.stream.reset();
    if (check->mismatch) {
      co_return mobrix_fail(MobrixError::with_text(
          Kind::Tls,
          "the phone's certificate does not carry the public key of its pairing record"));
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      // The stream ended mid-handshake: the unexpected-end error, as for
      // every other early end of a phone's stream.
      co_return mobrix_fail(
          MobrixError::socket(asio::error::make_error_code(asio::error::eof), "tls handshake eof"));
    }
    co_return mobrix_fail(MobrixError::socket(ec, ec.message()));
  }
  co_return Status{};
}

}  // namespace zovazizor::device
