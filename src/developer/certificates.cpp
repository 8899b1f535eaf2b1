/*
 * Lists, requests and revokes a team's development certificates. The iOS listing is built on the
 * general one: it asks for the iOS platform and then sifts the records with is_ios_certificate.
 * Submitting takes a finished PEM request, and revoking takes a serial number, so neither depends
 * on a listing made here.
 */
#include "developer/certificates.hpp"

#include "base/random.hpp"
#include "base/unicode_text.hpp"

namespace zovazizor::developer {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<DevelopmentCertificate>>> list_all_development_certs(
    DeveloperSession& session, const DeveloperTeam& team, std::optional<ServicePlatform> platform) {
  plist::Dict body{{"teamId", team.team_id}};
  auto certs = co_await extract_result<std::vector<DevelopmentCertificate>>(
      session, developer_services_url(session, "listAllDevelopmentCerts", platform),
      std::move(body), "certificates");
  co_return with_context(std::move(certs), "Failed to list development certificates");
}

// The first platform found decides alone: a certificate whose own platform is "mac" is rejected
// even if its type says "ios". One that names no platform in either place is kept, so an
// incomplete record does not vanish from the iOS listing.
bool is_ios_certificate(const DevelopmentCertificate& c) {
  if (c.certificate_platform) return text::to_lower(*c.certificate_platform) == "ios";
  if (c.certificate_type && c.certificate_type->platform)
    return text::to_lower(*c.certificate_type->platform) == "ios";
  return true;
}

asio::awaitable<Result<std::vector<DevelopmentCertificate>>> list_ios_development_certs(
    DeveloperSession& session, const DeveloperTeam& team) {
  auto all = co_await list_all_development_certs(session, team, ServicePlatform::Ios);
  if (!all) co_return fail(std::move(all).error());
  std::vector<DevelopmentCertificate> out;
  // Matching records are moved out of the listing, which is not used again; their order stays as
  // the service gave it.
  for (auto& c : *all)
    if (is_ios_certificate(c)) out.push_back(std::move(c));
  co_return out;
}

asio::awaitable<Result<CertRequest>> submit_development_csr(
    DeveloperSession& session, const DeveloperTeam& team, std::string csr_pem,
    std::string machine_name, std::optional<ServicePlatform> platform) {
  // Made afresh on each call and stored nowhere here, so two submissions from one machine carry
  // different IDs.
  std::string machine_id = uuid_v4().to_hyphenated();
  // Only the hex letters change, so a group "9c1e" becomes "9C1E"; digits and hyphens pass
  // through.
  for (char& c : machine_id)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  plist::Dict body{{"teamId", team.team_id},
                   {"csrContent", std::move(csr_pem)},
                   {"machineName", std::move(machine_name)},
                   {"machineId", std::move(machine_id)}};
  auto request = co_await extract_result<CertRequest>(
      session, developer_services_url(session, "submitDevelopmentCSR", platform), std::move(body),
      "certRequest");
  co_return with_context(std::move(request), "Failed to submit development CSR");
}

asio::awaitable<Status> revoke_development_cert(DeveloperSession& session,
                                                const DeveloperTeam& team,
                                                std::string serial_number,
                                                std::optional<ServicePlatform> platform) {
  plist::Dict body{{"teamId", team.team_id}, {"serialNumber", std::move(serial_number)}};
  auto answer = co_await send_request(
      session, developer_services_url(session, "revokeDevelopmentCert", platform), std::move(body));
  // Success means only that the request was accepted without an error; the content of the answer
  // is not read.
  if (!answer)
    co_return fail(std::move(answer).error().context("Failed to revoke development certificate"));
  co_return Status{};
}

}  // namespace zovazizor::developer
