// The web-service link's records that the shared state holds for the window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time_types.hpp"

namespace zovazizor::service {

// An update held back, waiting for its phone.
struct WaitingUpdate {
  std::string appName;
  std::string deviceName;
  std::optional<std::string> wifiName;
  UtcTime since{};
};

struct UpdaterStatus {
  std::vector<WaitingUpdate> waiting;
  std::optional<std::string> lastDone;
  std::optional<std::string> problem;
  std::optional<std::string> renewalProblem;
  std::optional<UtcTime> lastCheckedAt;
};

struct LibraryUpdate {
  std::string appId;
  std::string appName;
  std::string udid;
  std::string bundleId;
  bool updateAvailable = false;
};

struct LibraryApp {
  std::string id;
  std::string name;
  std::string bundleId;
  bool built = false;
  std::optional<std::string> updatedAt;
};

// The build being made for an install started from the window.
struct Making {
  std::string appId;
  std::string appName;
  std::string bundleId;
  std::string udid;
  UtcTime startedAt{};
  std::optional<std::string> failed;
};

// What the web service told about the account's apps.
struct Library {
  std::optional<std::vector<LibraryApp>> apps;
  std::vector<LibraryUpdate> updates;
  std::optional<Making> making;
};

// Whether the phone-side app is on a phone, and when that was noted.
struct TolvoAppStatus {
  MonoTime noted{};
  bool installed = false;
};

}  // namespace zovazizor::service
