#include "app/account_commands.hpp"

#include "app/invoke.hpp"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/task_end.hpp"
#include "service/calls.hpp"
#include "service/link_store.hpp"
#include "state/jobs.hpp"
#include "state/phones.hpp"
#include "state/sentences.hpp"
#include "state/sign_in_status.hpp"
#include "state/wireless.hpp"

namespace zovazizor::app {

namespace sentence = state::sentence;
using json::Json;

namespace {

// Background work of a command: nobody waits for it, and an escaping
// exception only costs a log line.
void spawn_detached(Program& program, const char* name, asio::awaitable<void> task) {
  asio::co_spawn(own_strand(program.runtime.executor()), std::move(task), LogTaskEnd{"app", name});
}

std::string site_page(std::string_view rest) {
  return service::tolvo_site() + std::string(rest);
}

// Keyring and file work off the io threads: the keyring may wait on an
// unlock prompt for as long as nobody answers it.
template <class F>
auto blocking(Program& program, F f) {
  return run_blocking(program.runtime.blocking_pool(), std::move(f));
}

// The stored device token, waited for at most kKeyringAnswerWait: a keyring
// that has not given it counts as none.
asio::awaitable<std::optional<std::string>> read_token(Program& program, StatePtr state) {
  co_return co_await program.subsystems.load_device_token(*state);
}

bool is_current_attempt(state::AppState& state, std::uint64_t attempt) {
  return state.connect.with(
      [&](const state::ConnectStatus& c) { return c.code && c.attempt == attempt; });
}

std::uint64_t next_connect_attempt() {
  static std::atomic<std::uint64_t> count{0};
  return ++count;
}

}  // namespace

asio::awaitable<Status> open_in_browser(platform::WindowShell& shell, std::string uri) {
  std::optional<Status> outcome;
  // The opener answers on the main thread (or at once); the coroutine is
  // resumed on its own executor either way.
  auto start = [&shell, &uri, &outcome](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    shell.open_uri(uri, [&outcome, shared, executor](Status s) {
      outcome = std::move(s);
      asio::post(executor, [shared] { (*shared)(); });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
  co_return std::move(*outcome);
}

std::chrono::milliseconds claim_interval(std::optional<std::uint64_t> poll_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(poll_ms.value_or(2000), 1000, 10000));
}

CommandTask connect_tolvo(Program& program, StatePtr state) {
  if (!program.subsystems.save_tolvo_link) co_return refuse(kNotAvailable);
  auto api = service::make_api(*state);
  if (!api) co_return refuse(sentence::kTolvoUnreachable);
  // Made and saved on first use (the Wi-Fi list's file and keyring entries).
  auto id_of = [state] { return state::zovazizor_id(*state); };
  const std::string id = co_await blocking(program, std::move(id_of));
  auto start = co_await service::request_connect(*api, id);
  if (!start) {
    if (start.error() == service::ServiceError::refused(404)) {
      // No link codes at this service: the person links from its page.
      auto opened = co_await open_in_browser(program.shell, site_page("/zovazizor"));
      if (!opened) co_return refuse(sentence::kBrowserNotOpened);
      co_return nullptr;
    }
    co_return refuse(sentence::kTolvoUnreachable);
  }
  if (!service::is_connect_code(start->code) || !service::is_hex64(start->secret))
    co_return refuse(sentence::kTolvoUnreachable);
  const auto interval = claim_interval(start->pollMs);
  const std::uint64_t attempt = next_connect_attempt();
  state->connect.set(
      {.state = "waiting", .code = start->code, .message = std::nullopt, .attempt = attempt});
  auto opened =
      co_await open_in_browser(program.shell, site_page("/zovazizor?connect=" + start->code));
  if (!opened) {
    state->connect.set(state::ConnectStatus{});
    co_return refuse(sentence::kBrowserNotOpened);
  }
  auto claim = claim_connect(program, state, attempt, start->secret, interval);
  spawn_detached(program, "claim_connect", std::move(claim));
  co_return nullptr;
}

asio::awaitable<void> claim_connect(Program& program, StatePtr state, std::uint64_t attempt,
                                    std::string secret, std::chrono::milliseconds interval) {
  Clock& clock = state->clock;
  const auto began = clock.steady_now();
  // One client for the whole wait, so its connection is reused.
  auto api = service::make_api(*state);
  while (clock.steady_now() - began < kClaimBound) {
    co_await clock.sleep_for(interval);
    if (!is_current_attempt(*state, attempt)) co_return;
    if (!api) api = service::make_api(*state);
    if (!api) continue;
    auto claim = co_await service::claim_connect_once(*api, secret);
    if (!claim) {
      // Only a status the service never uses while waiting ends the wait.
      if (claim.error().kind == service::ServiceError::Kind::Refused) break;
      continue;
    }
    if (!*claim) continue;  // not confirmed yet
    const service::Got& got = **claim;
    if (!service::is_hex64(got.token) || !service::looks_like_email(got.account)) continue;
    // A cancel or a newer Connect wins over this claim whenever it ends: the
    // save keeps nothing once the attempt is no longer current, and the
    // status then belongs to the newer one.
    const auto current = [state, attempt] { return is_current_attempt(*state, attempt); };
    if (!current()) co_return;
    std::optional<std::string> failure =
        co_await program.subsystems.save_tolvo_link(*state, got.token, got.account, current);
    state->connect.with([&](state::ConnectStatus& c) {
      if (!c.code || c.attempt != attempt) return;
      if (failure)
        c = {.state = "failed", .code = std::nullopt, .message = std::move(failure)};
      else
        c = state::ConnectStatus{};
    });
    co_return;
  }
  state->connect.with([&](state::ConnectStatus& c) {
    if (c.code && c.attempt == attempt)
      c = {.state = "failed",
           .code = std::nullopt,
           .message = std::string(sentence::kConnectTookTooLong)};
  });
}

CommandTask unlink_tolvo(Program& program, StatePtr state) {
  const auto& subs = program.subsystems;
  if (!subs.load_device_token || !subs.forget_tolvo_link) co_return refuse(kNotAvailable);
  // The link is gone at once; the service is told when the keyring gives the
  // token it held, which the answer does not wait for.
  auto forgotten = co_await subs.forget_tolvo_link(*state);
  auto revoke = [](StatePtr state, service::ForgottenToken forgotten) -> asio::awaitable<void> {
    const auto token = co_await forgotten.token();
    auto api = service::make_api(*state);
    if (token && api) {
      auto revoked = co_await service::revoke_device_token(*api, *token);
      (void)revoked;
    }
  };
  spawn_detached(program, "revoke_link", revoke(state, std::move(forgotten)));
  co_return nullptr;
}

CommandTask install_app(Program& program, StatePtr state, std::string app_id, std::string app_name,
                        std::string bundle_id, std::optional<std::string> udid) {
  const auto& subs = program.subsystems;
  if (!subs.load_device_token || !subs.install_from_library) co_return refuse(kNotAvailable);
  auto token = co_await read_token(program, state);
  if (!token) co_return refuse(sentence::kConnectTolvoFirst);
  auto apple_id = [state] { return state::active_apple_id(*state); };
  if (!co_await blocking(program, std::move(apple_id))) co_return refuse(sentence::kSignInFirst);
  const state::PhoneList phones = co_await state::read_phones(*state);
  std::optional<std::string> target = std::move(udid);
  if (!target) {
    const devices::ConnectedDevice* any = nullptr;
    for (const auto& d : phones.devices) {
      if (!d.trusted) continue;
      if (d.connection == "usb") {
        target = d.udid;
        break;
      }
      if (!any) any = &d;
    }
    if (!target && any) target = any->udid;
  }
  if (!target) co_return refuse(sentence::kPlugInIphone);

  // Only a repeat of the request being made is swallowed (a double click);
  // another app, or the same app for another phone, takes its place.
  const bool repeat = state->library.with([&](service::Library& lib) {
    if (lib.making && !lib.making->failed && lib.making->appId == app_id &&
        lib.making->udid == *target)
      return true;
    lib.making = service::Making{.appId = app_id,
                                 .appName = app_name,
                                 .bundleId = bundle_id,
                                 .udid = *target,
                                 .startedAt = state->clock.system_now(),
                                 .failed = std::nullopt};
    return false;
  });
  if (repeat) co_return nullptr;
  auto work = subs.install_from_library(state, std::move(*token), std::move(app_id),
                                        std::move(app_name), *target, std::move(bundle_id));
  spawn_detached(program, "install_from_library", std::move(work));
  co_return nullptr;
}

CommandTask install_tolvo_app(Program& program, StatePtr state, std::optional<std::string> udid) {
  const auto& subs = program.subsystems;
  if (!subs.load_device_token || !subs.request_tolvo_app_build || !subs.check_ipa_url)
    co_return refuse(kNotAvailable);
  auto apple_id = [state] { return state::active_apple_id(*state); };
  if (!co_await blocking(program, std::move(apple_id))) co_return refuse(sentence::kSignInFirst);
  auto token = co_await read_token(program, state);
  if (!token) co_return refuse(sentence::kPressConnectForTolvoApp);
  auto api = service::make_api(*state);
  if (!api) co_return refuse(sentence::kTolvoUnreachable);
  const state::PhoneList phones = co_await state::read_phones(*state);
  const devices::ConnectedDevice* phone = nullptr;
  for (const auto& d : phones.devices) {
    if (d.trusted && (!udid || state::same_id(d.udid, *udid))) {
      phone = &d;
      break;
    }
  }
  if (!phone) co_return refuse(sentence::kConnectIphoneFirst);
  const std::string target = phone->udid;
  // Past the bound no build is asked for: the service would make one that
  // no install takes.
  if (!state::room_for_job(*state, state::kUnfinishedJobsMost))
    co_return refuse(sentence::kTooManyInstallsWaiting);
  auto build = co_await subs.request_tolvo_app_build(*api, *token);
  if (!build) {
    if (build.error().kind == service::ServiceError::Kind::Unlinked)
      co_return refuse(sentence::kPressConnectAgain);
    co_return refuse(sentence::kTolvoAppNotReady);
  }
  auto checked = subs.check_ipa_url(build->ipaUrl);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  install::InstallRequest request{
      .ipa_url = std::string(checked->buffer()),
      .app_name = "Tolvo",
      .source = install::DownloadSource{*checked},
      .bundle_id = std::string("one.tolvo.ios"),
      .udid = target,
      .app_id = std::string("tolvo-app"),
  };
  const auto id = state::start_job_within(state, std::move(request), state::kUnfinishedJobsMost);
  if (!id) co_return refuse(sentence::kTooManyInstallsWaiting);
  co_return Json(*id);
}

}  // namespace zovazizor::app
