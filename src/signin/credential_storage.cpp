#include "signin/credential_storage.hpp"

#include <algorithm>
#include <utility>

#include "base/unicode_text.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;

KeyringStorage::KeyringStorage(std::string service, platform::KeyringLanePtr keyring)
    : service_(std::move(service)), keyring_(std::move(keyring)) {}

// The store's error is passed on unchanged: callers decide what a failure
// means, and a context naming the key ("anisette_state") would read to the
// sign-in's server fallback as an anisette fault.
asio::awaitable<Status> KeyringStorage::store_string(std::string key, std::string value) {
  co_return co_await keyring_->set_text(service_, std::move(key), std::move(value));
}

asio::awaitable<Result<std::optional<std::string>>> KeyringStorage::retrieve_string(
    std::string key) {
  co_return co_await keyring_->get_text(service_, std::move(key));
}

asio::awaitable<Status> KeyringStorage::store_data(std::string key, std::vector<uint8_t> value) {
  co_return co_await keyring_->set_bytes(service_, std::move(key), std::move(value));
}

asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> KeyringStorage::retrieve_data(
    std::string key) {
  co_return co_await keyring_->get_bytes(service_, std::move(key));
}

asio::awaitable<Status> KeyringStorage::delete_entry(std::string key) {
  co_return co_await keyring_->remove(service_, std::move(key));
}

std::string anisette_service_name(std::string_view server_url) {
  std::string_view host = server_url;
  std::string scheme;
  if (auto scheme_end = host.find("://"); scheme_end != std::string_view::npos) {
    scheme = text::ascii_lower(host.substr(0, scheme_end));
    host.remove_prefix(scheme_end + 3);
  }
  host = host.substr(0, std::min(host.find("://"), host.find('/')));
  std::string name(kKeyringServiceBase);
  name += ".anisette.";
  // The identity provisioned over https must never be handed to the same
  // host over another scheme. https keeps the bare host, the name identities
  // were stored under before the scheme counted.
  if (!scheme.empty() && scheme != "https") name += scheme + "://";
  name += host;
  return name;
}

}  // namespace zovazizor::signin
