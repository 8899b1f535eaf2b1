#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "fakes/co_run.hpp"
#include "fakes/lan_phone.hpp"
#include "network/lan.hpp"
#include "network_fixture.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network {
namespace {

using Headers = HeaderList;

std::string sentence_of(const LanResponse& r) {
  auto j = nlohmann::json::parse(r.body);
  return j.at("error").get<std::string>();
}

class SignedRequestTest : public NetworkTest {
 protected:
  void SetUp() override { state = load(); }

  // The check's verdict: the UDID, or the refusal's sentence.
  std::string verdict(const Headers& headers, std::string_view path = "/hello",
                      std::string_view method = "GET", std::string_view body = "") {
    auto r = check_signed_request(*state, method, path, headers, body);
    if (r) return "ok " + *r;
    EXPECT_EQ(r.error().status, 401u);
    EXPECT_EQ(r.error().content_type, "application/json");
    return sentence_of(r.error());
  }

  std::shared_ptr<state::AppState> state;
  fakes::LanPhone phone{kPhoneUdid, kPhoneSecret, clock};
  const std::string ok = std::string("ok ") + kPhoneUdid;
  const std::string A{lan_sentence::kNotOurApp};
  const std::string B{lan_sentence::kUnknownPhone};
  const std::string C{lan_sentence::kClockSkew};
};

// The signed text: six lines, no final line feed, the body's SHA-256 in hex.
TEST(LanSigningMessage, IsSixLinesOverTheBodyHash) {
  EXPECT_EQ(
      lan_signing_message("GET", "/hello", 1700000000, "00112233445566778899aabbccddeeff", ""),
      "TOLVO-LAN-1\nGET\n/hello\n1700000000\n00112233445566778899aabbccddeeff\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(lan_signing_message("POST", "/update", -5, "AbCd", "abc"),
            "TOLVO-LAN-1\nPOST\n/update\n-5\nAbCd\n"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The HMAC is keyed with the bytes the secret's hex decodes to, checked
// against openssl's own HMAC-SHA256.
TEST(LanSigningMessage, SignatureMatchesOpenssl) {
  const std::string message =
      lan_signing_message("POST", "/update", 1700000000, "0123456789abcdef0123", "{\"a\":1}");
  testing::TempDir tmp;
  { std::ofstream(tmp / "msg", std::ios::binary) << message; }
  const std::string command = "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + kPhoneSecret +
                              " -r " + (tmp / "msg").string() + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[256] = {};
  const std::size_t n = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  const std::string expected = std::string(out, n).substr(0, 64);
  ASSERT_EQ(expected.size(), 64u) << "openssl gave no digest";

  auto headers = sign_lan_request(kPhoneSecret, "U", "POST", "/update", 1700000000,
                                  "0123456789abcdef0123", "{\"a\":1}");
  EXPECT_EQ(headers[3].second, expected);
  EXPECT_TRUE(verify_lan_signature(kPhoneSecret, message, expected));
  std::string upper = expected;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_lan_signature(kPhoneSecret, message, upper));
  EXPECT_FALSE(verify_lan_signature(kPhoneSecret, message, expected.substr(0, 62)));
  EXPECT_FALSE(verify_lan_signature(kPhoneSecret, message, expected.substr(0, 63)));
  EXPECT_FALSE(verify_lan_signature(kPhoneSecret, message, expected + "00"));
  EXPECT_FALSE(verify_lan_signature("not hex", message, expected));
}

TEST(LanHex, DecodesEvenHexOfEitherCaseOnly) {
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(from_hex("00fFaB"), (std::vector<std::uint8_t>{0x00, 0xff, 0xab}));
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("0g"), std::nullopt);
  EXPECT_EQ(from_hex(" 0"), std::nullopt);
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0x00, 0xff, 0x0a}), "00ff0a");
}

TEST_F(SignedRequestTest, AcceptsAGenuineRequest) {
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), ok);
  EXPECT_EQ(verdict(phone.sign("POST", "/update", "{}"), "/update", "POST", "{}"), ok);
}

// The time header: a signed decimal, signed back as a plain number.
TEST_F(SignedRequestTest, TimeFormats) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"+1700000000", ok},
      {"0001700000000", ok},
      {" 1700000000\t", ok},
      {"1.7e9", A},
      {"", A},
      {"+", A},
      {"-", A},
      {"17000000x0", A},
      {"99999999999999999999", A},  // beyond 64 bits
      {"9223372036854775807", C},   // extreme times cannot wrap into the window
      {"-9223372036854775808", C},
  };
  for (const auto& c : cases) {
    phone.time_text = c.text;
    EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), c.expected) << "time " << c.text;
  }
}

TEST_F(SignedRequestTest, ClockWindowIsThreeHundredSecondsEitherWay) {
  for (std::int64_t offset : {300, -300}) {
    phone.time_offset = offset;
    EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), ok) << offset;
  }
  for (std::int64_t offset : {301, -301}) {
    phone.time_offset = offset;
    EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), C) << offset;
  }
}

TEST_F(SignedRequestTest, NonceShapes) {
  struct Case {
    std::string nonce;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(15, 'a'), false}, {std::string(65, 'a'), false},
      {"0123456789abcdeg", false},   {std::string(16, 'A'), true},
      {std::string(64, 'f'), true},  {"0123456789ABCDEFabcdef", true},
  };
  for (const auto& c : cases) {
    phone.nonce = c.nonce;
    EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), c.accepted ? ok : A) << c.nonce;
  }
}

TEST_F(SignedRequestTest, DeviceShapesAndUnknownPhones) {
  auto with_device = [&](std::string udid) {
    auto h = phone.sign("GET", "/hello", "");
    h[0].second = std::move(udid);
    return h;
  };
  // Malformed is A, never B.
  EXPECT_EQ(verdict(with_device("")), A);
  EXPECT_EQ(verdict(with_device(std::string(65, '1'))), A);
  // Well formed but not this computer's phone: B; letter case and hyphens count.
  EXPECT_EQ(verdict(with_device("00008110-999")), B);
  EXPECT_EQ(verdict(with_device("00008110-001a2b3c4d5e6f70")), B);
  EXPECT_EQ(verdict(with_device("00008110001A2B3C4D5E6F70")), B);
  // A record without a secret is B too.
  state::note_wifi_device(*state, "NO-SECRET", "x");
  EXPECT_EQ(verdict(with_device("NO-SECRET")), B);
}

// The launcher secret is a 32-byte HMAC key. A record holding anything else
// (an empty key would let anyone sign) counts as a phone without a secret:
// B, however well the request is signed with what the record holds.
TEST_F(SignedRequestTest, ASecretThatIsNotThirtyTwoBytesCountsAsNone) {
  for (const std::string& bad : {std::string(), std::string("00"), std::string(62, 'a'),
                                 kPhoneSecret + "00", std::string(63, 'a') + "g"}) {
    const std::string udid = "BAD-" + std::to_string(bad.size());
    fakes::run_now(state::ensure_launcher_secret(*state, udid, "x", [&] { return bad; }));
    fakes::LanPhone signer{udid, bad, clock};
    EXPECT_EQ(verdict(signer.sign("GET", "/hello", "")), B) << "secret of " << bad.size();
    EXPECT_EQ(state::launcher_secret(*state, udid), std::nullopt);
  }
  // The empty key's own HMAC does not verify either.
  const std::vector<std::uint8_t> no_key;
  EXPECT_FALSE(
      verify_lan_signature("", "m", to_hex(crypto::hmac_sha256(no_key, crypto::bytes_of("m")))));
}

TEST_F(SignedRequestTest, MissingOrUnprintableHeadersAreRefused) {
  const auto good = phone.sign("GET", "/hello", "");
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto missing = good;
    missing.erase(missing.begin() + static_cast<long>(i));
    EXPECT_EQ(verdict(missing), A) << "without " << good[i].first;
    for (std::string bad : {std::string("\x7f"), std::string("\xc3\xa9")}) {
      auto broken = good;
      broken[i].second += bad;
      EXPECT_EQ(verdict(broken), A) << good[i].first << " with a byte outside 0x20-0x7E";
    }
  }
  // Names compare without case; the first value is the one used.
  auto upper = good;
  for (auto& [n, v] : upper) n = "X-Tolvo-" + n.substr(8);
  EXPECT_EQ(verdict(upper), ok);
  auto twice = phone.sign("GET", "/hello", "");
  twice.insert(twice.begin(), {"x-tolvo-device", "someone-else"});
  EXPECT_EQ(verdict(twice), B);
}

TEST_F(SignedRequestTest, SignatureMustCoverThisRequest) {
  phone.bad_signature = true;
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), A);
  phone.bad_signature = false;
  phone.signed_path = "/update";
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), A);
  phone.signed_path.reset();
  // The method is the route's and the body is hashed.
  EXPECT_EQ(verdict(phone.sign("POST", "/hello", "")), A);
  EXPECT_EQ(verdict(phone.sign("POST", "/update", "{}"), "/update", "POST", "{ }"), A);
  auto upper = phone.sign("GET", "/hello", "");
  for (auto& c : upper[3].second)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verdict(upper), ok);
  for (std::size_t len : {62u, 63u}) {
    auto shorter = phone.sign("GET", "/hello", "");
    shorter[3].second.resize(len);
    EXPECT_EQ(verdict(shorter), A) << len;
  }
}

TEST_F(SignedRequestTest, NonceIsUsedOnceWhileItIsRemembered) {
  phone.nonce = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), ok);
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), A);
  clock.advance(kNonceMemory - std::chrono::seconds(1));
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), A);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), ok);
}

// One captured request, stamped at one end of the clock window and sent
// again at the other, is refused as long as its time stamp is accepted: a
// time is read in whole seconds, so that lasts until just short of
// 2 * window + 1 s after the first acceptance.
TEST_F(SignedRequestTest, ARequestReplayedAtTheFarEndOfItsWindowIsRefused) {
  using std::chrono::milliseconds;
  for (const auto into_second : {milliseconds(0), milliseconds(999)}) {
    SCOPED_TRACE(::testing::Message() << "accepted " << into_second.count() << " ms into a second");
    state = load();
    // To the next whole second past any earlier memory, then into it.
    const auto past = clock.system_now().time_since_epoch() % std::chrono::seconds(1);
    clock.advance(kNonceMemory + std::chrono::seconds(1) - past + into_second);
    phone.nonce = "00112233445566778899aabbccddeeff";
    phone.time_offset = kClockWindowSeconds;
    const auto captured = phone.sign("GET", "/hello", "");
    EXPECT_EQ(verdict(captured), ok);
    // The first and the last moment of the second at the window's far end.
    clock.advance(std::chrono::seconds(2 * kClockWindowSeconds) - into_second);
    EXPECT_EQ(verdict(captured), A);
    clock.advance(milliseconds(999));
    EXPECT_EQ(verdict(captured), A);
    clock.advance(milliseconds(1));
    EXPECT_EQ(verdict(captured), C);
  }
}

// A forged request does not use up the nonce of the genuine one after it.
TEST_F(SignedRequestTest, RefusedRequestsLeaveTheNonceFree) {
  phone.nonce = "00112233445566778899aabbccddeeff";
  phone.bad_signature = true;
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), A);
  phone.bad_signature = false;
  phone.time_offset = 1000;
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), C);
  phone.time_offset = 0;
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), ok);
}

// The wall clock moving does not age nonces; the monotonic clock does.
TEST_F(SignedRequestTest, NoncesAgeOnTheMonotonicClock) {
  phone.nonce = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), ok);
  clock.set_system(clock.system_now() + std::chrono::hours(1));
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), A);
}

TEST_F(SignedRequestTest, FullCacheOfYoungNoncesRefusesUntilTheyAge) {
  state->lan.nonces.with([&](NonceCache& cache) {
    for (int i = 0; i < 10'000; ++i) cache.emplace("n" + std::to_string(i), clock.steady_now());
  });
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), A);
  clock.advance(kNonceMemory - std::chrono::seconds(10));
  EXPECT_EQ(verdict(phone.sign("GET", "/hello", "")), ok);
  EXPECT_EQ(state->lan.nonces.with([](NonceCache& c) { return c.size(); }), 1u);
}

TEST(LanPath, SignedPathHasNoQuery) {
  EXPECT_EQ(path_of("/update/abc?x=1"), "/update/abc");
  EXPECT_EQ(path_of("?x=1"), "/");
  EXPECT_EQ(path_of(""), "/");
  EXPECT_EQ(path_of("/a%20b"), "/a%20b");
}

}  // namespace
}  // namespace zovazizor::network
