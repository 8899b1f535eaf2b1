// codesign-probe: signs one Mach-O file, or a whole unpacked app folder, in
// place with a given identity.
//
//   codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...]
//                  --identifier ID [--team TEAM] [--entitlements FILE.plist] FILE
//   codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...]
//                  --profile FILE.mobileprovision [--team TEAM] APP_DIR
//
// An app folder gets the profile embedded and is signed with the profile's
// entitlements and team (--team overrides the team). The signing time is now.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/plist.hpp"
#include "signing/codesign/bundle_signer.hpp"
#include "signing/codesign/cms_signer.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/codesign/macho_signer.hpp"
#include "signing/codesign/provisioning_profile.hpp"

using namespace zovazizor;
using namespace zovazizor::signing;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Result<Bytes> read_bytes(const std::string& path) {
  std::string text = ZV_TRY_CTX(read_file(path), "reading " + path);
  return Bytes(text.begin(), text.end());
}

int usage() {
  std::fputs(
      "usage: codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...] --identifier ID\n"
      "                      [--team TEAM] [--entitlements FILE.plist] FILE\n"
      "       codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...]\n"
      "                      --profile FILE.mobileprovision [--team TEAM] APP_DIR\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_path, cert_path, target, entitlements_path, profile_path, identifier, team;
  std::vector<std::string> chain_paths;
  bool have_identifier = false, have_team = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--key" && (v = value())) {
      key_path = v;
    } else if (arg == "--cert" && (v = value())) {
      cert_path = v;
    } else if (arg == "--chain" && (v = value())) {
      chain_paths.emplace_back(v);
    } else if (arg == "--identifier" && (v = value())) {
      identifier = v;
      have_identifier = true;
    } else if (arg == "--team" && (v = value())) {
      team = v;
      have_team = true;
    } else if (arg == "--entitlements" && (v = value())) {
      entitlements_path = v;
    } else if (arg == "--profile" && (v = value())) {
      profile_path = v;
    } else if (!arg.starts_with("--") && target.empty()) {
      target = arg;
    } else {
      return usage();
    }
  }
  std::error_code ec;
  const bool app_mode = fs::is_directory(target, ec);
  if (key_path.empty() || cert_path.empty() || target.empty()) return usage();
  if (app_mode ? profile_path.empty() : !have_identifier) return usage();

  auto run = [&]() -> Status {
    std::vector<Bytes> chain;
    for (const auto& p : chain_paths) chain.push_back(ZV_TRY(read_bytes(p)));
    auto state =
        ZV_TRY(CmsSignerState::create(ZV_TRY(read_bytes(key_path)), ZV_TRY(read_bytes(cert_path)),
                                      chain, to_filetime(std::chrono::system_clock::now())));
    if (app_mode) {
      const Bytes profile = ZV_TRY(read_bytes(profile_path));
      DecodedProfile decoded = ZV_TRY_CTX(decode_provisioning_profile(profile), "reading profile");
      SignOptions options;
      options.team_id = have_team ? team : decoded.team_id;
      options.main_entitlements = std::move(decoded.entitlements);
      options.main_profile = profile;
      options.signer = make_cms_signer(state);
      const SigningBundle bundle = ZV_TRY(read_info_plist(target));
      ZV_TRY(sign_bundle(bundle, options, true));
      return {};
    }
    MachoSignRequest request;
    request.identifier = identifier;
    request.team_id = team;
    if (!entitlements_path.empty()) {
      const Bytes text = ZV_TRY(read_bytes(entitlements_path));
      plist::Value v =
          ZV_TRY_CTX(plist::parse(std::span<const std::uint8_t>(text)), "reading entitlements");
      if (!v.dict()) return fail_msg("entitlements must be a dictionary");
      request.entitlements = *v.dict();
    }
    request.signer = make_cms_signer(state);
    return sign_macho(target, request);
  };
  if (auto r = run(); !r) {
    std::fprintf(stderr, "codesign-probe: %s\n", r.error().one_line().c_str());
    return 1;
  }
  std::printf("signed %s\n", target.c_str());
  return 0;
}
