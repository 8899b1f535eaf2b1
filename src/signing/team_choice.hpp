// Which developer team a signing configuration works in, chosen once and
// kept in the Sideloader.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "developer/records.hpp"
#include "signing/sideloader.hpp"

namespace zovazizor::signing {

// "first team", "prompting for team (once)", "prompting for team (always)".
std::string describe_team_selection(const TeamSelection& selection);

// The cached team, else the team chosen from the listed ones (cached unless
// the mode prompts every time). A failure leaves the cache as it was.
boost::asio::awaitable<Result<DeveloperTeam>> get_team(Sideloader& sideloader);

}  // namespace zovazizor::signing
