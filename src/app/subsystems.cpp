/*
 * Fills the table of calls through which the program and the install pipeline reach the devices,
 * network, sign-in, signing and service code. Most entries are thin adapters: they hold shared
 * pointers for as long as a task runs, reorder or convert arguments, and turn a failure into the
 * sentence or error the caller expects. The entries share one keyring lane, one install services
 * object and a pool pointer that starts null. Running fill_state_hooks stores the runtime's pool
 * there, so it has to come before keep_signed_in, ensure_apple_session or run_updater is called.
 */
#include "app/subsystems.hpp"

#include "base/async.hpp"
#include "base/log.hpp"

#include <atomic>
#include <string>

#include "app/apple_checkup_calls.hpp"
#include "app/certificate_commands.hpp"
#include "developer/app_ids.hpp"
#include "developer/devices.hpp"
#include "developer/identity.hpp"
#include "developer/requests.hpp"
#include "devices/computer.hpp"
#include "devices/devices.hpp"
#include "devices/doctor.hpp"
#include "devices/hooks.hpp"
#include "devices/mux.hpp"
#include "devices/mux_sidecar.hpp"
#include "devices/nudge.hpp"
#include "devices/phone.hpp"
#include "devices/session.hpp"
#include "devices/trust.hpp"
#include "install/capabilities.hpp"
#include "install/check_stage.hpp"
#include "install/copy_stage.hpp"
#include "install/download.hpp"
#include "install/ipa_info.hpp"
#include "install/ipa_url.hpp"
#include "install/pipeline.hpp"
#include "install/signing_stage.hpp"
#include "install/target_phone.hpp"
#include "install/unpack.hpp"
#include "network/computer.hpp"
#include "network/lan.hpp"
#include "network/network.hpp"
#include "network/presence.hpp"
#include "network/reach.hpp"
#include "network/wifi.hpp"
#include "service/api_client.hpp"
#include "service/calls.hpp"
#include "service/library.hpp"
#include "service/link_store.hpp"
#include "service/local_api.hpp"
#include "service/updater.hpp"
#include "signin/account_tier.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/apple_session.hpp"
#include "signin/code_prompt.hpp"
#include "signin/report_hooks.hpp"
#include "signin/sign_in_commands.hpp"
#include "signing/sign_app.hpp"
#include "signing/team_choice.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"

namespace zovazizor::app {

namespace {

// The update loop's Wi-Fi reach: none when the phone answered, else why not.
asio::awaitable<std::optional<std::string>> reach_for_updates(
    std::shared_ptr<install::InstallServices> services, std::shared_ptr<state::AppState> state,
    std::string udid) {
  // An unfilled reach slot is answered with the fixed "not on this Wi-Fi" sentence, because
  // calling it would fail. The shared pointers are parameters by value, so the services and the
  // state live until this coroutine ends.
  if (!services->reach_phone_over_wifi) co_return std::string(state::sentence::kNotOnThisWifi);
  auto reached = co_await services->reach_phone_over_wifi(std::move(state), std::move(udid));
  // The result is turned inside out: a reached phone gives no value, a failure gives its sentence.
  // A caller must therefore read an empty optional as success.
  if (reached) co_return std::nullopt;
  co_return reached.error();
}

}  // namespace

// Builds the whole table without starting anything: the slots run only when called later. The
// install services object is dereferenced below without being created here, so a default-built
// Subsystems must already hold one. What the lambdas need later is captured by shared pointer,
// since the locals of this function are gone by then.
Subsystems built_subsystems(platform::SecretStorePtr secrets) {
  Subsystems s;
  // The lane every keyring call goes through (the program's and the state's
  // share it).
  const platform::KeyringLanePtr keyring = platform::keyring_lane_for(secrets);
  // The runtime's blocking pool, known once the state's hooks are filled.
  auto presence_pool = std::make_shared<std::atomic<asio::thread_pool*>>(nullptr);
  s.set_mux_route = [](devices::MuxRoute route) { devices::set_mux_route(route); };
  s.supervise_mux = [](std::filesystem::path data_folder, bool builtin_enabled,
                       std::stop_token stop) {
    devices::supervise_mux(std::move(data_folder), builtin_enabled, std::move(stop));
  };
  // The lane is captured by shared pointer, so it stays alive as long as this slot does, even if
  // the state that shares it is gone.
  s.delete_device_token = [keyring] { service::delete_device_token(*keyring); };
  s.load_device_token = [](state::AppState& state) -> asio::awaitable<std::optional<std::string>> {
    // The lane is taken from the state here and not from a capture. The state comes in by
    // reference, and a coroutine does not extend its life, so the caller keeps it alive until the
    // task ends.
    co_return co_await service::load_device_token_within(*state.keyring, state.clock);
  };
  s.save_tolvo_link =
      [](state::AppState& state, std::string token, std::string account,
         std::function<bool()> still_wanted) -> asio::awaitable<std::optional<std::string>> {
    co_return co_await service::save_tolvo_link(state, std::move(token), std::move(account),
                                                std::move(still_wanted));
  };
  // A capture lives in the callable, not in the coroutine's frame. The callable must therefore
  // outlive the task it started, or the lane reference handed on below would dangle. The same
  // holds for the other capturing coroutines in this table.
  s.forget_tolvo_link =
      [keyring](state::AppState& state) -> asio::awaitable<service::ForgottenToken> {
    // The pool is looked up at call time, because the hook gets it only in fill_state_hooks. Only
    // the pointer is copied out, so the access to the hooks is over before the task suspends.
    asio::thread_pool* pool =
        state.hooks.with([](state::StateHooks& h) { return h.blocking_pool; });
    co_return co_await service::forget_tolvo_link(*keyring, state.data_dir, pool);
  };
  s.request_tolvo_app_build =
      [](const service::Api& api,
         std::string token) -> asio::awaitable<service::ServiceResult<service::DeviceBuild>> {
    co_return co_await service::request_tolvo_app_build(api, token);
  };
  s.check_ipa_url = [](std::string_view text) { return install::check_ipa_url(text); };
  s.forget_saved_password = [keyring](const std::string& email) {
    signin::forget_saved_password(*keyring, email);
  };

  s.install_report_hooks = [] { return signin::install_report_hooks(); };
  // The keeper starts after the state's hooks are filled: the runtime's pool
  // is known by then.
  s.keep_signed_in = [presence_pool](std::shared_ptr<state::AppState> state) {
    // The pointer is loaded when the keeper starts, not when the slot is filled. A start before
    // fill_state_hooks would hand on a null pool.
    return signin::keep_signed_in(std::move(state), presence_pool->load());
  };
  // State, email and password are taken by value and so live in the coroutine's frame across
  // suspensions. The pool is only a reference and must outlive the task.
  s.sign_in = [](StatePtr state, asio::thread_pool& pool, std::string email, std::string password,
                 bool remember) -> CommandTask {
    auto sentence =
        co_await signin::sign_in(*state, std::move(email), std::move(password), remember, &pool);
    // The sign-in answers with a sentence only when it failed. That sentence becomes the command's
    // error, and no sentence becomes a JSON null, the value of a command with nothing to return.
    if (sentence) co_return std::unexpected(std::move(*sentence));
    co_return nullptr;
  };
  s.sign_out = [](StatePtr state, asio::thread_pool& pool) -> CommandTask {
    if (auto sentence = co_await signin::sign_out(*state, &pool))
      co_return std::unexpected(std::move(*sentence));
    co_return nullptr;
  };
  s.list_certificates = [](StatePtr state, asio::thread_pool& pool) -> CommandTask {
    // The unqualified name is the free function, not the slot being filled, so this does not call
    // itself.
    auto list = co_await list_certificates(*state, &pool);
    if (!list) co_return std::unexpected(std::move(list).error());
    // Unlike its neighbours, this command has a real value on success: the list itself is moved
    // out as the answer.
    co_return std::move(*list);
  };
  s.revoke_certificate = [](StatePtr state, asio::thread_pool& pool,
                            std::string serial_number) -> CommandTask {
    auto revoked = co_await revoke_certificate(*state, std::move(serial_number), &pool);
    if (!revoked) co_return std::unexpected(std::move(revoked).error());
    co_return nullptr;
  };
  // Not a coroutine: the answer is handed over and any refusal is known before the call returns,
  // so the caller gets an outcome and not a task to await.
  s.answer_sign_in = [](state::AppState& state, signin::SignInAnswer answer) -> CommandOutcome {
    if (auto refusal = signin::answer_sign_in(state, std::move(answer)))
      return std::unexpected(std::move(*refusal));
    return nullptr;
  };

  // The phone-side app's update server.
  s.start_lan_server = [](std::shared_ptr<state::AppState> state) {
    network::start_lan_server(std::move(state));
  };
  // This copies the callable just stored, so it has to follow that assignment; placed earlier it
  // would copy an empty slot. Replacing one of the two later leaves the other as it was.
  s.install_services->start_lan_server = s.start_lan_server;
  s.install_services->enable_wifi_debugging =
      [](install::PhoneConnection phone, Clock::Duration limit) -> asio::awaitable<Result<bool>> {
    // The callee gets a plain reference to the phone. The shared pointer in this frame is what
    // keeps the connection alive until the await ends.
    co_return co_await network::enable_wifi_debugging(*phone, limit);
  };
  s.report_presence = [](std::shared_ptr<state::AppState> state) {
    return network::report_presence(std::move(state), network::PresenceOptions{});
  };
  s.tell_closing = [](std::shared_ptr<state::AppState> state) {
    return network::tell_closing(std::move(state), network::PresenceOptions{});
  };
  s.browse_wifi_phones = [](std::shared_ptr<state::AppState> state) {
    network::browse_wifi_phones(*state);
  };

  // The phone connection's calls.
  s.pair_device = [](StatePtr state, std::string udid) -> CommandTask {
    // The clock is a member of the state, so the state pointer held in this frame also covers the
    // clock while pairing waits.
    auto outcome = co_await devices::pair_device(std::move(udid), state->clock);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    co_return json::Json(nullptr);
  };
  s.install_services->refresh_devices = [](state::AppState& state) {
    return devices::refresh_devices(state);
  };
  s.install_services->reach_phone_over_wifi =
      [](install::StatePtr state,
         std::string udid) -> asio::awaitable<state::SentenceResult<devices::ConnectedDevice>> {
    co_return co_await devices::reach_phone_over_wifi(*state, std::move(udid));
  };

  s.install_services->pair_for_install =
      [](install::StatePtr state, std::string job_id,
         devices::ConnectedDevice device) -> asio::awaitable<state::SentenceResult<void>> {
    co_return co_await devices::pair_for_install(*state, std::move(job_id), std::move(device));
  };
  s.install_services->open_phone_by_udid = [](install::StatePtr state,
                                              devices::ConnectedDevice device)
      -> asio::awaitable<state::SentenceResult<install::PhoneConnection>> {
    // Opening yields a provider by value or an error. The value is moved into a shared object
    // below, so later stages can share one connection, and its concrete type is what
    // start_wifi_heartbeat looks for.
    auto provider = co_await devices::open_phone_by_udid(std::move(device), state->clock);
    if (!provider) co_return std::unexpected(std::move(provider).error());
    co_return std::make_shared<devices::PhoneProvider>(std::move(*provider));
  };
  s.install_services->start_wifi_heartbeat =
      [](install::PhoneConnection phone) -> asio::awaitable<void> {
    // Only the phones opened above come here; another provider needs no heartbeat.
    if (auto provider = std::dynamic_pointer_cast<devices::PhoneProvider>(phone)) {
      co_await devices::start_wifi_heartbeat(*provider);
    }
  };

  s.install_services->read_free_storage =
      [](install::PhoneConnection phone,
         Clock::Duration limit) -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
    // The cast drops fractions of a second: a limit of 1500 ms becomes 1 s, and one of 900 ms
    // becomes 0 s. Callers should give whole seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    co_return co_await devices::read_free_storage(*phone, seconds);
  };
  s.install_services->list_phone_profiles =
      [](install::PhoneConnection phone,
         Clock::Duration limit) -> asio::awaitable<Result<std::vector<devices::PhoneProfile>>> {
    // Same rounding toward zero as for the storage reading: 2900 ms is passed on as 2 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    co_return co_await devices::list_phone_profiles(*phone, seconds);
  };

  // The install pipeline's own stages.
  s.install_services->find_target_iphone = install::find_target_iphone;
  s.install_services->read_ipa_info = install::read_ipa_info;
  s.install_services->download_ipa =
      [](const install::InstallServices& services, install::StatePtr state, std::string job_id,
         boost::urls::url url,
         std::filesystem::path dest) -> asio::awaitable<install::DownloadOutcome> {
    // The services arrive by reference and are passed on, so the caller has to keep them alive for
    // the whole download. The other arguments belong to this frame and are moved along.
    co_return co_await install::download_ipa(services, std::move(state), std::move(job_id),
                                             std::move(url), std::move(dest));
  };
  // A value, not a call: the text is worked out once while the table is built, and each download
  // reads that same text.
  s.install_services->download_user_agent = service::user_agent();
  s.install_services->run_signing_stage = install::run_signing_stage;
  s.install_services->run_copy_stage = install::run_copy_stage;
  s.install_services->run_check_stage = install::run_check_stage;
  s.install_services->load_saved_password =
      [keyring](std::string email) -> asio::awaitable<std::optional<std::string>> {
    co_return co_await signin::load_saved_password(*keyring, std::move(email));
  };
  s.install_services->ensure_apple_session = [presence_pool](install::StatePtr state, bool refresh)
      -> asio::awaitable<state::SentenceResult<install::AppleSessionHold>> {
    // Success gives a lock on the Apple session, which has to be held as long as the signer is in
    // use. The pool is loaded at call time, as fill_state_hooks stores it only later than this
    // table is built.
    auto got = co_await signin::ensure_apple_session(*state, refresh, presence_pool->load());
    if (!got) co_return std::unexpected(std::move(got.error()));
    // The lock moves into shared ownership because two parts of the hold need it: the hand_over
    // callable and the lock field. It is released when the last of them is gone.
    auto lock = std::make_shared<signin::AppleSessionLock>(std::move(*got));
    install::AppleSessionHold hold;
    // The lock may carry no session. The hold is then still returned, with its sideloader and
    // email left at their defaults, so a user of the hold has to check the sideloader first.
    if (std::shared_ptr<signin::AppleSession> session = lock->session()) {
      // The signer lives inside the session; the hold keeps both alive.
      hold.sideloader = std::shared_ptr<signing::Sideloader>(session, &session->signer);
      hold.email = session->email;
    }
    // The lambda copies the shared pointer, so this line must stay before the move below. In the
    // other order it would capture an emptied pointer, and handing over would dereference null.
    hold.hand_over = [lock] { lock->hand_over(); };
    hold.lock = std::move(lock);
    co_return hold;
  };
  s.install_services->account_tier_from_teams = [](const plist::Dict& answer,
                                                   const std::string& team_id) {
    return signin::account_tier_from_teams(answer, team_id);
  };
  s.install_services->resolve_account_tier =
      [](std::optional<signin::AccountTier> from_teams, bool usage_known,
         std::optional<std::uint64_t> max_app_ids, bool profile_found,
         std::optional<std::int64_t> profile_days) {
        // Each number counts only when its flag says it was really learned. With usage_known false
        // and max_app_ids 10, the tier code sees no value; with usage_known true it sees 10. The
        // profile's days follow profile_found in the same way.
        return signin::resolve_account_tier(from_teams, usage_known ? max_app_ids : std::nullopt,
                                            profile_found ? profile_days : std::nullopt);
      };
  s.install_services->get_team =
      [](signing::Sideloader& signer) -> asio::awaitable<Result<developer::DeveloperTeam>> {
    co_return co_await signing::get_team(signer);
  };
  s.install_services->send_request =
      [](signing::Sideloader& signer, std::string action) -> asio::awaitable<Result<plist::Dict>> {
    // The team list is the one action whose address has no platform segment.
    const auto platform =
        action == "listTeams" ? std::optional(developer::ServicePlatform::Any) : std::nullopt;
    // For "listTeams" the platform is Any; for another action it is left empty and the choice
    // falls to developer_services_url. The finished address stays in this frame until the request
    // has ended.
    const std::string url = developer::developer_services_url(signer.session, action, platform);
    co_return co_await developer::send_request(signer.session, url);
  };
  s.install_services->list_app_ids =
      [](signing::Sideloader& signer,
         developer::DeveloperTeam team) -> asio::awaitable<Result<developer::ListAppIdsResponse>> {
    co_return co_await developer::list_app_ids(signer.session, team);
  };
  s.install_services->ensure_device_registered = [](signing::Sideloader& signer,
                                                    developer::DeveloperTeam team, std::string udid,
                                                    std::string name) -> asio::awaitable<Status> {
    co_return co_await developer::ensure_device_registered(signer.session, team, std::move(udid),
                                                           std::move(name));
  };
  s.install_services->sync_capabilities =
      [](signing::Sideloader& signer, developer::DeveloperTeam team, std::filesystem::path app_dir,
         std::string bundle_id, std::string name, asio::thread_pool* pool,
         std::shared_ptr<plist::ReadBudget> budget) -> asio::awaitable<void> {
    // The slot returns nothing, so a caller learns no outcome from it. The arguments are in a
    // different order from the slot's own: the folder and names come first, then the session and
    // the team.
    co_await install::sync_capabilities(std::move(app_dir), std::move(bundle_id), std::move(name),
                                        signer.session, std::move(team),
                                        install::process_env_reader(), pool, std::move(budget));
  };
  s.install_services->prepare_signing_key = [](signing::Sideloader& signer,
                                               asio::thread_pool* pool) -> asio::awaitable<void> {
    // Making the key ahead is optional work: without storage or a pool the task ends quietly, with
    // neither an error nor a log line.
    if (!signer.storage || !pool) co_return;
    // Kept alive here: the signer may be handed on meanwhile.
    const auto storage = signer.storage;
    // A failure here is only logged as a warning and does not reach the caller, so an install goes
    // on after it.
    auto made = co_await developer::ensure_signing_key(signer.email, *storage, pool);
    if (!made)
      log::module("developer")
          ->warn("the signing key could not be made ahead: {}", made.error().one_line());
  };
  s.install_services->sign_app =
      [](install::StatePtr state, signing::Sideloader& signer, developer::DeveloperTeam team,
         std::filesystem::path app_dir, std::string, install::SignProgress progress,
         asio::thread_pool* pool, std::shared_ptr<plist::ReadBudget> budget)
      -> asio::awaitable<Result<std::filesystem::path>> {
    // Collects the job's settings in one value that is moved into the signing call. The unnamed
    // string parameter of this slot is not used.
    signing::SignAppOptions options;
    options.blocking_pool = pool;
    options.plist_budget = std::move(budget);
    options.team = std::move(team);
    options.progress = std::move(progress);
    // A raw pointer into the state. It stays valid because the state's shared pointer is a
    // parameter of this coroutine and lives until signing has returned.
    options.clock = &state->clock;
    options.scratch_copy = true;  // the job's own unpacked copy in its work folder
    auto signed_app = co_await signing::sign_app(signer, app_dir, std::move(options));
    if (!signed_app) co_return fail(std::move(signed_app).error());
    // Later stages get the folder that signing reports, which need not be the one passed in, so
    // callers should go on with this path and not their own.
    co_return std::move(signed_app->app_dir);
  };
  // The extractor is made once, when the table is built, and kept in the callable for every
  // unpacking. The call is a plain one that holds its thread until the unpacking returns.
  s.install_services->unpack_ipa =
      [extract = install::safe_extractor()](
          const std::filesystem::path& ipa, const std::filesystem::path& work,
          const std::optional<std::string>& requested, std::stop_token stop) {
        return install::unpack_ipa(ipa, work, requested, extract, std::move(stop));
      };

  // Every slot of the shared state is filled here; each subsystem adds its
  // own lines.
  s.nudge_doctor = [](state::AppState& state) { devices::nudge_doctor(state); };
  s.run_doctor = [](std::shared_ptr<state::AppState> state) {
    return devices::run_doctor(std::move(state));
  };
  // Completes the wiring once the state and the runtime exist. The hooks keep pointers to the
  // runtime's pool, so the runtime must outlive their use. The services are shared with the table,
  // not copied, so a slot changed there is also seen here.
  s.fill_state_hooks = [services = s.install_services, presence_pool](
                           const std::shared_ptr<state::AppState>& state, Runtime& runtime) {
    // Stored first, so the slots that load this pointer at call time find a pool from here on.
    presence_pool->store(&runtime.blocking_pool());
    state->hooks.with(
        [&runtime](state::StateHooks& h) { h.blocking_pool = &runtime.blocking_pool(); });
    {
      // The check-up's Apple probe goes to the host the developer services
      // talk to.
      const auto endpoints = state->apple_endpoints.get();
      // When the state has no endpoints of its own, the built-in defaults give the address. It is
      // copied into a local string, and root_address then derives the probe's target from it.
      const std::string base = endpoints
                                   ? endpoints->developer_services_base
                                   : signin::AppleEndpoints::defaults().developer_services_base;
      state->checkup.probe_targets.with(
          [&](devices::ProbeTargets& t) { t.apple_url = devices::root_address(base); });
    }
    // Runs before the block of assignments below, so where both set the same hook, the one below
    // stays.
    devices::install_state_hooks(*state);
    // The pipeline shares the very services object filled above, and gets the pool directly from
    // the runtime.
    install::install_pipeline_hook(*state, services, runtime.blocking_pool());
    // The executor is copied into the lambda and from there into the http_client hook, so making a
    // client later does not go through the state.
    state->hooks.with([executor = state->executor, raw = state.get()](state::StateHooks& h) {
      // The state owns its hooks: a raw pointer keeps them from owning it.
      h.browse_wifi_phones = [raw] { network::browse_wifi_phones(*raw); };
      h.computer_status = [raw] { return network::computer_status(*raw); };
      h.current_problem = [](state::AppState& st) { return devices::current_problem(st); };
      h.cached_wifi_name = [] { return network::cached_wifi_name(); };
      h.read_wifi_name = [](state::AppState& st) { return network::read_wifi_name(st.clock); };
      h.probe_url = [](const http::Client& client, std::string url) {
        return network::probe_url(client, std::move(url));
      };
      h.vpn_active = [] { return network::vpn_active(); };
      h.read_reach_state = [](state::AppState& st) { return network::read_reach_state(st); };
      h.hashed_subnets = [] { return network::hashed_subnets(); };
      h.reach_phone_on_wifi = [](std::string udid, state::AppState& st, bool use_arp) {
        // The hook takes the phone's udid first, while the function takes the state first; the two
        // are swapped here.
        return network::reach_phone_on_wifi(st, std::move(udid), use_arp);
      };
      // The phone list's switch over the cable: 8 seconds.
      h.enable_wifi_debugging = [](const device::DeviceProvider& provider) {
        // The limit is fixed here because this hook has no limit parameter, unlike the install
        // services' slot of the same name, whose caller chooses it.
        return network::enable_wifi_debugging(provider, std::chrono::seconds(8));
      };
      h.api_base = [] { return service::api_base(); };
      h.http_client = [executor] { return service::http_client(executor); };
      h.apple_checkup_calls = [](std::shared_ptr<signin::AppleSession> session) {
        return apple_checkup_calls(std::move(session));
      };
    });
  };
  s.serve_local_api = [](std::shared_ptr<state::AppState> state) {
    return service::api::serve_local_api(std::move(state));
  };
  s.run_updater = [services = s.install_services, presence_pool](
                      std::shared_ptr<state::AppState> state, Notifier notify) {
    service::UpdaterSeams seams;
    // Loaded as the updater starts, so the start has to come after fill_state_hooks, or the seam
    // would hold a null pool for the updater's whole run.
    seams.blocking = presence_pool->load();
    // The services are captured by shared pointer, which keeps them alive for as long as the
    // updater holds this seam. The helper above turns the connected phone into a plain "no error",
    // which is all the seam reports.
    seams.reach_phone_over_wifi = [services](std::shared_ptr<state::AppState> st,
                                             std::string udid) {
      return reach_for_updates(services, std::move(st), std::move(udid));
    };
    return service::run_updater(std::move(state), std::move(notify), std::move(seams));
  };
  s.install_from_library = [](StatePtr state, std::string token, std::string app_id,
                              std::string app_name, std::string udid, std::string bundle_id) {
    // The strings and the state are moved into the call and its result is returned directly, so
    // this wrapper keeps no frame of its own.
    return service::install_from_library(std::move(state), std::move(token), std::move(app_id),
                                         std::move(app_name), std::move(udid),
                                         std::move(bundle_id));
  };
  return s;
}

}  // namespace zovazizor::app
