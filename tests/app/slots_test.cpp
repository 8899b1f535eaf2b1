// The program's slots as the program fills them: every starter and command
// of `Subsystems`, every hook of the shared state and every outside call of
// the install pipeline must be filled, or the feature behind it silently
// does nothing in the real program while each subsystem's own tests pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/pfr/core.hpp>

#include "app/fake_shell.hpp"
#include "app/invoke.hpp"
#include "app/program.hpp"
#include "app/subsystems.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"

namespace zovazizor::app {
namespace {

using namespace std::chrono_literals;

struct Slot {
  const char* name;
  bool filled;
};

#define ZV_SLOT(object, member)                   \
  Slot {                                          \
#member, static_cast < bool>((object).member) \
  }

std::vector<Slot> subsystem_slots(const Subsystems& s) {
  return {
      ZV_SLOT(s, install_report_hooks),
      ZV_SLOT(s, delete_device_token),
      ZV_SLOT(s, load_device_token),
      ZV_SLOT(s, save_tolvo_link),
      ZV_SLOT(s, forget_tolvo_link),
      ZV_SLOT(s, request_tolvo_app_build),
      ZV_SLOT(s, forget_saved_password),
      ZV_SLOT(s, set_mux_route),
      ZV_SLOT(s, supervise_mux),
      ZV_SLOT(s, serve_local_api),
      ZV_SLOT(s, start_lan_server),
      ZV_SLOT(s, browse_wifi_phones),
      ZV_SLOT(s, keep_signed_in),
      ZV_SLOT(s, report_presence),
      ZV_SLOT(s, run_doctor),
      ZV_SLOT(s, run_updater),
      ZV_SLOT(s, tell_closing),
      ZV_SLOT(s, sign_in),
      ZV_SLOT(s, sign_out),
      ZV_SLOT(s, answer_sign_in),
      ZV_SLOT(s, list_certificates),
      ZV_SLOT(s, revoke_certificate),
      ZV_SLOT(s, pair_device),
      ZV_SLOT(s, nudge_doctor),
      ZV_SLOT(s, install_from_library),
      ZV_SLOT(s, check_ipa_url),
      ZV_SLOT(s, install_services),
      ZV_SLOT(s, fill_state_hooks),
  };
}

std::vector<Slot> state_hook_slots(const state::StateHooks& h) {
  return {
      Slot{"blocking_pool", h.blocking_pool != nullptr},
      ZV_SLOT(h, browse_wifi_phones),
      ZV_SLOT(h, refresh_devices),
      ZV_SLOT(h, mux_route_pending),
      ZV_SLOT(h, run_install_job),
      ZV_SLOT(h, detect_usb),
      ZV_SLOT(h, computer_status),
      ZV_SLOT(h, cached_wifi_name),
      ZV_SLOT(h, reach_phone_on_wifi),
      ZV_SLOT(h, enable_wifi_debugging),
      ZV_SLOT(h, collect_restarting_devices),
      ZV_SLOT(h, current_problem),
      ZV_SLOT(h, api_base),
      ZV_SLOT(h, http_client),
      ZV_SLOT(h, read_wifi_name),
      ZV_SLOT(h, apple_checkup_calls),
      ZV_SLOT(h, probe_url),
      ZV_SLOT(h, vpn_active),
      ZV_SLOT(h, read_reach_state),
      ZV_SLOT(h, hashed_subnets),
  };
}

// The pipeline gets its blocking pool when its hook is made, and the
// download's extra trusted roots are empty unless a probe brings its own.
std::vector<Slot> install_service_slots(const install::InstallServices& i) {
  return {
      Slot{"blocking_pool", true},
      ZV_SLOT(i, refresh_devices),
      ZV_SLOT(i, reach_phone_over_wifi),
      ZV_SLOT(i, pair_for_install),
      ZV_SLOT(i, open_phone_by_udid),
      ZV_SLOT(i, start_wifi_heartbeat),
      ZV_SLOT(i, read_free_storage),
      ZV_SLOT(i, list_phone_profiles),
      ZV_SLOT(i, enable_wifi_debugging),
      ZV_SLOT(i, ensure_apple_session),
      ZV_SLOT(i, load_saved_password),
      ZV_SLOT(i, get_team),
      ZV_SLOT(i, send_request),
      ZV_SLOT(i, account_tier_from_teams),
      ZV_SLOT(i, resolve_account_tier),
      ZV_SLOT(i, list_app_ids),
      ZV_SLOT(i, ensure_device_registered),
      ZV_SLOT(i, sync_capabilities),
      ZV_SLOT(i, prepare_signing_key),
      ZV_SLOT(i, sign_app),
      ZV_SLOT(i, start_lan_server),
      ZV_SLOT(i, find_target_iphone),
      ZV_SLOT(i, download_ipa),
      Slot{"download_user_agent", !i.download_user_agent.empty()},
      Slot{"download_ca_pem", true},
      ZV_SLOT(i, read_ipa_info),
      ZV_SLOT(i, unpack_ipa),
      ZV_SLOT(i, run_signing_stage),
      ZV_SLOT(i, run_copy_stage),
      ZV_SLOT(i, run_check_stage),
  };
}

#undef ZV_SLOT

// The empty slots of one record, named; a record that gained a member this
// list does not name fails too, so that a new slot cannot slip past.
template <class Record>
std::vector<std::string> empty_slots(const char* record, const std::vector<Slot>& slots) {
  std::vector<std::string> empty;
  constexpr auto members = boost::pfr::tuple_size_v<Record>;
  if (slots.size() != members) {
    empty.push_back(std::string(record) + " has " + std::to_string(members) +
                    " members but this test names " + std::to_string(slots.size()) +
                    ": add the new slot to its list here");
  }
  for (const auto& slot : slots) {
    if (!slot.filled) empty.push_back(std::string(record) + "::" + slot.name);
  }
  return empty;
}

// The program as `run` and the start-up put it together, without the shell's
// event loop: the subsystems, then the shared state with its hooks filled.
class ProgramSlots : public ::testing::Test {
 protected:
  ProgramSlots() {
    program = std::make_unique<Program>(shell, runtime, secrets, built_subsystems(secrets));
    auto state = state::load_state(dir.path(), runtime.executor(), secrets);
    program->subsystems.fill_state_hooks(state, runtime);
    program->manage_state(std::move(state));
  }

  testing::TempDir dir;
  testing::FakeShell shell;
  Runtime runtime{1, 1};
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  std::unique_ptr<Program> program;
};

TEST_F(ProgramSlots, EverySlotIsFilled) {
  ASSERT_TRUE(program->subsystems.fill_state_hooks);
  ASSERT_TRUE(program->subsystems.install_services);
  auto empty = empty_slots<Subsystems>("Subsystems", subsystem_slots(program->subsystems));
  const auto hooks = program->state()->hooks.get();
  for (auto& e : empty_slots<state::StateHooks>("StateHooks", state_hook_slots(hooks)))
    empty.push_back(std::move(e));
  for (auto& e : empty_slots<install::InstallServices>(
           "InstallServices", install_service_slots(*program->subsystems.install_services)))
    empty.push_back(std::move(e));
  EXPECT_THAT(empty, ::testing::IsEmpty());
}

// The replies of one window command, waited for with a deadline.
struct SlotReply {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<platform::InvokeReply> got;

  platform::ReplyFn fn() {
    return [this](platform::InvokeReply r) {
      std::lock_guard lock(mutex);
      got = std::move(r);
      cv.notify_all();
    };
  }
  std::optional<platform::InvokeReply> wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 30s, [&] { return got.has_value(); });
    return got;
  }
};

TEST_F(ProgramSlots, GetStateAnswersTheWholeSnapshot) {
  SlotReply reply;
  ASSERT_TRUE(invoke_handler(*program, "get_state", "{}", reply.fn()));
  const auto answer = reply.wait();
  ASSERT_TRUE(answer) << "get_state did not answer";
  ASSERT_TRUE(answer->ok) << answer->text;
  const auto snapshot = json::parse_strict(answer->text);
  ASSERT_TRUE(snapshot && snapshot->is_object()) << answer->text;

  // Exactly these keys, in this order (the window reads them by name).
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot->items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ::testing::ElementsAre(
                "apiError", "apiPort", "apple", "computer", "computerName", "connect", "devices",
                "installs", "job", "jobs", "lan", "library", "opening", "pairedDevices", "platform",
                "problem", "rememberedAppleId", "restartingDevices", "setUpDevices", "signIn",
                "supportInstall", "tolvo", "usb", "usbDriver", "version", "wifiName"));

  // The sub-records the program's producers fill are whole too.
  const auto& s = *snapshot;
  for (const char* key : {"account", "autoUpdate", "startWithComputer", "problem", "updater"})
    EXPECT_TRUE(s["tolvo"].contains(key)) << "tolvo." << key;
  for (const char* key : {"port", "error", "launcherPaired"})
    EXPECT_TRUE(s["lan"].contains(key)) << "lan." << key;
  for (const char* key : {"state", "code", "message"})
    EXPECT_TRUE(s["connect"].contains(key)) << "connect." << key;
  EXPECT_TRUE(s["computer"].is_object());
  EXPECT_TRUE(s["usb"].is_object());
  EXPECT_TRUE(s["apple"].is_object());
  EXPECT_EQ(s["version"], state::kVersion);
}

}  // namespace
}  // namespace zovazizor::app
