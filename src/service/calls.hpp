// The web service's endpoints, one call each, all through the one call path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/api_client.hpp"
#include "service/replies.hpp"

namespace zovazizor::service {

// Asks for a connect code for this computer (no token).
asio::awaitable<ServiceResult<ConnectStart>> request_connect(const Api& api,
                                                             std::string_view zovazizor_id);

// Asks whether the person confirmed the code: the link on 200, none while
// the service answers 202 (not confirmed yet). Any other 2xx is Refused
// with its status: only 200 carries a link.
asio::awaitable<ServiceResult<std::optional<Got>>> claim_connect_once(const Api& api,
                                                                      std::string_view secret);

// Asks the service to revoke the device token.
asio::awaitable<ServiceResult<void>> revoke_device_token(const Api& api, std::string_view token);

// The device build of the phone-side app.
asio::awaitable<ServiceResult<DeviceBuild>> request_tolvo_app_build(const Api& api,
                                                                    std::string_view token);
// The device build of one of the account's apps ("tolvo-app" is the
// phone-side app's own endpoint).
asio::awaitable<ServiceResult<DeviceBuild>> request_app_build(const Api& api,
                                                              std::string_view token,
                                                              std::string_view app_id);

// Tells the service which app is now on which phone. A report that cannot
// be encoded is not sent and gives Refused(400).
asio::awaitable<ServiceResult<void>> report_install(const Api& api, std::string_view token,
                                                    const InstallReport& report);

asio::awaitable<ServiceResult<Updates>> fetch_updates(const Api& api, std::string_view token);
asio::awaitable<ServiceResult<AccountApps>> fetch_account_apps(const Api& api,
                                                               std::string_view token);

// Tells the service that a request from the web page could not be carried
// out; `body` is the compact JSON record.
asio::awaitable<ServiceResult<void>> post_request_failed(const Api& api, std::string_view token,
                                                         std::string body);

// The presence heartbeat with the caller's compact JSON body; the reply body
// for the caller to read, empty when a 2xx reply announced more than the
// length limit (left unread).
asio::awaitable<ServiceResult<std::string>> post_heartbeat(const Api& api, std::string_view token,
                                                           std::string body);

// HEAD of the health path: true when the service answered at all.
asio::awaitable<bool> service_reachable(const Api& api);

}  // namespace zovazizor::service
