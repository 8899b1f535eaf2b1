// An in-memory mDNS daemon: records what is registered and browsed, can
// refuse either step, and hands browse results to the browser on demand.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/mdns.hpp"

namespace zovazizor::fakes {

class FakeMdns final : public network::MdnsDaemon {
 public:
  Status register_service(const network::MdnsService& service) override {
    std::lock_guard lock(mutex_);
    attempts.push_back(service);
    if (refuse) return fail(network::MdnsError{*refuse, "refused by the test"});
    registered.push_back(service);
    return {};
  }
  Status browse(const std::string& type,
                std::function<void(const network::BrowseEvent&)> on_event) override {
    std::lock_guard lock(mutex_);
    if (refuse_browse) return fail(network::MdnsError{network::MdnsError::Kind::Browse, "refused"});
    browsed.push_back(type);
    browsers.push_back(std::move(on_event));
    return {};
  }
  // Delivers a result to every browser, as the daemon's thread would.
  void emit(const network::BrowseEvent& event) {
    std::vector<std::function<void(const network::BrowseEvent&)>> copy;
    {
      std::lock_guard lock(mutex_);
      copy = browsers;
    }
    for (auto& b : copy) b(event);
  }
  std::vector<network::MdnsService> registered_copy() const {
    std::lock_guard lock(mutex_);
    return registered;
  }

  std::optional<network::MdnsError::Kind> refuse;
  bool refuse_browse = false;
  std::vector<network::MdnsService> attempts;
  std::vector<network::MdnsService> registered;
  std::vector<std::string> browsed;
  std::vector<std::function<void(const network::BrowseEvent&)>> browsers;

 private:
  mutable std::mutex mutex_;
};

}  // namespace zovazizor::fakes
