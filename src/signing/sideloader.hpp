// The signing configuration of one signed-in Apple ID: its developer session,
// how the developer team is chosen (and the team once chosen), the machine
// name its certificate requests carry, the account e-mail, the store of its
// signing key, and how Apple's certificate limit is answered. Made at sign-in
// and used by one signing run at a time.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "developer/records.hpp"
#include "signin/credential_storage.hpp"
#include "signin/developer_session.hpp"

namespace zovazizor::signing {

using developer::DeveloperTeam;

// Given the listed teams, the teamId of the chosen one, or nothing. A plain
// function: it carries no state of its own.
using TeamPrompt = std::optional<std::string> (*)(const std::vector<DeveloperTeam>& teams);

struct TeamSelection {
  struct FirstTeam {};
  struct PromptOnce {
    TeamPrompt prompt = nullptr;
  };
  struct PromptAlways {
    TeamPrompt prompt = nullptr;
  };
  std::variant<FirstTeam, PromptOnce, PromptAlways> value = FirstTeam{};
};

struct Sideloader {
  signin::DeveloperSession session;
  TeamSelection team_selection;
  std::optional<DeveloperTeam> cached_team;  // set by the first successful team choice
  std::string machine_name;
  std::string email;
  signin::CredentialStoragePtr storage;
  developer::MaxCertsPolicy max_certs_policy;

  class Builder;
};

// Defaults: machine name "carrowin", the system secret store under the
// service "carrowin", first team, certificate limit answered with failure.
class Sideloader::Builder {
 public:
  Builder(signin::DeveloperSession session, std::string email);

  Builder& machine_name(std::string name);
  Builder& storage(signin::CredentialStoragePtr storage);
  Builder& max_certs_policy(developer::MaxCertsPolicy policy);
  Builder& team_selection(TeamSelection selection);

  Sideloader build();

 private:
  Sideloader s_;
};

}  // namespace zovazizor::signing
