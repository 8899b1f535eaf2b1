// Records held in the shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time_types.hpp"
#include "devices/records.hpp"

namespace zovazizor::state {

enum class JobState : std::uint8_t { connecting, downloading, signing, installing, done, failed };

// One install or update run.
struct Job {
  std::string id;
  JobState state = JobState::connecting;
  std::string message;
  float progress = 0.0f;
  std::string appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> deviceUdid;
  std::optional<UtcTime> expiresAt;
  UtcTime startedAt{};
  std::optional<UtcTime> finishedAt;
  std::optional<std::string> reason;  // only in the status routes' view of a failed job
  std::optional<std::string> appId;
  std::optional<std::string> code;
};

struct PhoneNumber {
  std::uint32_t id = 0;
  std::string number;
  friend bool operator==(const PhoneNumber&, const PhoneNumber&) = default;
};

// The sign-in state word and what goes with it.
struct SignInStatus {
  std::string state = "signedOut";  // signedOut, signingIn, signedIn, needsCode, failed
  std::optional<std::string> email;
  std::optional<std::string> message;
  std::vector<PhoneNumber> phoneNumbers;
  bool codeSentBySms = false;
  friend bool operator==(const SignInStatus&, const SignInStatus&) = default;
};

// An app the Tolvo web page asked to open through a deep link.
struct OpenRequest {
  std::string appId;
  std::string name;
  MonoTime received_at{};
};

// The account-link state word: "idle", "waiting", "failed".
struct ConnectStatus {
  std::string state = "idle";
  std::optional<std::string> code;
  std::optional<std::string> message;
  // Which press of Connect the wait belongs to (0: none); not shown. A
  // service may give the same code again, so the code alone cannot tell an
  // abandoned wait from the current one.
  std::uint64_t attempt = 0;
};

// The iPhone-support installation: "idle", "running", "done", "failed".
struct SupportInstall {
  std::string state = "idle";
  std::string message;
};

// The one problem the window shows. `device` is "iphone" for an app missing
// from the phone, absent otherwise.
struct Problem {
  std::string sentence;
  std::string code;
  std::optional<std::string> device;
  friend bool operator==(const Problem&, const Problem&) = default;
};

// The list that the phone-list reader returns and caches; `usbDriverOk` is
// false only when the list stands for a failed read of the device layer.
struct PhoneList {
  std::vector<devices::ConnectedDevice> devices;
  bool usbDriverOk = true;
  friend bool operator==(const PhoneList&, const PhoneList&) = default;
};

}  // namespace zovazizor::state
