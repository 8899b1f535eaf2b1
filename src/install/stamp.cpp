/*
 * Prepares the unpacked Tolvo app for one phone by writing the phone's UDID, a shared secret and
 * the companion id into its Info.plist. The entry coroutine checks the bundle identifier, waits
 * for the secret and only then hands the blocking file work to the pool, so a missing secret
 * leaves the bundle untouched. The code signature covers Info.plist, so all this has to come
 * before signing.
 */
#include "install/stamp.hpp"

#include <openssl/rand.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/plist.hpp"
#include "signing/app_bundle.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/wireless.hpp"

namespace zovazizor::install {

namespace fs = std::filesystem;

std::optional<std::string> random_launcher_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High four bits first, then the low four: byte 0x3a becomes "3a", so 32 bytes fill the 64
    // reserved characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

asio::awaitable<std::optional<std::string>> prepare_launcher_secret(
    state::AppState& state, std::string udid, std::string name,
    std::function<std::optional<std::string>()> make) {
  co_return co_await state::give_launcher_secret(state, std::move(udid), std::move(name),
                                                 std::move(make), state::SecretGiving::Stamping);
}

SentenceResult<void> stamp_tolvo_app_plist(const fs::path& app_dir, std::string_view udid,
                                           std::string_view secret, std::string_view companion_id,
                                           plist::ReadBudget* budget) {
  auto failed = [] { return std::unexpected(std::string(state::sentence::kTolvoAppNotPrepared)); };
  plist::ReadBudget own;
  // Without a caller's budget this call gets one of its own; otherwise reading, parsing and
  // writing all draw on the one passed in.
  if (!budget) budget = &own;
  const fs::path path = app_dir / "Info.plist";
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // On failure file_size returns the largest uintmax_t, so the size is passed as none instead of
  // that number.
  auto input = plist::read_paid_file(path, ec ? std::nullopt : std::optional(size),
                                     signing::kInfoPlistLimit, *budget);
  if (!input) return failed();
  auto root = plist::parse(std::string_view(input->bytes), plist::RepeatedKeys::KeepLast, *budget,
                           input->paid);
  if (!root || !root->dict()) return failed();
  // The whole dictionary is taken over, so the app's other keys are written back along with the
  // three.
  plist::Dict dict = std::move(*root->dict());
  dict.set("TolvoDeviceUDID", plist::Value(std::string(udid)));
  dict.set("TolvoZovazizorSecret", plist::Value(std::string(secret)));
  dict.set("TolvoZovazizorId", plist::Value(std::string(companion_id)));
  auto xml = plist::to_xml(plist::Value(std::move(dict)), *budget);
  if (!xml || !save_file_atomically(path, app_dir / "Info.plist.tmp", *xml)) return failed();
  return {};
}

asio::awaitable<SentenceResult<void>> stamp_tolvo_app(
    state::AppState& state, UnpackedApp app, devices::ConnectedDevice phone,
    std::function<std::optional<std::string>()> make) {
  // The match is exact: "one.tolvo.ios.widget" would return success here with nothing written and
  // no secret prepared.
  if (app.bundle_id != kTolvoAppBundleId) co_return SentenceResult<void>{};
  auto secret = co_await prepare_launcher_secret(state, phone.udid, phone.name, std::move(make));
  if (!secret) co_return std::unexpected(std::string(state::sentence::kTolvoAppKeyFailed));
  // Both save files and sync them.
  auto write = [&state, &app, &phone, &secret] {
    const std::string companion = state::zovazizor_id(state);
    return stamp_tolvo_app_plist(app.app_dir, phone.udid, *secret, companion,
                                 app.plist_budget.get());
  };
  // The write uses app, phone and secret by reference. They live in this coroutine's frame, so the
  // work has to be awaited here and not left to run on its own.
  co_return co_await run_blocking_or_inline(
      state.hooks.with([](state::StateHooks& h) { return h.blocking_pool; }), std::move(write));
}

}  // namespace zovazizor::install
