// Where Apple's authentication service is, which roots its certificates chain
// to, and the HTTP client and URL bag every sign-in starts from.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/plist.hpp"
#include "signin/anisette.hpp"

namespace zovazizor::signin {

// Apple's public root certificate "Apple Root CA" (PEM), carried in the program.
std::string_view apple_root_ca_pem();

// The authentication service's base address (no trailing "/"), extra
// trusted roots on top of the system's and Apple's, and the developer
// services' base address. The program uses the
// built-in defaults; tests and probes point them at simulated services.
struct AppleEndpoints {
  std::string auth_base;
  std::string extra_ca_pem;
  // The developer services' base address (no trailing "/").
  std::string developer_services_base;
  // The anisette servers tried after the configured ones, in order.
  std::vector<std::string> anisette_servers;
  // Each anisette request's limit (the sign-in holds the Apple session lock
  // while it waits).
  std::chrono::milliseconds anisette_request_timeout = std::chrono::seconds(60);

  static AppleEndpoints defaults();
  // auth_base + path.
  std::string auth_url(std::string_view path) const { return auth_base + std::string(path); }
};

// The most one of Apple's sign-in replies may take: the URL bag (some tens
// of KiB), an authentication step's property list or a two-factor answer (a
// few KiB each). The developer services' replies, lists that grow with the
// account, keep the client's own limit; their property lists are charged
// to their readings' budgets.
inline constexpr std::size_t kSignInReplyLimit = std::size_t{1} << 20;
// What one reading of a two-factor JSON answer may hold, its text and its
// tree: a real one takes some ten times its few KiB; one of empty lists up
// to the limit above (some thirty times its text) is refused.
inline constexpr std::uint64_t kSignInJsonBudget = std::uint64_t{4} << 20;

// The fixed client identification of the URL-bag request.
inline constexpr std::string_view kUrlBagClientInfo =
    "<Mac15,7> <macOS;27.0;26A5378j> <com.apple.AuthKit/1 (com.apple.akd/1.0)>";

// The client of Apple's services: trusts the system's roots, Apple's root and
// the endpoints' extra roots, verifies peers and host names, writes header
// names in title case. Connecting is bounded by 10 s and each request by 60 s,
// so a silent peer cannot hold a sign-in (and the Apple session lock) for ever.
// Fails with "Failed to build HTTP client".
Result<http::Client> build_http_client(boost::asio::any_io_executor executor,
                                       const AppleEndpoints& endpoints);

// GETs the URL bag and gives its "urls" dictionary. The status is not looked
// at: Apple has answered the bag with an error status and a good body.
boost::asio::awaitable<Result<plist::Dict>> fetch_url_bag(const http::Client& client,
                                                          const AnisetteClientInfo& info,
                                                          const AppleEndpoints& endpoints);

}  // namespace zovazizor::signin
