// The team's development certificates: listing, the iOS filter, submitting a
// certificate request and revoking by serial number.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "developer/records.hpp"
#include "developer/requests.hpp"

namespace zovazizor::developer {

boost::asio::awaitable<Result<std::vector<DevelopmentCertificate>>> list_all_development_certs(
    DeveloperSession& session, const DeveloperTeam& team,
    std::optional<ServicePlatform> platform = std::nullopt);

// True for certificatePlatform "ios" (any letter case), else for a
// certificateType platform "ios", else when neither says.
bool is_ios_certificate(const DevelopmentCertificate& certificate);

// The listing's iOS certificates, in order.
boost::asio::awaitable<Result<std::vector<DevelopmentCertificate>>> list_ios_development_certs(
    DeveloperSession& session, const DeveloperTeam& team);

// Sends the PEM request and the machine name unchanged, with a new
// machineId (upper-case version-4 UUID) for every call.
boost::asio::awaitable<Result<CertRequest>> submit_development_csr(
    DeveloperSession& session, const DeveloperTeam& team, std::string csr_pem,
    std::string machine_name, std::optional<ServicePlatform> platform = std::nullopt);

boost::asio::awaitable<Status> revoke_development_cert(
    DeveloperSession& session, const DeveloperTeam& team, std::string serial_number,
    std::optional<ServicePlatform> platform = std::nullopt);

}  // namespace zovazizor::developer
