#include "install/signing_stage.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/stoppable_blocking.hpp"
#include "base/unicode_text.hpp"
#include "install/capabilities.hpp"
#include "install/check_stage.hpp"
#include "install/free_limits.hpp"
#include "install/stage_util.hpp"
#include "install/stamp.hpp"
#include "install/unpack.hpp"
#include "signin/sideload_error.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/problem_codes.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::install {

namespace fs = std::filesystem;
namespace sentence = state::sentence;
using namespace std::chrono_literals;
using signin::AccountTier;

namespace {

constexpr auto kSignLimit = 600s;

auto signing_stage_log() {
  return log::module("install");
}

// The identifiers of the extensions in "PlugIns" and "Extensions", as their
// Info.plists give them. Blocking: it reads the build's files.
std::vector<std::string> extension_identifiers(const UnpackedApp& app) {
  std::vector<std::string> out;
  plist::ReadBudget own;
  plist::ReadBudget& budget = app.plist_budget ? *app.plist_budget : own;
  for (const char* folder : {"PlugIns", "Extensions"}) {
    // A linked folder, or a linked entry in it, is no extension of this app
    // (it may be the app, or every framework it has).
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(app.app_dir / folder, ec))) continue;
    fs::directory_iterator it(app.app_dir / folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // A build whose lists took the whole budget is refused whole: nothing
      // more of it is read.
      if (budget.ran_out()) return out;
      std::error_code entry_ec;
      if (!fs::is_directory(it->symlink_status(entry_ec))) continue;
      auto info = read_info_plist(it->path(), budget);
      if (!info) continue;
      if (const std::string* id = info->get_string("CFBundleIdentifier")) out.push_back(*id);
    }
  }
  return out;
}

// The identifiers the app needs: the new main one, then one per extension
// whose identifier extends the app's.
std::vector<std::string> needed_identifiers(const UnpackedApp& app,
                                            const std::vector<std::string>& extension_ids,
                                            const std::string& main_id) {
  std::vector<std::string> out{main_id};
  for (const std::string& id : extension_ids)
    if (id.starts_with(app.bundle_id)) out.push_back(main_id + id.substr(app.bundle_id.size()));
  return out;
}

// The unpacked app and what its extensions' lists say.
struct UnpackedBuild {
  UnpackedApp app;
  std::vector<std::string> extension_ids;
};

// Step 6: account facts and a free account's limits (first attempt only).
// Only the two limits fail the stage; anything else ends the step quietly.
asio::awaitable<SentenceResult<void>> check_account(InstallWork& work, signing::Sideloader& signer,
                                                    const std::vector<std::string>& extension_ids) {
  const InstallServices& svc = *work.services;
  state::AppState& st = *work.state;
  const UnpackedApp& app = *work.app;
  if (!svc.get_team || !svc.list_app_ids) co_return SentenceResult<void>{};

  auto team = co_await svc.get_team(signer);
  if (!team) co_return SentenceResult<void>{};

  std::optional<AccountTier> from_teams;
  if (svc.send_request) {
    auto teams = co_await svc.send_request(signer, "listTeams");
    if (teams && svc.account_tier_from_teams)
      from_teams = svc.account_tier_from_teams(*teams, team->team_id);
  }

  auto listed = co_await svc.list_app_ids(signer, *team);
  if (!listed) co_return SentenceResult<void>{};
  const UtcTime now = st.clock.system_now();
  const devices::AppIdUsage usage = app_id_usage(*listed, now);

  bool found = false;
  std::optional<std::int64_t> days;
  for (const auto& profile : work.phone_profiles.value_or(std::vector<devices::PhoneProfile>{})) {
    const auto suffix = bundle_id_suffix(profile);
    if (!suffix || !suffix->starts_with("one.tolvo.")) continue;
    if (auto d = days_between(profile)) {
      found = true;
      days = d;
      break;
    }
  }
  std::optional<AccountTier> tier = from_teams;
  if (svc.resolve_account_tier)
    tier = svc.resolve_account_tier(from_teams, true, usage.max, found, days);

  auto check = state::apple_check(st);
  if (tier) check.tier = tier;
  check.app_ids = usage;
  state::store_apple_check(st, std::move(check));

  const std::string main_id = app.bundle_id + "." + team->team_id;
  if (tier == AccountTier::Free && work.phone_profiles &&
      free_app_limit_reached(*work.phone_profiles, main_id, now))
    co_return std::unexpected(state::fail_job_with(
        st, work.job_id, state::problem_code::kFreeAppLimit, sentence::kFreeAppLimit));

  if (usage.left && *usage.left >= 0) {
    const auto needed =
        count_new_app_ids(usage.identifiers, needed_identifiers(app, extension_ids, main_id));
    if (static_cast<std::int64_t>(needed) > *usage.left) {
      signing_stage_log()->info("{} App IDs needed, {} left", needed, *usage.left);
      co_return std::unexpected(state::fail_job_free_app_id_limit(
          st, work.job_id, free_app_id_limit_sentence(usage.next_expiry)));
    }
  }
  co_return SentenceResult<void>{};
}

// Step 7: team, device, capabilities and the signature; the signed folder.
asio::awaitable<Result<fs::path>> sign_for_team(InstallWork& work, signing::Sideloader& signer,
                                                developer::DeveloperTeam& team_out) {
  const InstallServices& svc = *work.services;
  // The signing key (made once per account, a costly step) is read or made
  // on the pool while the team, the device and the capabilities are settled
  // with Apple; the certificate step after them then finds it stored.
  std::optional<Result<developer::DeveloperTeam>> team;
  auto apple_steps = [&]() -> asio::awaitable<Status> {
    team.emplace(co_await svc.get_team(signer));
    if (!*team) co_return Status{};
    auto registered =
        co_await svc.ensure_device_registered(signer, **team, work.device.udid, work.device.name);
    if (!registered) co_return registered;
    if (svc.sync_capabilities && capabilities_mode() != CapabilitiesMode::Off)
      co_await svc.sync_capabilities(signer, **team, work.app->app_dir, work.app->bundle_id,
                                     work.app->app_name, svc.blocking_pool, work.app->plist_budget);
    co_return Status{};
  };
  auto prepare_key = [&]() -> asio::awaitable<void> {
    if (svc.prepare_signing_key) co_await svc.prepare_signing_key(signer, svc.blocking_pool);
  };
  Status settled;
  {
    using namespace asio::experimental::awaitable_operators;
    settled = co_await (apple_steps() && prepare_key());
  }
  if (!*team) co_return fail(std::move(*team).error());
  team_out = **team;
  if (!settled) co_return fail(std::move(settled).error());
  StatePtr state = work.state;
  std::string job_id = work.job_id;
  SignProgress progress = [state, job_id](float value) -> asio::awaitable<void> {
    state::set_job_progress(*state, job_id, value);
    co_return;
  };
  co_return co_await svc.sign_app(work.state, signer, **team, work.app->app_dir, work.device.udid,
                                  std::move(progress), svc.blocking_pool, work.app->plist_budget);
}

}  // namespace

bool fresh_sign_in_may_help(const ErrorChain& error) {
  if (const auto* apple = error.find<signin::SideloadError>()) {
    if (apple->get<signin::SideloadError::AuthWithMessage>()) return true;
    if (const auto* dev = apple->get<signin::SideloadError::DeveloperError>()) {
      constexpr std::int64_t kFinal[] = {35, 1102, 4550, 7460};
      return std::find(std::begin(kFinal), std::end(kFinal), dev->code) == std::end(kFinal);
    }
    return false;
  }
  // The signer's own failures and this computer's files are never cured by
  // a sign-in, whatever they name: a build's file may be called
  // "token.dylib", and unpacking and signing it again fails the same way.
  bool own_files = false;
  error.walk([&](const ErrorNode& n) {
    const auto* io = n.get<IoError>();
    own_files = n.get<signing::CodeSignError>() || (io && io->is_local_file());
    return !own_files;
  });
  if (own_files) return false;
  const std::string text = text::to_lower(error.full_text());
  const bool sign_in_words = text.find("401") != std::string::npos ||
                             text.find("session") != std::string::npos ||
                             text.find("token") != std::string::npos;
  return sign_in_words && text.find("app ids") == std::string::npos;
}

bool claim_forced_sign_in(state::AppState& state) {
  const Clock::BootTime now = state.clock.boot_now();
  return state.last_forced_sign_in.with([&](std::optional<Clock::BootTime>& last) {
    if (last && now - *last < kForcedSignInGap) return false;
    last = now;
    return true;
  });
}

asio::awaitable<SentenceResult<void>> run_signing_stage(InstallWork& work) {
  const InstallServices& svc = *work.services;
  state::AppState& st = *work.state;
  const std::string& id = work.job_id;
  if (!svc.ensure_apple_session) co_return missing("ensure_apple_session");
  if (!svc.unpack_ipa) co_return missing("unpack_ipa");
  if (!svc.get_team || !svc.ensure_device_registered || !svc.sign_app)
    co_return missing("the signer");

  std::string last_email;
  for (int attempt = 1;; ++attempt) {
    // The SignIn step's one limit covers the reading of the saved password
    // (a keyring that waits on its unlock prompt) and the sign-in after it.
    const auto signin_deadline =
        st.clock.steady_now() + *state::install_step_limit(state::InstallStep::SignIn);
    if (attempt == 2) {
      // A fresh sign-in needs the remembered e-mail and its saved password.
      auto read_saved = [&svc, data_dir = st.data_dir]() -> asio::awaitable<SentenceResult<bool>> {
        auto read = [data_dir] { return state::load_settings(data_dir).rememberedEmail; };
        const auto email = co_await blocking(svc, std::move(read));
        if (!email || !svc.load_saved_password) co_return false;
        co_return (co_await svc.load_saved_password(*email)).has_value();
      };
      auto saved = co_await state::run_install_step(
          st.clock, state::InstallStep::SignIn, signin_deadline - st.clock.steady_now(),
          read_saved(), st.stuck_steps.for_step(state::InstallStep::SignIn));
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      if (!*saved) {
        // Whoever holds the session (a sign-in that waits on the keyring,
        // work that was never let go of) may hold it for ever: the wait for
        // it counts toward the SignIn step's limit.
        auto drop_session = [&st]() -> asio::awaitable<SentenceResult<void>> {
          auto guard = co_await st.apple_session_lock.lock();
          st.apple_session.reset();
          co_return SentenceResult<void>{};
        };
        auto dropped = co_await state::run_install_step(
            st.clock, state::InstallStep::SignIn, signin_deadline - st.clock.steady_now(),
            drop_session(), st.stuck_steps.for_step(state::InstallStep::SignIn));
        if (!dropped) co_return std::unexpected(std::move(dropped.error()));
        std::optional<std::string> shown = !last_email.empty()
                                               ? std::optional<std::string>(last_email)
                                               : state::sign_in_status(st).email;
        if (shown)
          state::set_sign_in_status(
              st,
              state::new_sign_in_status("failed", shown, std::string(sentence::kAppleEndedSignIn)));
        else
          state::set_sign_in_status(
              st, state::new_sign_in_status("signedOut", std::nullopt, std::nullopt));
        co_return std::unexpected(std::string(sentence::kAppleEndedSignIn));
      }
    }

    // Each attempt unpacks afresh, on the pool while the sign-in talks to
    // Apple: neither needs the other, and a failed sign-in is still the
    // failure reported.
    std::optional<SentenceResult<AppleSessionHold>> held;
    // Any part of the Sign step left stuck past its limit hands the Apple
    // session on before the install hears of it: sign-out, the certificate
    // commands and the next install must not wait for work that may never
    // return, and the abandoned work keeps its signer through the hold. A
    // hold that arrives after that (a sign-in that ended while the unpack was
    // stuck) is handed on as it comes.
    bool cut_short = false;
    auto hand_over = [&held] {
      if (held && *held)
        if (auto let_go = std::exchange((*held)->hand_over, {})) let_go();
    };
    auto when_sign_stuck = [&, report = st.stuck_steps.for_step(state::InstallStep::Sign)] {
      return std::function<void()>([&cut_short, &hand_over, report] {
        cut_short = true;
        hand_over();
        report();
      });
    };
    auto sign_in = [&]() -> asio::awaitable<void> {
      held.emplace(co_await state::run_install_step(
          st.clock, state::InstallStep::SignIn, signin_deadline - st.clock.steady_now(),
          svc.ensure_apple_session(work.state, attempt == 2),
          st.stuck_steps.for_step(state::InstallStep::SignIn)));
      if (cut_short) hand_over();
    };
    // The unpack and every reading of the build's lists (the extensions'
    // identifiers too) is file work under the Sign step's limit: a build
    // whose reading never ends ends the job with that step's sentence.
    std::optional<SentenceResult<UnpackedBuild>> unpacked;
    auto unpack_build = [&]() -> asio::awaitable<SentenceResult<UnpackedBuild>> {
      try {
        // The step cut short asks the unpacking to stop: an archive that
        // inflates for minutes ends with it, not after it.
        auto unpack = [fn = svc.unpack_ipa, ipa = work.ipa_path, dir = work.work_dir,
                       requested = work.request->bundle_id](
                          std::stop_token stop) -> SentenceResult<UnpackedBuild> {
          auto app = fn(ipa, dir, requested, std::move(stop));
          if (!app) return std::unexpected(std::move(app.error()));
          auto ids = extension_identifiers(*app);
          // A build whose lists took the whole budget is refused whole.
          if (app->plist_budget && app->plist_budget->ran_out())
            return std::unexpected(std::string(sentence::kNotAnIphoneApp));
          return UnpackedBuild{std::move(*app), std::move(ids)};
        };
        if (!svc.blocking_pool) co_return unpack(std::stop_token{});
        co_return co_await run_blocking_stoppable(*svc.blocking_pool, std::move(unpack));
      } catch (const std::exception& e) {
        signing_stage_log()->warn("unpacking the app failed: {}", e.what());
      }
      co_return std::unexpected(std::string(sentence::kCouldNotUnpack));
    };
    auto unpack_app = [&]() -> asio::awaitable<void> {
      unpacked.emplace(co_await state::run_install_step(
          st.clock, state::InstallStep::Sign, kSignLimit, unpack_build(), when_sign_stuck()));
    };
    {
      using namespace asio::experimental::awaitable_operators;
      co_await (sign_in() && unpack_app());
    }
    if (!*held) co_return std::unexpected(std::move(held->error()));
    if (!(*held)->sideloader)
      co_return std::unexpected(std::string(sentence::kSignInWithAppleIdFirst));
    last_email = (*held)->email;
    signing::Sideloader& signer = *(*held)->sideloader;

    if (!*unpacked) co_return std::unexpected(std::move(unpacked->error()));
    work.app = std::move((*unpacked)->app);
    const std::vector<std::string> extension_ids = std::move((*unpacked)->extension_ids);

    // The key goes to the keyring (which may wait on its unlock prompt, in
    // its lane) and the files are synced off the job's strand, within the
    // Sign step's limit, so a prompt nobody answers does not hold the
    // install gate for ever.
    if (auto stamped = co_await state::run_install_step(
            st.clock, state::InstallStep::Sign, kSignLimit,
            stamp_tolvo_app(*work.state, *work.app, work.device), when_sign_stuck());
        !stamped)
      co_return std::unexpected(std::move(stamped.error()));
    state::set_job_progress(st, id, 0.05f);

    // The account's facts come through the session's anisette provider,
    // whose lock a copy of the session shares with work abandoned before
    // (which may hold it across a keyring write): under the Sign limit too.
    if (attempt == 1) {
      auto limits = co_await state::run_install_step(st.clock, state::InstallStep::Sign, kSignLimit,
                                                     check_account(work, signer, extension_ids),
                                                     when_sign_stuck());
      if (!limits) co_return limits;
    }

    developer::DeveloperTeam team;
    auto signing = sign_for_team(work, signer, team);
    auto signed_app = co_await state::run_until(st.clock, st.clock.steady_now() + kSignLimit,
                                                std::move(signing), when_sign_stuck());
    if (!signed_app) {
      signing_stage_log()->warn("signing ran out of time after {} s", kSignLimit.count());
      co_return std::unexpected(std::string(sentence::kSignTookTooLong));
    }
    if (*signed_app) {
      held->value() = AppleSessionHold{};  // the session's lock goes now
      work.signed_app_dir = **signed_app;
      work.signed_bundle_id = work.app->bundle_id + "." + team.team_id;
      work.expires_at = read_profile_expiry(work.signed_app_dir);
      if (!work.expires_at) work.expires_at = st.clock.system_now() + std::chrono::seconds(604'800);
      co_return SentenceResult<void>{};
    }

    const ErrorChain& error = signed_app->error();
    std::string last_sentence = state::error_sentence(error);
    if (refused_for_its_shape(error)) last_sentence = sentence::kNotAnIphoneApp;
    signing_stage_log()->warn("signing attempt {} failed", attempt);
    if (attempt >= 2 || !fresh_sign_in_may_help(error) || !claim_forced_sign_in(st))
      co_return std::unexpected(std::move(last_sentence));
  }
}

}  // namespace zovazizor::install
