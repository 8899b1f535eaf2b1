#include "state/install_steps.hpp"

#include "base/log.hpp"
#include "state/sentences.hpp"

namespace zovazizor::state {

std::string_view install_step_name(InstallStep step) {
  switch (step) {
    case InstallStep::FindPhone:
      return "FindPhone";
    case InstallStep::Trust:
      return "Trust";
    case InstallStep::Download:
      return "Download";
    case InstallStep::SignIn:
      return "SignIn";
    case InstallStep::Sign:
      return "Sign";
    case InstallStep::Copy:
      break;
  }
  return "Copy";
}

std::optional<std::chrono::seconds> install_step_limit(InstallStep step) {
  switch (step) {
    case InstallStep::FindPhone:
      return std::chrono::seconds(90);
    case InstallStep::Trust:
      return std::chrono::seconds(200);
    case InstallStep::Download:
      return std::nullopt;
    case InstallStep::SignIn:
      return std::chrono::seconds(720);
    case InstallStep::Sign:
      return std::chrono::seconds(600);
    case InstallStep::Copy:
      break;
  }
  return std::chrono::seconds(900);
}

std::string_view timeout_sentence(InstallStep step) {
  switch (step) {
    case InstallStep::FindPhone:
      return sentence::kFindPhoneTookTooLong;
    case InstallStep::Trust:
      return sentence::kTrustTookTooLong;
    case InstallStep::Download:
      return sentence::kDownloadStalled;
    case InstallStep::SignIn:
      return sentence::kSignInTookTooLong;
    case InstallStep::Sign:
      return sentence::kSignTookTooLong;
    case InstallStep::Copy:
      break;
  }
  return sentence::kCopyTookTooLong;
}

namespace detail {

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void log_step_timeout(InstallStep step, Clock::Duration limit) {
  log::module("install")->warn("install step {} ran out of time after {} s",
                               install_step_name(step),
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

asio::awaitable<void> sleep_ignoring_cancel(Clock& clock, Clock::SteadyTime deadline) {
  try {
    co_await clock.sleep_until(deadline);
  } catch (const boost::system::system_error&) {
    // Cancelled because the operation finished first.
  }
}

}  // namespace detail

}  // namespace zovazizor::state
