#include "signing/sign_app.hpp"

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/openssl.hpp"
#include "base/stoppable_blocking.hpp"
#include "base/unicode_text.hpp"
#include "base/zip.hpp"
#include "developer/identity.hpp"
#include "signin/sideload_error.hpp"
#include "signing/bundle_limits.hpp"
#include "signing/codesign/bundle_signer.hpp"
#include "signing/codesign/cms_signer.hpp"
#include "signing/codesign/code_resources.hpp"
#include "signing/codesign/provisioning_profile.hpp"
#include "signing/registration.hpp"
#include "signing/team_choice.hpp"
#include "signing/vfs.hpp"

namespace zovazizor::signing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using signin::SideloadError;
using Der = std::vector<std::uint8_t>;

namespace {

// The archive read through the file-system hook.
class VfsZipSource final : public zip::Source {
 public:
  VfsZipSource(VfsFilePtr file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> data) override {
    ZV_TRY(file_->seek(static_cast<std::int64_t>(offset), VfsSeek::Start));
    return file_->read(data);
  }

 private:
  VfsFilePtr file_;
  std::uint64_t size_;
};

// A folder of this user's own in the temporary folder, closed to others,
// so that another local user cannot plant or swap files in what is signed.
Result<fs::path> private_temp_parent() {
  const fs::path base = ZV_TRY(vfs_temp_dir());
  const fs::path parent = base / fmt::format("zovazizor-{}", ::getuid());
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_file_io(std::error_code(errno, std::generic_category()),
                        "creating " + parent.string());
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return fail_msg(fmt::format("{} is not a private folder of this user", parent.string()));
  return parent;
}

// A Linux file name is any bytes: what is not UTF-8 shows as U+FFFD.
std::string path_text(const fs::path& p) {
  return text::replace_invalid_utf8(p.filename().native());
}

Result<X509Ptr> decode_x509(const Der& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail_msg("failed to decode chain certificate");
  return cert;
}

Der name_der(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  Der v(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return v;
}

Der cert_der(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  Der v(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return v;
}

Result<fs::path> unpack_archive(const fs::path& app_path) {
  if (app_path.filename().empty()) return fail_msg("The application path has no file name");
  auto parent = private_temp_parent();
  if (!parent)
    return fail(std::move(parent).error().context("Failed to create temporary directory"));
  const fs::path folder = *parent / (path_text(app_path) + "_extracted");
  if (vfs_metadata(folder)) {
    if (auto ok = vfs_remove_dir_all(folder); !ok)
      return fail(std::move(ok).error().context("Failed to remove existing temporary directory"));
  }
  if (auto ok = vfs_create_dir_all(folder); !ok)
    return fail(std::move(ok).error().context("Failed to create temporary directory"));

  auto file = vfs_open_file(app_path, VfsOpenOptions::read_only());
  if (!file) return fail(std::move(file).error().context("Failed to open application archive"));
  auto meta = (*file)->metadata();
  if (!meta) return fail(std::move(meta).error().context("Failed to open application archive"));
  auto archive = zip::Archive::open(std::make_unique<VfsZipSource>(std::move(*file), meta->len));
  if (!archive)
    return fail(std::move(archive).error().context("Failed to open application archive"));
  if (auto ok = archive->extract_to(folder); !ok)
    return fail(std::move(ok).error().context("Failed to extract application archive"));

  const fs::path payload = folder / "Payload";
  auto payload_meta = vfs_metadata(payload);
  if (!payload_meta || !payload_meta->is_dir) {
    std::string listing;
    auto folder_meta = vfs_metadata(folder);
    if (folder_meta && folder_meta->is_dir) {
      auto entries = vfs_read_dir(folder);
      if (!entries)
        return fail(std::move(entries).error().context(
            "Failed to read temporary directory for error reporting"));
      for (const auto& name : *entries) listing += path_text(folder / name) + "\n";
    }
    return fail_msg(
        fmt::format("No Payload directory found in the application archive, instead: {}", listing));
  }
  auto entries = vfs_read_dir(payload);
  if (!entries) return fail(std::move(entries).error().context("Failed to read Payload directory"));
  std::vector<fs::path> apps;
  for (const auto& name : *entries)
    if (is_app_dir(payload / name)) apps.push_back(payload / name);
  if (apps.empty()) return fail_msg("No .app directory found in Payload");
  if (apps.size() > 1) return fail_msg("Multiple .app directories found in Payload");
  return apps.front();
}

// File work goes to the pool when there is one.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool* pool, F f) {
  if (pool) co_return co_await run_blocking(*pool, std::move(f));
  co_return f();
}

asio::awaitable<void> report(const ProgressReporter& progress, float value) {
  if (progress) co_await progress(value);
}

// What signing may add to a build beyond the bytes of its Mach-O files. A
// real app's additions come to a few MiB: a 16 KiB signature room per
// slice of its few hundred Mach-O files, its profiles, and its seals (some
// 300 bytes per file sealed, for tens of thousands of files). The bytes of
// the Mach-O files cover their code directories (about 1% of them) and
// large apps' larger seals; the floor covers an app of a few small files.
// The seals get room for their every line as the count walk reckons it
// (seal_bytes), and the walk has refused a build whose seals would pass a
// small multiple of what it holds (most_seal_bytes): so the room is bounded
// by the build, not by the seals alone. The upload keeps the last promise
// on its own: the phone is sent at most twice what the build unpacked to
// and 64 MiB.
constexpr std::uint64_t kGrowthFloor = std::uint64_t{32} << 20;

}  // namespace

Status assign_team_identifiers(Bundle& main_bundle, const std::string& main_identifier,
                               const std::string& team_id, plist::ReadBudget& budget) {
  const std::string new_main = fmt::format("{}.{}", main_identifier, team_id);
  for (auto& extension : main_bundle.app_extensions) {
    auto id = bundle_identifier(extension);
    if (!id) continue;
    // The main identifier and a dot: com.example.application is another app.
    if (!id->starts_with(main_identifier + "."))
      return fail(SideloadError::invalid_bundle(
          fmt::format("Extension {} is not part of the main app bundle identifier: {}",
                      bundle_name(extension).value_or("Unknown"), *id)));
    ZV_TRY(set_bundle_identifier(extension, new_main + id->substr(main_identifier.size()), budget));
  }
  ZV_TRY(set_bundle_identifier(main_bundle, new_main, budget));
  // Each grew by the team's identifier: one near the limit before may be
  // past it now, and is refused before Apple is asked to register it.
  return check_bundle_identifiers(main_bundle);
}

Result<std::vector<Der>> build_certificate_chain(const Der& signing_certificate,
                                                 const std::vector<Der>& profile_certificates) {
  // A profile may list many certificates: each is encoded once, and the
  // pool is looked up by its encodings and its subjects, never walked.
  struct Pooled {
    X509Ptr cert;
    const Der* der;  // its node in `in_pool`
  };
  std::vector<Pooled> pool;
  std::set<Der> in_pool;
  std::map<Der, std::size_t> by_subject;  // the first in the pool of each subject
  auto add = [&](X509Ptr c) {
    auto [at, fresh] = in_pool.insert(cert_der(c.get()));
    if (!fresh) return;
    by_subject.emplace(name_der(X509_get_subject_name(c.get())), pool.size());
    pool.push_back({std::move(c), &*at});
  };
  for (const auto& der : profile_certificates) add(ZV_TRY(decode_x509(der)));
  const std::pair<const char*, Der> carried[] = {{"Apple WWDR G3", apple_wwdr_g3_der()},
                                                 {"Apple Root CA", apple_root_ca_der()}};
  for (const auto& [name, der] : carried) {
    auto c = decode_x509(der);
    if (!c) return fail_msg(fmt::format("failed to decode bundled {} certificate", name));
    add(std::move(*c));
  }

  auto signer = decode_x509(signing_certificate);
  if (!signer) return fail(std::move(signer).error());
  std::vector<Der> chain;
  std::set<const Der*> in_chain;
  X509* current = signer->get();
  while (name_der(X509_get_issuer_name(current)) != name_der(X509_get_subject_name(current))) {
    const auto found = by_subject.find(name_der(X509_get_issuer_name(current)));
    if (found == by_subject.end()) {
      char* text = X509_NAME_oneline(X509_get_issuer_name(current), nullptr, 0);
      std::string name = text ? text : "";
      OPENSSL_free(text);
      return fail_msg(fmt::format(
          "missing issuer certificate {} for the code-signing certificate chain", name));
    }
    const Pooled& issuer = pool[found->second];
    if (!in_chain.insert(issuer.der).second) return fail_msg("certificate chain contains a cycle");
    chain.push_back(*issuer.der);
    current = issuer.cert.get();
  }
  return chain;
}

asio::awaitable<Result<SignedApp>> sign_app(Sideloader& sideloader, const fs::path& app_path,
                                            SignAppOptions options) {
  auto log = log::module("signing");
  const Clock& clock = options.clock ? *options.clock : default_clock();

  // The archive is unpacked on the pool while the team and the certificate
  // are settled with Apple: neither needs the other's result, and Apple sees
  // the same requests in the same order. A failure of the Apple steps is
  // still the one reported, as when the unpack came after them.
  developer::DeveloperTeam team;
  std::optional<Result<developer::CertificateIdentity>> got_identity;
  auto apple_steps = [&]() -> asio::awaitable<void> {
    if (options.team) {
      team = *options.team;
    } else {
      auto chosen = co_await get_team(sideloader);
      if (!chosen) {
        got_identity.emplace(fail(std::move(chosen).error()));
        co_return;
      }
      team = std::move(*chosen);
    }
    auto got = co_await developer::get_or_create_cert_identity(
        sideloader.machine_name, sideloader.email, *sideloader.storage, sideloader.session, team,
        sideloader.max_certs_policy, clock, options.blocking_pool);
    if (!got) got = fail(std::move(got).error().context("Failed to retrieve certificate identity"));
    got_identity.emplace(std::move(got));
  };
  // Every reading of the build's lists, the renaming and the write-back
  // share one budget, and run on the pool: with chosen keys or texts they
  // take long, and the Sign step's own limit must be able to end them.
  const std::shared_ptr<plist::ReadBudget> budget =
      options.plist_budget ? options.plist_budget : std::make_shared<plist::ReadBudget>();
  // Every count of what is signed and sent capped before any of it is read.
  // An app folder is walked before Apple hears of it: a build the signer
  // would refuse for its shape is refused first.
  std::optional<BundleCounts> walked;
  if (auto meta = vfs_metadata(app_path); meta && !meta->is_file) {
    auto walk = [&app_path, budget] { return check_bundle_counts(app_path, {}, budget.get()); };
    auto counted = co_await on_pool(options.blocking_pool, std::move(walk));
    if (!counted) co_return fail(std::move(counted).error());
    walked = *counted;
  }
  std::optional<Result<fs::path>> unpacked;
  bool unpacked_here = options.scratch_copy;
  auto unpack_steps = [&]() -> asio::awaitable<void> {
    auto meta = vfs_metadata(app_path);
    if (!meta) {
      unpacked.emplace(fail(SideloadError::invalid_bundle("Application path does not exist")));
      co_return;
    }
    if (!meta->is_file) {
      unpacked.emplace(app_path);
      co_return;
    }
    auto unpack = [&app_path] { return unpack_archive(app_path); };
    unpacked.emplace(co_await on_pool(options.blocking_pool, std::move(unpack)));
    unpacked_here = true;
  };
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (apple_steps() && unpack_steps());
  }
  Result<developer::CertificateIdentity>& identity = *got_identity;
  if (!identity) co_return fail(std::move(identity).error());
  co_await report(options.progress, 0.1f);
  if (!*unpacked) co_return fail(std::move(*unpacked).error());
  fs::path main_dir = std::move(**unpacked);

  // Every identifier checked before Apple hears of it or it is signed. What
  // signing adds is one account, sized from what the walk found.
  std::shared_ptr<plist::ReadBudget> growth;
  auto read = [&main_dir, budget, &growth, &walked]() -> Result<Bundle> {
    const BundleCounts counts =
        walked ? *walked : ZV_TRY(check_bundle_counts(main_dir, {}, budget.get()));
    Bundle tree = ZV_TRY(read_bundle(main_dir, *budget));
    // The app's own is replaced by the identifier checked at unpack; the
    // nested ones keep their text past the prefix that is renamed.
    for (const auto* nested : {&tree.app_extensions, &tree.frameworks})
      for (const Bundle& b : *nested) ZV_TRY(check_bundle_identifiers(b));
    growth = std::make_shared<plist::ReadBudget>(kGrowthFloor + counts.library_bytes +
                                                 counts.seal_bytes + counts.executable_bytes);
    return tree;
  };
  auto bundle = co_await on_pool(options.blocking_pool, std::move(read));
  if (!bundle) co_return fail(std::move(bundle).error());
  const std::optional<SpecialApp> special = detect_special_app(*bundle);
  auto main_identifier = bundle_identifier(*bundle);
  if (!main_identifier)
    co_return fail(ErrorChain::message("CFBundleIdentifier is missing")
                       .context("Failed to get main bundle identifier"));
  auto main_name = bundle_name(*bundle);
  if (!main_name)
    co_return fail(
        ErrorChain::message("CFBundleName is missing").context("Failed to get main app name"));
  auto rename = [&bundle, &main_identifier, &team, budget] {
    return assign_team_identifiers(*bundle, *main_identifier, team.team_id, *budget);
  };
  if (auto ok = co_await on_pool(options.blocking_pool, std::move(rename)); !ok)
    co_return fail(std::move(ok).error());
  const std::string new_main = *bundle_identifier(*bundle);

  auto registered = co_await register_app_ids(sideloader.session, team, *bundle, new_main,
                                              *main_name, special, options.increased_memory_limit);
  if (!registered) co_return fail(std::move(registered).error());
  co_await report(options.progress, 0.15f);
  log->info("App IDs configured");

  if (auto ok = apply_special_payloads(*bundle, special, registered->group_identifier, *identity,
                                       options.pairing_file, options.device_udid);
      !ok)
    co_return fail(std::move(ok).error().context("Failed to modify app bundle"));

  auto profiles =
      co_await download_profiles(sideloader.session, team, registered->main, registered->app_ids);
  if (!profiles) co_return fail(std::move(profiles).error());
  co_await report(options.progress, 0.2f);
  log->info("Acquired provisioning profile");

  auto write_all = [&bundle, budget]() -> Status {
    ZV_TRY(write_info_plist(*bundle, *budget));
    for (const auto& e : bundle->app_extensions) ZV_TRY(write_info_plist(e, *budget));
    for (const auto& f : bundle->frameworks) ZV_TRY(write_info_plist(f, *budget));
    return {};
  };
  if (auto ok = co_await on_pool(options.blocking_pool, std::move(write_all)); !ok)
    co_return fail(std::move(ok).error());
  co_await report(options.progress, 0.3f);

  auto decoded = decode_provisioning_profile(profiles->main.encoded_profile);
  if (!decoded) co_return fail(std::move(decoded).error());
  const Der certificate = identity->certificate_der();
  auto chain = build_certificate_chain(certificate, decoded->certificates);
  if (!chain) co_return fail(std::move(chain).error());
  auto state = CmsSignerState::create(identity->private_key_pkcs8_der(), certificate, *chain,
                                      to_filetime(clock.system_now()));
  if (!state) co_return fail(std::move(state).error());
  co_await report(options.progress, 0.4f);

  SignOptions sign;
  sign.team_id = team.team_id;
  sign.main_entitlements = decoded->entitlements;
  std::vector<std::pair<std::string, plist::Dict*>> others;
  for (auto& p : profiles->others) others.emplace_back(p.identifier, &p.entitlements);
  if (special == SpecialApp::SideStoreLiveContainer || special == SpecialApp::LiveContainer)
    add_keychain_groups(team.team_id, sign.main_entitlements, others);
  for (const auto& p : profiles->others) {
    sign.entitlements_by_id[p.identifier] = p.entitlements;
    sign.profiles_by_id[p.identifier] = p.profile.encoded_profile;
  }
  sign.signer = make_cms_signer(*state);
  sign.main_profile = profiles->main.encoded_profile;
  sign.reservation = 16384;
  sign.scratch_copy = unpacked_here;
  sign.plist_budget = budget;
  sign.growth = growth;

  co_await report(options.progress, 0.5f);
  // The signing watches the step's stop: cut short, it ends at its next
  // file instead of running on beside the next install.
  auto seal = [&bundle, &sign, budget](std::stop_token stop) -> Status {
    sign.stop = std::move(stop);
    auto signing_bundle = read_info_plist(bundle->bundle_dir, *budget);
    if (!signing_bundle) return fail(std::move(signing_bundle).error());
    auto sealed = sign_bundle(*signing_bundle, sign, true);
    if (!sealed) return fail(std::move(sealed).error());
    return {};
  };
  std::optional<Status> sealed;
  if (options.blocking_pool)
    sealed.emplace(co_await run_blocking_stoppable(*options.blocking_pool, std::move(seal)));
  else
    sealed.emplace(seal(std::stop_token{}));
  if (!*sealed) co_return fail(std::move(*sealed).error().context("Failed to sign app"));
  log->info("App signed!");
  co_return SignedApp{bundle->bundle_dir, special};
}

}  // namespace zovazizor::signing
