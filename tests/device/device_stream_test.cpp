#include "device/device_stream.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "device/mobrix_error.hpp"

namespace zovazizor::device {
namespace {

// A self-signed server identity made on the spot.
void use_fresh_identity(asio::ssl::context& ctx) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_sign(cert.get(), key.get(), EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get());
}

// The plain stream carries TLS once wrapped: the same read and write calls
// then move decrypted bytes, and the stream can go back to plain.
TEST(DeviceStream, PlainThenTlsOverTheSameSocket) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  use_fresh_identity(server_ctx);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.set_verify_mode(asio::ssl::verify_none);

  auto server = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    char plain[5];
    co_await asio::async_read(socket, asio::buffer(plain), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(plain), asio::use_awaitable);
    asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, server_ctx);
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    char secret[6];
    co_await asio::async_read(tls, asio::buffer(secret), asio::use_awaitable);
    co_await asio::async_write(tls, asio::buffer(secret), asio::use_awaitable);
  };
  std::string plain_back, tls_back, is_tls;
  auto client = [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    DeviceStream stream{PlainStream(std::move(socket))};
    const std::string hello = "hello";
    std::vector<std::uint8_t> buf(5);
    EXPECT_TRUE((co_await stream.write_all(
                     std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())))
                    .has_value());
    EXPECT_TRUE((co_await stream.read_exact(buf)).has_value());
    plain_back.assign(buf.begin(), buf.end());
    auto& tls = stream.wrap_tls(client_ctx);
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    is_tls = stream.is_tls() ? "tls" : "plain";
    const std::string secret = "secret";
    buf.resize(6);
    EXPECT_TRUE((co_await stream.write_all(std::span(
                     reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size())))
                    .has_value());
    EXPECT_TRUE((co_await stream.read_exact(buf)).has_value());
    tls_back.assign(buf.begin(), buf.end());
    // The server has closed without a TLS close: the next read ends early.
    std::vector<std::uint8_t> more(1);
    auto end = co_await stream.read_exact(more);
    EXPECT_FALSE(end.has_value());
    if (!end) {
      EXPECT_EQ(end.error().find<MobrixError>()->kind, MobrixError::Kind::Socket);
    }
    stream.unwrap_tls();
    EXPECT_FALSE(stream.is_tls());
  };
  asio::co_spawn(io, server(), asio::detached);
  asio::co_spawn(io, client(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(plain_back, "hello");
  EXPECT_EQ(is_tls, "tls");
  EXPECT_EQ(tls_back, "secret");
}

}  // namespace
}  // namespace zovazizor::device
