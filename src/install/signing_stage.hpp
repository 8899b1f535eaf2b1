// The signing stage: the Apple session, the app unpacked (and stamped when it
// is the phone-side app), a free account's limits checked before anything is
// registered, the phone registered, the capabilities synced and the app
// signed. At most two attempts; the second signs in afresh and is made only
// when the first failed in a way a fresh sign-in can cure.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "install/services.hpp"

namespace zovazizor::install {

// Whether a fresh sign-in may cure the failure: the first Apple-layer error
// of the chain decides (a sign-in refusal yes; a developer-services refusal
// yes unless its code is 35, 1102, 4550 or 7460; others no); without one,
// no signer's error or file error of this computer is in it, and the
// chain's text (lower case) mentions "401", "session" or "token" and not
// "app ids".
bool fresh_sign_in_may_help(const ErrorChain& error);

// A password sign-in forced by such a failure happens at most once in this
// long, across every install: a refusal that lasts would otherwise sign in
// afresh on every refresh, the pattern that gets an Apple ID locked.
inline constexpr std::chrono::hours kForcedSignInGap{6};
// True, and the time taken, when no forced sign-in was taken within the gap.
bool claim_forced_sign_in(state::AppState& state);

// Fills work.app, signed_bundle_id, signed_app_dir and expires_at.
boost::asio::awaitable<SentenceResult<void>> run_signing_stage(InstallWork& work);

}  // namespace zovazizor::install
