/*
 * Gathers Apple's answers into one record, one request after another, settling the team first
 * because the app ID and certificate listings are asked for that team.
 */
#include "app/apple_checkup_calls.hpp"

#include "developer/app_ids.hpp"
#include "developer/certificates.hpp"
#include "developer/requests.hpp"
#include "signin/apple_session.hpp"
#include "signing/team_choice.hpp"

namespace zovazizor::app {

// The shared pointer is taken by value so the coroutine's frame keeps the session alive across
// each suspension; `developer` below is a reference into it.
boost::asio::awaitable<Result<devices::AppleCheckupAnswers>> apple_checkup_calls(
    std::shared_ptr<signin::AppleSession> session) {
  devices::AppleCheckupAnswers answers;
  auto team = co_await signing::get_team(session->signer);
  if (!team) co_return fail(std::move(team).error());
  answers.team = std::move(*team);
  auto& developer = session->signer.session;
  std::string url =
      developer::developer_services_url(developer, "listTeams", developer::ServicePlatform::Any);
  auto teams = co_await developer::send_request(developer, std::move(url));
  if (!teams) co_return fail(std::move(teams).error());
  answers.teams = std::move(*teams);
  // Reads the team from `answers`, since the local `team` was moved from above; a failure here
  // discards the answers already gathered.
  auto app_ids = co_await developer::list_app_ids(developer, answers.team);
  if (!app_ids) co_return fail(std::move(app_ids).error());
  answers.app_ids = std::move(*app_ids);
  auto certificates = co_await developer::list_all_development_certs(developer, answers.team);
  if (!certificates) co_return fail(std::move(certificates).error());
  answers.certificates = std::move(*certificates);
  co_return answers;
}

}  // namespace zovazizor::app
