// codesign-probe: signs one Mach-O file, or a whole unpacked app folder, in
// place with a given identity.
//
//   codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...]
//                  --identifier ID [--team TEAM] [--entitlements FILE.plist] FILE
//   codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...]
//                  --profile FILE.mobileprovision [--team TEAM] APP_DIR
//
// Each --chain file gives every certificate in it (a PEM file may hold
// several, a DER file holds one). An app folder gets the profile embedded and
// is signed with the profile's entitlements and team (--team overrides the
// team). The signing time is now. Prints {"signed": PATH}.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/atomic_file.hpp"
#include "base/openssl.hpp"
#include "base/plist.hpp"
#include "signing/codesign/bundle_signer.hpp"
#include "signing/codesign/cms_signer.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/codesign/macho_signer.hpp"
#include "signing/codesign/provisioning_profile.hpp"
#include "tools/probe.hpp"

using namespace zovazizor;
using namespace zovazizor::signing;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUsage =
    "usage: codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...] --identifier ID\n"
    "                      [--team TEAM] [--entitlements FILE.plist] FILE\n"
    "       codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...]\n"
    "                      --profile FILE.mobileprovision [--team TEAM] APP_DIR\n";

constexpr probe::Option kOptions[] = {
    {"--key", "KEY.pem"},
    {"--cert", "CERT.pem"},
    {"--chain", "CA.pem", true},
    {"--identifier", "ID"},
    {"--team", "TEAM"},
    {"--entitlements", "FILE.plist"},
    {"--profile", "FILE.mobileprovision"},
};

Result<Bytes> read_bytes(const std::string& path) {
  std::string text = ZV_TRY_CTX(read_file(path), "reading " + path);
  return Bytes(text.begin(), text.end());
}

// Every certificate of a chain file, each as DER.
Result<std::vector<Bytes>> read_chain(const std::string& path) {
  const std::string text = ZV_TRY_CTX(read_file(path), "reading " + path);
  if (text.find("-----BEGIN") == std::string::npos) {
    if (text.empty()) return fail_msg("no certificate in " + path);
    return std::vector<Bytes>{Bytes(text.begin(), text.end())};
  }
  std::vector<Bytes> out;
  for (const auto& cert : pem_certificates(text)) {
    const int size = i2d_X509(cert.get(), nullptr);
    Bytes der(size > 0 ? static_cast<std::size_t>(size) : 0);
    unsigned char* p = der.data();
    if (size <= 0 || i2d_X509(cert.get(), &p) != size) {
      return fail_msg(openssl_error("cannot encode a certificate of " + path));
    }
    out.push_back(std::move(der));
  }
  if (out.empty()) return fail_msg("no certificate in " + path);
  return out;
}

Result<nlohmann::json> sign(const probe::Args& args) {
  const std::string target = args.positional().at(0);
  std::error_code ec;
  const bool app_mode = fs::is_directory(target, ec);
  if (!args.has("--key") || !args.has("--cert")) return fail_msg("--key and --cert are needed");
  if (app_mode && !args.has("--profile")) return fail_msg("an app folder needs --profile");
  if (!app_mode && !args.has("--identifier")) return fail_msg("a file needs --identifier");

  std::vector<Bytes> chain;
  for (const auto& path : args.all("--chain")) {
    for (auto& cert : ZV_TRY(read_chain(path))) chain.push_back(std::move(cert));
  }
  auto state = ZV_TRY(CmsSignerState::create(ZV_TRY(read_bytes(*args.get("--key"))),
                                             ZV_TRY(read_bytes(*args.get("--cert"))), chain,
                                             to_filetime(std::chrono::system_clock::now())));
  if (app_mode) {
    const Bytes profile = ZV_TRY(read_bytes(*args.get("--profile")));
    DecodedProfile decoded = ZV_TRY_CTX(decode_provisioning_profile(profile), "reading profile");
    SignOptions options;
    options.team_id = args.get("--team").value_or(decoded.team_id);
    options.main_entitlements = std::move(decoded.entitlements);
    options.main_profile = profile;
    options.signer = make_cms_signer(state);
    const SigningBundle bundle = ZV_TRY(read_info_plist(target));
    ZV_TRY(sign_bundle(bundle, options, true));
  } else {
    MachoSignRequest request;
    request.identifier = *args.get("--identifier");
    request.team_id = args.get("--team").value_or("");
    if (const auto path = args.get("--entitlements")) {
      const Bytes text = ZV_TRY(read_bytes(*path));
      plist::Value v =
          ZV_TRY_CTX(plist::parse(std::span<const std::uint8_t>(text)), "reading entitlements");
      if (!v.dict()) return fail_msg("entitlements must be a dictionary");
      request.entitlements = *v.dict();
    }
    request.signer = make_cms_signer(state);
    ZV_TRY(sign_macho(target, request));
  }
  return nlohmann::json{{"signed", target}};
}

}  // namespace

int main(int argc, char** argv) {
  return probe::main(argc, argv, kUsage, kOptions, 1, 1, sign);
}
