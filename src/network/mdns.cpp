/*
 * Gives each state one mDNS daemon, built by a replaceable factory or, when that is empty, by
 * Avahi. A factory set after a state's daemon was made changes nothing for that state.
 */
#include "network/mdns.hpp"

#include <mutex>

#include "state/app_state.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network {

namespace {

std::mutex factory_mutex;
MdnsFactory& factory_slot() {
  static MdnsFactory factory;
  return factory;
}

}  // namespace

std::string to_string(const MdnsError& e) {
  return e.message;
}

void set_mdns_factory(MdnsFactory factory) {
  std::lock_guard lock(factory_mutex);
  factory_slot() = std::move(factory);
}

std::string companion_host_label(std::string_view companion_id) {
  // An id shorter than 8 characters is taken whole.
  return "tolvo-companion-" + std::string(companion_id.substr(0, 8));
}

std::shared_ptr<MdnsDaemon> mdns_daemon(state::AppState& state) {
  std::call_once(state.mdns_once, [&state] {
    MdnsFactory factory;
    {
      // Copied under the lock and called after its release, so slow daemon creation does not hold
      // up set_mdns_factory.
      std::lock_guard lock(factory_mutex);
      factory = factory_slot();
    }
    const std::string label = companion_host_label(state::zovazizor_id(state));
    auto made = factory ? factory(label) : make_avahi_daemon(label);
    if (made && *made) {
      state.mdns = std::move(*made);
      // Stored after the pointer, so a thread that loads Running with acquire order also sees mdns
      // filled.
      state.mdns_creation.store(state::MdnsCreation::Running, std::memory_order_release);
    } else {
      state.mdns_error = made ? std::string("no daemon") : made.error().one_line();
      state.mdns_creation.store(state::MdnsCreation::Failed, std::memory_order_release);
    }
  });
  return state.mdns;
}

}  // namespace zovazizor::network
