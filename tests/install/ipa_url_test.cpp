// The address gate of every build download and the bundle identifier test.
#include "install/ipa_url.hpp"

#include <gtest/gtest.h>

#include <map>

#include "state/sentences.hpp"

namespace zovazizor::install {
namespace {

// Stands in for the process environment, so a row's outcome does not hang on the machine's
// variables. The reader owns its map, and a variable set to "" comes back as an empty text,
// distinct from nullopt for one that is not set.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const std::string kApi(builtin_api_host());

// `accepted_as` is the whole address after normalising, compared byte for byte, so a row checks
// the rewriting as well as the verdict.
struct Row {
  std::string address;
  std::map<std::string, std::string> env;
  std::optional<std::string> accepted_as;  // none: refused
};

TEST(CheckIpaUrl, AcceptsOnlyTheServiceAndWhatIsListed) {
  const std::string api_upper = "API." + kApi.substr(4);
  for (auto& c : const_cast<std::string&>(api_upper)) c = char(std::toupper(c));
  // The first row shows the rewriting: outer white space goes, scheme and host turn to lower case,
  // while "/b/App.ipa?x=1" keeps its case. Port 443 is dropped as the default for https and 8443
  // stays. The host is judged in its parsed form, so "0x7f.1" passes as 127.0.0.1. A listed host
  // is matched after trimming and without regard to case, but is not converted to punycode as the
  // address is: hence the two opposite "xn--" rows. In those, \x63 is a plain "c", escaped because
  // the hex escape before it would swallow the letter.
  const Row rows[] = {
      {" \n HTTPS://" + api_upper + "/b/App.ipa?x=1 \t", {}, "https://" + kApi + "/b/App.ipa?x=1"},
      {"https://" + kApi + ":8443/a.ipa", {}, "https://" + kApi + ":8443/a.ipa"},
      {"https://" + kApi + ":443/a.ipa", {}, "https://" + kApi + "/a.ipa"},
      {"https://" + kApi + "/a b/../c.ipa", {}, "https://" + kApi + "/c.ipa"},
      {"https://" + kApi + "/a%20b/./c.ipa", {}, "https://" + kApi + "/a%20b/c.ipa"},
      {"https://" + kApi + "/x y.ipa", {}, "https://" + kApi + "/x%20y.ipa"},
      {"https://" + kApi, {}, "https://" + kApi + "/"},
      {"https://user@" + kApi + "/a.ipa", {}, std::nullopt},
      {"https://user:pw@" + kApi + "/a.ipa", {}, std::nullopt},
      {"https://:pw@" + kApi + "/a.ipa", {}, std::nullopt},
      {"https://" + kApi + "./a.ipa", {}, std::nullopt},
      {"http://" + kApi + "/a.ipa", {}, std::nullopt},
      // The local test server.
      {"http://localhost:8080/a.ipa", {}, std::nullopt},
      {"http://127.0.0.1/a.ipa", {{"TOLVO_ZOVAZIZOR_LOCAL_IPA", "yes"}}, std::nullopt},
      {"http://127.0.0.1/a.ipa", {{"TOLVO_ZOVAZIZOR_LOCAL_IPA", "1"}}, std::nullopt},
      {"http://127.0.0.1:5/a.ipa",
       {{"TOLVO_ZOVAZIZOR_LOCAL_IPA", " On "}},
       "http://127.0.0.1:5/a.ipa"},
      {"http://LOCALHOST:9/a.ipa",
       {{"TOLVO_ZOVAZIZOR_LOCAL_IPA", "ON"}},
       "http://localhost:9/a.ipa"},
      {"http://0x7f.1/a.ipa", {{"TOLVO_ZOVAZIZOR_LOCAL_IPA", "on"}}, "http://127.0.0.1/a.ipa"},
      {"http://[::1]/a.ipa", {{"TOLVO_ZOVAZIZOR_LOCAL_IPA", "on"}}, std::nullopt},
      {"http://192.168.1.5/a.ipa", {{"TOLVO_ZOVAZIZOR_LOCAL_IPA", "on"}}, std::nullopt},
      {"https://localhost/a.ipa", {{"TOLVO_ZOVAZIZOR_LOCAL_IPA", "on"}}, std::nullopt},
      {"https://localhost/a.ipa",
       {{"TOLVO_ZOVAZIZOR_API_HOSTS", "localhost"}},
       "https://localhost/a.ipa"},
      // Listed hosts.
      {"https://cdn.example.com/a.ipa",
       {{"TOLVO_ZOVAZIZOR_API_HOSTS", ",, Other.org , CDN.Example.com,"}},
       "https://cdn.example.com/a.ipa"},
      {"https://other.org/a.ipa",
       {{"TOLVO_ZOVAZIZOR_API_HOSTS", ",, Other.org , CDN.Example.com,"}},
       "https://other.org/a.ipa"},
      {"https://cdn.example.com/a.ipa", {{"TOLVO_ZOVAZIZOR_API_HOSTS", ""}}, std::nullopt},
      {"https://b\xC3\xBC\x63her.example/a.ipa",
       {{"TOLVO_ZOVAZIZOR_API_HOSTS", "xn--bcher-kva.example"}},
       "https://xn--bcher-kva.example/a.ipa"},
      {"https://xn--bcher-kva.example/a.ipa",
       {{"TOLVO_ZOVAZIZOR_API_HOSTS", "b\xC3\xBC\x63her.example"}},
       std::nullopt},
      // Not absolute, or another scheme.
      {"/b/a.ipa", {}, std::nullopt},
      {"ftp://" + kApi + "/a.ipa", {}, std::nullopt},
      {"file:///tmp/a.ipa", {}, std::nullopt},
      {"https://", {}, std::nullopt},
      {"https://" + kApi + ":99999/a.ipa", {}, std::nullopt},
      // A decoded NUL in the host, which C string handling would cut at.
      {"https://" + kApi + "%00.evil.com/x.ipa", {}, std::nullopt},
      {"https://" + kApi + "%00/x.ipa", {}, std::nullopt},
      {"http://localhost%00.evil.com/a.ipa", {{"TOLVO_ZOVAZIZOR_LOCAL_IPA", "on"}}, std::nullopt},
      {"https://cdn.example.com%00.evil.com/a.ipa",
       {{"TOLVO_ZOVAZIZOR_API_HOSTS", "cdn.example.com"}},
       std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = check_ipa_url(row.address, env_of(row.env));
    if (!row.accepted_as) {
      // Has to be an ASSERT: the lines after it read got.error(), which may not be touched when
      // the result holds an address.
      ASSERT_FALSE(got) << row.address << " came through as " << got->buffer();
      // The text is checked both as a literal and against the shared constant, so rewording the
      // constant alone fails here.
      EXPECT_EQ(got.error(), "Zovazedez only installs apps downloaded from Tolvo.");
      EXPECT_EQ(got.error(), state::sentence::kOnlyTolvoApps);
      continue;
    }
    // Stops the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(got) << row.address;
    EXPECT_EQ(got->buffer(), *row.accepted_as) << row.address;
  }
}

// An accepted identifier comes back trimmed with its letter case kept; a refused one gives
// nullopt.
TEST(ValidateBundleId, KeepsOnlyWellFormedIdentifiers) {
  EXPECT_EQ(validate_bundle_id("a.b"), "a.b");
  EXPECT_EQ(validate_bundle_id("  com.Example-1.app \n"), "com.Example-1.app");
  // 2 + 98 = 100 bytes, the longest accepted; the last check of this test adds one more.
  const std::string long_ok = "a." + std::string(98, 'b');
  EXPECT_EQ(validate_bundle_id(long_ok), long_ok);
  // In order: a leading digit, a leading dot, an empty part, no dot at all, a trailing dot, an
  // underscore, nothing, white space alone, a space inside, and a letter outside ASCII.
  for (std::string bad :
       {"1a.b", ".a.b", "a..b", "ab", "a.b.", "my_app.b", "", " ", "a.b c", "\xC3\xA9.b"})
    EXPECT_EQ(validate_bundle_id(bad), std::nullopt) << bad;
  EXPECT_EQ(validate_bundle_id("a." + std::string(99, 'b')), std::nullopt);  // 101 bytes
}

}  // namespace
}  // namespace zovazizor::install
