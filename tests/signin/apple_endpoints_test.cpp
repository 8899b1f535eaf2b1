/*
 * Checks the HTTP client for the authentication service and the fetch of its URL bag, a dictionary
 * from service names to addresses. The first tests look at the built-in root certificate and at
 * extra roots that cannot be read. The bag tests then start a local TLS server, point auth_base at
 * it and give the client the test authority's root, as the built-in root does not vouch for that
 * server. Each fetch runs to its end through co_run before the result is compared.
 */
#include "signin/apple_endpoints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>

#include "base/openssl.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_grandslam.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace zovazizor::signin {
namespace {

namespace asio = boost::asio;
using fakes::co_run;
using fakes::FakeGrandSlam;
using fakes::FakeHttpServer;
using fakes::HttpExchange;
using fakes::HttpReply;
using fakes::TestCa;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Serves both ends of the first bag test: the simulated service is set up with these values, and
// the fetch is called with them.
const AnisetteClientInfo kInfo{"<PC> <Linux;1;2> <com.apple.AuthKit/1>", "akd/1.0 CFNetwork/1"};

TEST(AppleRoot, IsApplesPublicRootCertificate) {
  const std::string_view pem = apple_root_ca_pem();
  // The length is passed because a string_view need not end in a zero byte. The BIO reads the
  // memory in place without copying it, so the text must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert);
  // With a null output pointer i2d_X509 writes nothing and returns the length of the DER form.
  // That length, the serial number and the common name together pin down the certificate.
  EXPECT_EQ(i2d_X509(cert.get(), nullptr), 1215);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 2);
  char name[256];
  // Writes at most sizeof name bytes including the closing zero, so the buffer can be compared as
  // a C string.
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "Apple Root CA");
}

TEST(AppleClient, BadExtraRootsFailToBuild) {
  asio::io_context io;
  // The address is not contacted: extra roots are read while the client is built, so a text that
  // is no PEM fails here and not at the first connection.
  auto c = build_http_client(io.get_executor(), {.auth_base = "https://x", .extra_ca_pem = "junk"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "Failed to build HTTP client");
  EXPECT_EQ(AppleEndpoints::defaults().auth_base.rfind("https://", 0), 0u);
}

TEST(UrlBag, FetchedWithTheFixedClientInfoInTitleCase) {
  asio::io_context io;
  FakeGrandSlam apple(TestCa::shared(), {kInfo.client_info, kInfo.user_agent});
  AppleEndpoints endpoints{.auth_base = apple.url(), .extra_ca_pem = TestCa::shared().root_pem};
  auto client = build_http_client(io.get_executor(), endpoints);
  ASSERT_TRUE(client) << client.error().full_text();
  auto bag = co_run(io, fetch_url_bag(*client, kInfo, endpoints));
  ASSERT_TRUE(bag) << bag.error().full_text();
  EXPECT_EQ(*bag, apple.url_bag());
  EXPECT_THAT(apple.problems(), IsEmpty());
  // at(0) throws if no request was recorded, where operator[] would read past the end.
  auto ex = apple.http().exchanges().at(0);
  EXPECT_EQ(ex.target, "/grandslam/GsService2/lookup");
  // The request carries the fixed client info although the caller passed kInfo; of kInfo only the
  // user agent is sent.
  EXPECT_EQ(ex.field("X-Mme-Client-Info"), kUrlBagClientInfo);
  EXPECT_EQ(ex.field("User-Agent"), kInfo.user_agent);
}

TEST(UrlBag, AnswersAndTheirOutcome) {
  const std::string urls_xml =
      plist::to_xml(
          plist::Value(plist::Dict{
              {"urls", plist::Value(plist::Dict{{"gsService", plist::Value("https://gs/x")}})}}))
          .value();
  // The key "urls" is there but holds an array, so a check for the key's presence alone would let
  // this body through.
  const std::string array_xml =
      plist::to_xml(
          plist::Value(plist::Dict{{"urls", plist::Value(plist::Array{plist::Value("x")})}}))
          .value();
  struct Case {
    const char* name;
    HttpReply reply;
    std::optional<std::string> error;  // the outermost text, else success
  };
  // Each stage has an outermost text of its own: a dropped connection fails to fetch, a body that
  // is no property list fails to parse, and a wrong type under "urls" counts as a missing
  // dictionary. The status by itself decides nothing, as the first case shows.
  const Case cases[] = {
      // Apple has answered the bag with an error status and a good body.
      {"status 500 with urls", HttpReply::with_status(500, urls_xml), std::nullopt},
      {"urls is an array", HttpReply::ok(array_xml), "URL Bag plist missing 'urls' dictionary"},
      {"not a property list", HttpReply::ok("<html>"), "Failed to parse URL Bag plist"},
      {"connection dropped", HttpReply::drop(), "Failed to fetch URL Bag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // The handler refers to the current case. The server is local to the loop body and ends with
    // each pass, so it does not outlive the reference.
    FakeHttpServer server([&](const HttpExchange&) { return c.reply; },
                          FakeHttpServer::Options{.tls = &TestCa::shared()});
    AppleEndpoints endpoints{.auth_base = server.url(), .extra_ca_pem = TestCa::shared().root_pem};
    auto client = build_http_client(io.get_executor(), endpoints);
    ASSERT_TRUE(client);
    auto bag = co_run(io, fetch_url_bag(*client, kInfo, endpoints));
    if (!c.error) {
      ASSERT_TRUE(bag) << bag.error().full_text();
      EXPECT_EQ(*bag->get_string("gsService"), "https://gs/x");
    } else {
      ASSERT_FALSE(bag);
      EXPECT_EQ(bag.error().text(), *c.error) << bag.error().full_text();
    }
  }
}

}  // namespace
}  // namespace zovazizor::signin
