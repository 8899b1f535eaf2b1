/*
 * Checks the pure helpers behind the service calls: choosing the base address, turning a status
 * into a ServiceError, encoding an app id and naming the program in the user agent. None of these
 * tests sends a request; the one request built here is only inspected for its header.
 */
#include "service/api_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/sentences.hpp"

namespace zovazizor::service {
namespace {

TEST(ApiBase, TakesOnlyATrimmedHttpsAddressWithAHost) {
  const std::string built_in = "https://api." + std::string(state::kTolvoSiteHost);
  EXPECT_EQ(built_in_api_base(), built_in);
  EXPECT_EQ(tolvo_site(), "https://" + std::string(state::kTolvoSiteHost));
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, built_in},
      {" \thttps://tolvo.test/ \n", "https://tolvo.test"},
      {"https://tolvo.test//", "https://tolvo.test"},
      {"https://127.0.0.1:8443/base/", "https://127.0.0.1:8443/base"},
      // The trimmed text itself, not a re-written URL.
      {"https://Tolvo.Test:443", "https://Tolvo.Test:443"},
      {"\u3000https://tolvo.test\u3000", "https://tolvo.test"},
      {"http://tolvo.test", built_in},
      {"HTTPS://tolvo.test", built_in},
      {"https://", built_in},
      {"https:///path", built_in},
      {"https:tolvo.test", built_in},
      {"tolvo.test", built_in},
      {"", built_in},
      {"https://tolvo.test/\xff", built_in},
  };
  // A value that fails the check falls back to the built-in address as a whole and is never
  // repaired: the scheme must be lower case, a host must follow it, and a stray byte \xff rejects
  // the text. Accepted values lose outer whitespace, U+3000 included, and all trailing slashes.
  for (const auto& c : cases) {
    // The lookup is passed in, so the process environment stays untouched, and the name asked for
    // is checked too.
    auto env = [&](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "TOLVO_ZOVAZIZOR_API");
      return c.env;
    };
    EXPECT_EQ(api_base(env), c.want) << (c.env ? *c.env : "(unset)");
  }
}

TEST(ServiceErrors, ClassifyEveryStatusOutsideSuccess) {
  using K = ServiceError::Kind;
  struct Case {
    int status;
    std::optional<ServiceError> want;
  };
  // The edges are covered: 299 is still success, 599 still Unavailable, while 600 is Refused. Only
  // Refused keeps its status; the other kinds carry 0.
  const Case cases[] = {
      {200, std::nullopt},
      {201, std::nullopt},
      {202, std::nullopt},
      {204, std::nullopt},
      {299, std::nullopt},
      {401, ServiceError{K::Unlinked, 0}},
      {429, ServiceError{K::Unavailable, 0}},
      {500, ServiceError{K::Unavailable, 0}},
      {503, ServiceError{K::Unavailable, 0}},
      {599, ServiceError{K::Unavailable, 0}},
      {404, ServiceError{K::Refused, 404}},
      {409, ServiceError{K::Refused, 409}},
      {400, ServiceError{K::Refused, 400}},
      {403, ServiceError{K::Refused, 403}},
      {302, ServiceError{K::Refused, 302}},
      {600, ServiceError{K::Refused, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_status(c.status), c.want) << c.status;
  EXPECT_EQ(to_string(ServiceError::unlinked()), "Unlinked");
  EXPECT_EQ(to_string(ServiceError::unavailable()), "Unavailable");
  EXPECT_EQ(to_string(ServiceError::refused(404)), "Refused(404)");
}

TEST(AppIds, ArePercentEncodedAsOnePathSegment) {
  // The slash must become %2F, or an id holding one would split into two path segments.
  EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Encoding works byte by byte with upper-case hex, so the two UTF-8 bytes of one letter give
  // %C3%A9.
  EXPECT_EQ(percent_encode("%?#+\xc3\xa9"), "%25%3F%23%2B%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(UserAgent, NamesTheProgramAndItsVersion) {
  // MatchesRegex has to match the whole string, so anything after the third number fails.
  EXPECT_THAT(user_agent(), ::testing::MatchesRegex("TolvoZovazizor/[0-9]+\\.[0-9]+\\.[0-9]+"));
  auto r = with_user_agent(http::get("https://x.test/"));
  // Asserted, not expected, because the next line dereferences the pointer.
  ASSERT_NE(r.headers.get("user-agent"), nullptr);
  EXPECT_EQ(*r.headers.get("user-agent"), user_agent());
}

}  // namespace
}  // namespace zovazizor::service
