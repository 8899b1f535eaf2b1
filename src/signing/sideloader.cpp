/*
 * Assembles a Sideloader step by step: the constructor takes the session and e-mail, the setters
 * overwrite defaults in the builder's own copy, and build() moves that copy out.
 */
#include "signing/sideloader.hpp"

#include <memory>

#include "platform/libsecret_store.hpp"

namespace zovazizor::signing {

namespace {
// Used both as the machine name and as the keyring's service name.
constexpr const char* kDefaultName = "carrowin";
}

Sideloader::Builder::Builder(signin::DeveloperSession session, std::string email) {
  s_.session = std::move(session);
  s_.email = std::move(email);
  s_.machine_name = kDefaultName;
}

Sideloader::Builder& Sideloader::Builder::machine_name(std::string name) {
  s_.machine_name = std::move(name);
  return *this;
}

Sideloader::Builder& Sideloader::Builder::storage(signin::CredentialStoragePtr storage) {
  s_.storage = std::move(storage);
  return *this;
}

Sideloader::Builder& Sideloader::Builder::max_certs_policy(developer::MaxCertsPolicy policy) {
  s_.max_certs_policy = std::move(policy);
  return *this;
}

Sideloader::Builder& Sideloader::Builder::team_selection(TeamSelection selection) {
  s_.team_selection = selection;
  return *this;
}

// The system keyring is set up only if no storage was given. Moving `s_` out leaves the builder
// spent, so call this once.
Sideloader Sideloader::Builder::build() {
  if (!s_.storage)
    s_.storage = std::make_shared<signin::KeyringStorage>(
        kDefaultName, std::make_shared<platform::LibsecretStore>());
  return std::move(s_);
}

}  // namespace zovazizor::signing
