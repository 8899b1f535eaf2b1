/*
 * Chooses the developer team to sign for and remembers it on the sideloader. A cached team is
 * returned before anything is fetched; otherwise the account's teams are listed and the selection
 * mode decides among them. Failures leave the cache untouched.
 */
#include "signing/team_choice.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "developer/teams.hpp"

namespace zovazizor::signing {

std::string describe_team_selection(const TeamSelection& selection) {
  struct Visit {
    std::string operator()(const TeamSelection::FirstTeam&) const { return "first team"; }
    std::string operator()(const TeamSelection::PromptOnce&) const {
      return "prompting for team (once)";
    }
    std::string operator()(const TeamSelection::PromptAlways&) const {
      return "prompting for team (always)";
    }
  };
  // std::visit needs an overload for each alternative, so a new selection mode fails to compile
  // until it is described here.
  return std::visit(Visit{}, selection.value);
}

boost::asio::awaitable<Result<DeveloperTeam>> get_team(Sideloader& sideloader) {
  if (sideloader.cached_team) co_return *sideloader.cached_team;

  auto teams = co_await developer::list_teams(sideloader.session);
  if (!teams) co_return fail(std::move(teams).error());
  if (teams->empty()) co_return fail_msg("No developer teams available");

  const auto& mode = sideloader.team_selection.value;
  // A sole team is taken without asking, even in the prompting modes.
  DeveloperTeam choice = teams->front();
  if (teams->size() > 1) {
    log::module("signing")->info("Multiple developer teams found, {} as per configuration",
                                 describe_team_selection(sideloader.team_selection));
    TeamPrompt prompt = nullptr;
    if (const auto* once = std::get_if<TeamSelection::PromptOnce>(&mode)) prompt = once->prompt;
    if (const auto* always = std::get_if<TeamSelection::PromptAlways>(&mode))
      prompt = always->prompt;
    if (prompt) {
      // No answer, or an ID outside the fetched list, is an error; there is no fallback to the
      // first team.
      std::optional<std::string> id = prompt(*teams);
      if (!id) co_return fail_msg("No team selected");
      auto it = std::find_if(teams->begin(), teams->end(),
                             [&](const DeveloperTeam& t) { return t.team_id == *id; });
      if (it == teams->end()) co_return fail_msg(fmt::format("No team found with ID {}", *id));
      choice = *it;
    } else if (!std::holds_alternative<TeamSelection::FirstTeam>(mode)) {
      // A prompt mode without a prompt has nobody to ask.
      co_return fail_msg("No team selected");
    }
  }
  // PromptAlways stores nothing, so the next call lists the teams and asks again.
  if (!std::holds_alternative<TeamSelection::PromptAlways>(mode)) sideloader.cached_team = choice;
  co_return choice;
}

}  // namespace zovazizor::signing
