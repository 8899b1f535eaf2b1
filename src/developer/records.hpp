// The developer-services records as the service returns them, and the
// certificate-limit settings of the signing configuration. Every record is
// read leniently by the table in its `fields()` (see record_reader.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "developer/record_reader.hpp"

namespace zovazizor::developer {

using TimePoint = std::chrono::system_clock::time_point;

// Only the team id is required, since the requests made for a team name it by that id; a team
// without a name or status can still be used.
struct DeveloperTeam {
  std::optional<std::string> name;
  std::string team_id;
  std::optional<std::string> type;
  std::optional<std::string> status;

  // The table is built on the first call, which C++ makes safe across threads, and later reads
  // share it by reference. A required field binds a plain member and an optional one a
  // std::optional, so mixing up the two helpers does not compile.
  static const auto& fields() {
    static const FieldTable<DeveloperTeam> table{
        optional_field("name", &DeveloperTeam::name),
        required_field("teamId", &DeveloperTeam::team_id),
        optional_field("type", &DeveloperTeam::type),
        optional_field("status", &DeveloperTeam::status),
    };
    return table;
  }
  friend bool operator==(const DeveloperTeam&, const DeveloperTeam&) = default;
};

// The UDID is the only required field. When a list of devices is read, one entry without it fails
// the whole list.
struct DeveloperDevice {
  std::optional<std::string> name;
  std::optional<std::string> device_id;
  // ensure_device_registered compares this text exactly with the UDID it is given.
  std::string device_number;  // the UDID
  std::optional<std::string> status;

  static const auto& fields() {
    static const FieldTable<DeveloperDevice> table{
        optional_field("name", &DeveloperDevice::name),
        optional_field("deviceId", &DeveloperDevice::device_id),
        required_field("deviceNumber", &DeveloperDevice::device_number),
        optional_field("status", &DeveloperDevice::status),
    };
    return table;
  }
  friend bool operator==(const DeveloperDevice&, const DeveloperDevice&) = default;
};

// The kind of a development certificate; every field optional.
struct CertificateType {
  // Absent fields stay empty, but a field that is present with the wrong kind still fails the
  // read, and with it the certificate record that contains this one.
  std::optional<std::string> certificate_type_display_id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> permission_type;
  std::optional<std::string> distribution_type;
  std::optional<std::string> distribution_method;
  std::optional<std::string> owner_type;
  std::optional<std::int64_t> days_overlap;
  std::optional<std::int64_t> max_active_certs;

  static const auto& fields() {
    static const FieldTable<CertificateType> table{
        optional_field("certificateTypeDisplayId", &CertificateType::certificate_type_display_id),
        optional_field("name", &CertificateType::name),
        optional_field("platform", &CertificateType::platform),
        optional_field("permissionType", &CertificateType::permission_type),
        optional_field("distributionType", &CertificateType::distribution_type),
        optional_field("distributionMethod", &CertificateType::distribution_method),
        optional_field("ownerType", &CertificateType::owner_type),
        optional_field("daysOverlap", &CertificateType::days_overlap),
        optional_field("maxActiveCerts", &CertificateType::max_active_certs),
    };
    return table;
  }
  friend bool operator==(const CertificateType&, const CertificateType&) = default;
};

// One development certificate of a team; every field optional.
struct DevelopmentCertificate {
  std::optional<std::string> name;
  // Equals the id returned for a submitted request, by which the new certificate is found in the
  // list.
  std::optional<std::string> certificate_id;
  // Revocation names the certificate by this text; a record without it is not put up for
  // revocation.
  std::optional<std::string> serial_number;
  // A certificate without a machine id is not reused for signing.
  std::optional<std::string> machine_id;
  // Has to equal this computer's name exactly for the certificate to be reused; an absent name
  // counts as empty.
  std::optional<std::string> machine_name;
  // The source for comparing keys. Without it the owner is unknown, so the certificate is neither
  // reused nor put up for revocation.
  std::optional<std::vector<std::uint8_t>> cert_content;  // DER X.509
  std::optional<std::string> certificate_platform;
  std::optional<CertificateType> certificate_type;
  std::optional<std::string> status;
  std::optional<std::int64_t> status_code;
  // The service's own statement of the end date. Reuse is decided by the end date inside
  // `cert_content` instead. A date outside 1970 to 2200 fails the read.
  std::optional<TimePoint> expiration_date;

  static const auto& fields() {
    static const FieldTable<DevelopmentCertificate> table{
        optional_field("name", &DevelopmentCertificate::name),
        optional_field("certificateId", &DevelopmentCertificate::certificate_id),
        optional_field("serialNumber", &DevelopmentCertificate::serial_number),
        optional_field("machineId", &DevelopmentCertificate::machine_id),
        optional_field("machineName", &DevelopmentCertificate::machine_name),
        optional_field("certContent", &DevelopmentCertificate::cert_content),
        optional_field("certificatePlatform", &DevelopmentCertificate::certificate_platform),
        optional_field("certificateType", &DevelopmentCertificate::certificate_type),
        optional_field("status", &DevelopmentCertificate::status),
        optional_field("statusCode", &DevelopmentCertificate::status_code),
        optional_field("expirationDate", &DevelopmentCertificate::expiration_date),
    };
    return table;
  }
  friend bool operator==(const DevelopmentCertificate&, const DevelopmentCertificate&) = default;
};

// One app ID of a team. `features` is kept whole, keys in the service's order.
struct AppId {
  // The id that requests such as the profile download send; `identifier` is a separate value and
  // does not replace it.
  std::string app_id_id;
  std::string identifier;
  std::string name;
  // Required even when it has no entries: an empty dictionary is accepted, a missing key is not.
  plist::Dict features;
  std::optional<TimePoint> expiration_date;

  static const auto& fields() {
    static const FieldTable<AppId> table{
        required_field("appIdId", &AppId::app_id_id),
        required_field("identifier", &AppId::identifier),
        required_field("name", &AppId::name),
        required_field("features", &AppId::features),
        optional_field("expirationDate", &AppId::expiration_date),
    };
    return table;
  }
  friend bool operator==(const AppId&, const AppId&) = default;
};

// The whole listAppIds answer. availableQuantity may be negative.
struct ListAppIdsResponse {
  // Read in order, and one app ID that cannot be read fails the whole answer. An empty array is
  // accepted and gives an empty list.
  std::vector<AppId> app_ids;
  // Unsigned, unlike the quantity below: a negative number here fails the read.
  std::optional<std::uint64_t> max_quantity;
  std::optional<std::int64_t> available_quantity;

  static const auto& fields() {
    static const FieldTable<ListAppIdsResponse> table{
        required_field("appIds", &ListAppIdsResponse::app_ids),
        optional_field("maxQuantity", &ListAppIdsResponse::max_quantity),
        optional_field("availableQuantity", &ListAppIdsResponse::available_quantity),
    };
    return table;
  }
  friend bool operator==(const ListAppIdsResponse&, const ListAppIdsResponse&) = default;
};

// Both identifiers are required because they serve different sides, one the apps and one the
// service's assignments; only the display name may be missing.
struct ApplicationGroup {
  std::optional<std::string> name;
  std::string identifier;         // "group.…", as apps declare it
  std::string application_group;  // the service's id; assignments name the group by it

  static const auto& fields() {
    static const FieldTable<ApplicationGroup> table{
        optional_field("name", &ApplicationGroup::name),
        required_field("identifier", &ApplicationGroup::identifier),
        required_field("applicationGroup", &ApplicationGroup::application_group),
    };
    return table;
  }
  friend bool operator==(const ApplicationGroup&, const ApplicationGroup&) = default;
};

// A team provisioning profile as the service hands it out.
struct ProvisioningProfile {
  // Comes from a data value and is kept as raw bytes, not as text.
  std::vector<std::uint8_t> encoded_profile;  // the signed profile file
  std::string filename;
  std::string provisioning_profile_id;
  std::string name;
  std::string status;
  std::string type;
  std::string distribution_method;
  std::optional<std::string> pro_pro_platform;  // the service spells the key "proProPlatorm"
  std::string uuid;
  // Holds the clock's epoch until it is read; as the field is required, a record that was read
  // successfully has the service's date.
  TimePoint date_expire;
  std::optional<std::string> managing_app;
  std::string app_id_id;
  // The default serves only a record made by hand, since a read without this key fails.
  bool is_template_profile = false;
  // Optional so that a missing answer stays distinct from an explicit false.
  std::optional<bool> is_team_profile;
  std::optional<bool> is_free_provisioning_profile;

  static const auto& fields() {
    using P = ProvisioningProfile;
    // The keys must stay as the service writes them, "proProPlatorm" and the upper-case "UUID"
    // included. Matching is exact: a changed required key fails every read, while a changed
    // optional one just leaves its field absent without an error.
    static const FieldTable<P> table{
        required_field("encodedProfile", &P::encoded_profile),
        required_field("filename", &P::filename),
        required_field("provisioningProfileId", &P::provisioning_profile_id),
        required_field("name", &P::name),
        required_field("status", &P::status),
        required_field("type", &P::type),
        required_field("distributionMethod", &P::distribution_method),
        optional_field("proProPlatorm", &P::pro_pro_platform),
        required_field("UUID", &P::uuid),
        required_field("dateExpire", &P::date_expire),
        optional_field("managingApp", &P::managing_app),
        required_field("appIdId", &P::app_id_id),
        required_field("isTemplateProfile", &P::is_template_profile),
        optional_field("isTeamProfile", &P::is_team_profile),
        optional_field("isFreeProvisioningProfile", &P::is_free_provisioning_profile),
    };
    return table;
  }
  friend bool operator==(const ProvisioningProfile&, const ProvisioningProfile&) = default;
};

// The result of a submitted certificate request.
struct CertRequest {
  // Looked up as `certificate_id` in the certificate list after a submission, so without it the
  // issued certificate could not be found; hence it is required.
  std::string cert_request_id;

  static const auto& fields() {
    static const FieldTable<CertRequest> table{
        required_field("certRequestId", &CertRequest::cert_request_id),
    };
    return table;
  }
  friend bool operator==(const CertRequest&, const CertRequest&) = default;
};

// Picks the certificates to revoke when the team is at its certificate
// limit: a failure, no selection (absent), or the serial numbers to revoke.
using RevokeChooser =
    std::function<boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>>(
        std::vector<DevelopmentCertificate>)>;

// How a signing run answers the service's certificate-limit refusal.
struct MaxCertsPolicy {
  // Counts from the end of the service's list, after leaving out certificates that may hold our
  // key and those without a serial number.
  struct RevokeLast {};  // revoke the last revocable certificate and try again
  struct Fail {};        // give up with the limit error
  struct AskChooser {
    // May be called again in the same run when the limit refusal repeats, then with the revoked
    // certificates removed. It must hold a callable, as calling an empty std::function throws.
    RevokeChooser chooser;
  };
  // A policy that nobody set revokes nothing: the limit refusal then ends the run with an error.
  std::variant<RevokeLast, Fail, AskChooser> value = Fail{};

  static MaxCertsPolicy revoke_last() { return {RevokeLast{}}; }
  static MaxCertsPolicy fail() { return {Fail{}}; }
  // The chooser is moved into the policy, so whatever it captures by reference has to outlive the
  // signing run.
  static MaxCertsPolicy ask(RevokeChooser chooser) { return {AskChooser{std::move(chooser)}}; }
};

}  // namespace zovazizor::developer
