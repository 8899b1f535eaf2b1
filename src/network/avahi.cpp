// The Avahi backends of the mDNS daemon.
//
// Both run their callbacks on an AvahiThreadedPoll thread; every call from
// another thread takes the poll's lock first. Browses and registrations are
// kept for the daemon's life.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "network/mdns.hpp"

namespace zovazizor::network {

namespace {

auto avahi_logger() {
  return log::module("network");
}

namespace asio = boost::asio;

auto mdns_failure(MdnsError::Kind kind, std::string what, int code) {
  return fail(MdnsError{kind, what + ": " + avahi_strerror(code)});
}

std::string without_final_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The TXT entries as Avahi's list; none when an entry cannot be a TXT string.
std::optional<AvahiStringList*> txt_list(const MdnsService& service) {
  AvahiStringList* list = nullptr;
  for (const auto& [key, value] : service.txt) {
    if (key.empty() || key.find('=') != std::string::npos || key.size() + 1 + value.size() > 255) {
      avahi_string_list_free(list);
      return std::nullopt;
    }
    list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
  }
  return list;
}

// The announcement's host is a whole name in the local domain
// ("tolvo-companion-1a2b3c4d.local"): one valid host label before ".local".
// Avahi's host-name check takes a single label, so the label is checked on
// its own and the whole as a domain name.
bool valid_local_host(const std::string& host) {
  constexpr std::string_view kLocal = ".local";
  if (host.size() <= kLocal.size() || !host.ends_with(kLocal)) return false;
  const std::string label = host.substr(0, host.size() - kLocal.size());
  return label.find('.') == std::string::npos && avahi_is_valid_host_name(label.c_str()) &&
         avahi_is_valid_fqdn(host.c_str());
}

Status check_description(const MdnsService& service, const std::string& host) {
  if (!avahi_is_valid_service_name(service.instance.c_str()))
    return fail(MdnsError{MdnsError::Kind::Describe, "invalid service name"});
  if (!avahi_is_valid_service_type_strict(service.type.c_str()))
    return fail(MdnsError{MdnsError::Kind::Describe, "invalid service type"});
  if (!host.empty() && !valid_local_host(host))
    return fail(MdnsError{MdnsError::Kind::Describe, "invalid host name"});
  return {};
}

std::optional<asio::ip::address> to_address(const AvahiAddress* a, AvahiIfIndex interface) {
  if (!a) return std::nullopt;
  if (a->proto == AVAHI_PROTO_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a->data.ipv4.address, 4);
    return asio::ip::address_v4(b);
  }
  if (a->proto == AVAHI_PROTO_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a->data.ipv6.address, 16);
    asio::ip::address_v6 v6(b);
    // A link-local address is only usable with its interface.
    if (v6.is_link_local() && interface > 0) v6.scope_id(static_cast<unsigned long>(interface));
    return v6;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> txt_pairs(AvahiStringList* txt) {
  std::vector<std::pair<std::string, std::string>> out;
  for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
    out.emplace_back(key ? key : "", value ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  // Avahi keeps the list newest first; the record's own order is the reverse.
  std::reverse(out.begin(), out.end());
  return out;
}

int protocol_number(AvahiProtocol p) {
  return p == AVAHI_PROTO_INET6 ? 6 : 4;
}

// Both backends report the same events; only the Avahi object types differ.
BrowseEvent removed_event(const char* name, AvahiIfIndex interface, AvahiProtocol protocol) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Removed;
  e.instance = name;
  e.interface = interface;
  e.protocol = protocol_number(protocol);
  return e;
}

BrowseEvent resolved_event(const char* name, AvahiIfIndex interface, AvahiProtocol protocol,
                           const char* host, const AvahiAddress* a, uint16_t port,
                           AvahiStringList* txt) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Resolved;
  e.instance = name;
  e.interface = interface;
  e.protocol = protocol_number(protocol);
  e.address = to_address(a, interface);
  e.host = host ? host : "";
  e.port = port;
  e.txt = txt_pairs(txt);
  return e;
}

using BrowseKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

// A service type is announced once: a new registration (the LAN server
// serving again, on another port) takes the old one's place instead of
// announcing a second instance. Gives the entry of `service`'s type, added
// for `owner` when there is none, holding `service` under its own name.
template <class Published, class Owner>
Published& published_entry(std::vector<std::unique_ptr<Published>>& published, Owner* owner,
                           const MdnsService& service) {
  auto it = std::ranges::find_if(published,
                                 [&](const auto& p) { return p->service.type == service.type; });
  if (it == published.end()) {
    published.push_back(std::make_unique<Published>());
    it = std::prev(published.end());
    (*it)->owner = owner;
  }
  (*it)->service = service;
  (*it)->name = service.instance;
  return **it;
}

// ---- What the embedded responder keeps from the LAN ----------------------
//
// Left to itself avahi-core caches every record any on-link sender
// multicasts, 4,096 per interface and protocol, and holds every record it
// receives for half a second to suppress duplicate answers. A TXT record is
// held as one allocation per string: measured, a 1-byte string (2 bytes on
// the wire) holds 48 bytes, so one 64 KB datagram of them holds 1.5 MB and a
// few hundred such datagrams take the program past 300 MB.
//
// The library has no option for what it keeps, so the three functions
// through which a received record is kept are taken over here (the library calls
// its own functions through its procedure linkage table, so the program's
// definitions come first) and hand on only what the program can use:
// - the cache keeps the records of the service types the program browses
//   (their PTR, each instance's SRV and TXT, the addresses of the hosts
//   those SRV name), each within kKeptRecordBytes, and at most
//   kCacheEntries per interface and protocol: a record nobody asked for
//   never takes a phone's place;
// - duplicate and known-answer suppression only ever matches a record equal
//   to one this program publishes, all of which are small, so a record
//   larger than kOwnRecordBytes is not held for them.

// What avahi-core holds for a received record, estimated from what it
// allocates (in glibc's chunks): the record, its key and name, and its data,
// a TXT one allocation per string of 24 bytes plus the string (measured: 48
// bytes of heap for a 1-byte string).
std::size_t held_bytes(const AvahiRecord* r) {
  auto chunk = [](std::size_t n) {
    return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t(15));
  };
  auto name = [&](const char* n) { return n ? chunk(std::strlen(n) + 1) : 0; };
  std::size_t bytes = 2 * chunk(sizeof(AvahiRecord)) + name(r->key->name);
  switch (r->key->type) {
    case AVAHI_DNS_TYPE_A:
    case AVAHI_DNS_TYPE_AAAA:
      break;
    case AVAHI_DNS_TYPE_SRV:
      bytes += name(r->data.srv.name);
      break;
    case AVAHI_DNS_TYPE_PTR:
    case AVAHI_DNS_TYPE_NS:
    case AVAHI_DNS_TYPE_CNAME:
      bytes += name(r->data.ptr.name);
      break;
    case AVAHI_DNS_TYPE_HINFO:
      bytes += name(r->data.hinfo.cpu) + name(r->data.hinfo.os);
      break;
    case AVAHI_DNS_TYPE_TXT:
      for (const AvahiStringList* l = r->data.txt.string_list; l; l = l->next)
        bytes += chunk(sizeof(AvahiStringList) + l->size);
      break;
    default:
      bytes += chunk(r->data.generic.size);
  }
  return bytes;
}

// A phone's records are a few hundred bytes (a TXT of a few short pairs);
// 8 KiB keeps any TXT DNS-SD recommends (under 1,300 bytes) of strings of
// 12 bytes or more.
constexpr std::size_t kKeptRecordBytes = 8 * 1024;
// Each interface and protocol keeps the records of some 60 phones (PTR,
// SRV, TXT and up to five addresses each); at most 512 records of 8 KiB,
// about 4.5 MB, per interface and protocol.
constexpr unsigned kCacheEntries = 512;
// Larger than any record the program publishes: its names (a host label
// and an instance name of at most 63 bytes each) and its TXT (a few pairs).
constexpr std::size_t kOwnRecordBytes = 1024;
// The host names of the SRV records kept, newest last.
constexpr std::size_t kHostsKept = kCacheEntries;

// The service types every embedded responder in the process browses ("a
// record the program asked for"), and the hosts their instances named.
struct BrowsedRecords {
  std::mutex mutex;
  std::vector<std::string> types;  // "_apple-mobdev2._tcp"
  std::deque<std::string> hosts;   // "iPhone.local"
};
BrowsedRecords& browsed_records() {
  static BrowsedRecords w;
  return w;
}

void want_type(const std::string& type) {
  auto& w = browsed_records();
  std::lock_guard lock(w.mutex);
  if (std::ranges::find(w.types, type) == w.types.end()) w.types.push_back(type);
}

// Whether the cache may keep `r`: a browsed type's PTR, an instance's SRV
// or TXT, or an address of a host an instance kept names. A kept SRV's host
// becomes wanted.
bool keeps(const AvahiRecord* r) {
  if (held_bytes(r) > kKeptRecordBytes) return false;
  const char* name = r->key->name;
  auto& w = browsed_records();
  std::lock_guard lock(w.mutex);
  switch (r->key->type) {
    case AVAHI_DNS_TYPE_PTR:
      return std::ranges::any_of(w.types, [&](const std::string& t) {
        return avahi_domain_equal(name, (t + ".local").c_str());
      });
    case AVAHI_DNS_TYPE_SRV:
    case AVAHI_DNS_TYPE_TXT: {
      char instance[AVAHI_LABEL_MAX];
      char type[AVAHI_DOMAIN_NAME_MAX];
      char domain[AVAHI_DOMAIN_NAME_MAX];
      if (avahi_service_name_split(name, instance, sizeof instance, type, sizeof type, domain,
                                   sizeof domain) < 0 ||
          !avahi_domain_equal(domain, "local") ||
          std::ranges::none_of(
              w.types, [&](const std::string& t) { return avahi_domain_equal(type, t.c_str()); }))
        return false;
      if (r->key->type == AVAHI_DNS_TYPE_SRV && r->data.srv.name &&
          std::ranges::none_of(w.hosts, [&](const std::string& h) {
            return avahi_domain_equal(h.c_str(), r->data.srv.name);
          })) {
        if (w.hosts.size() == kHostsKept) w.hosts.pop_front();
        w.hosts.emplace_back(r->data.srv.name);
      }
      return true;
    }
    case AVAHI_DNS_TYPE_A:
    case AVAHI_DNS_TYPE_AAAA:
      return std::ranges::any_of(
          w.hosts, [&](const std::string& h) { return avahi_domain_equal(h.c_str(), name); });
    default:
      return false;
  }
}

// The library's own functions, behind the program's definitions below.
struct CoreKeeping {
  void (*cache_update)(void*, AvahiRecord*, int, const AvahiAddress*) = nullptr;
  void (*response_incoming)(void*, AvahiRecord*, int) = nullptr;
  void (*response_suppress)(void*, AvahiRecord*, const AvahiAddress*) = nullptr;
};

}  // namespace
}  // namespace zovazizor::network

extern "C" {
void avahi_cache_update(void* cache, AvahiRecord* r, int cache_flush, const AvahiAddress* a);
void avahi_response_scheduler_incoming(void* s, AvahiRecord* r, int flush_cache);
void avahi_response_scheduler_suppress(void* s, AvahiRecord* r, const AvahiAddress* querier);
}

namespace zovazizor::network {
namespace {

// The library's functions, or none when they are not found or the
// program's definitions do not come first (then nothing bounds what the
// responder keeps, and it is not started).
const CoreKeeping* core_keeping() {
  static const std::optional<CoreKeeping> keeping = []() -> std::optional<CoreKeeping> {
    CoreKeeping k;
    bool ok = true;
    auto load = [&](auto& slot, const char* name, void* ours) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(RTLD_NEXT, name));
      ok = ok && slot != nullptr && ::dlsym(RTLD_DEFAULT, name) == ours;
    };
    load(k.cache_update, "avahi_cache_update", reinterpret_cast<void*>(&::avahi_cache_update));
    load(k.response_incoming, "avahi_response_scheduler_incoming",
         reinterpret_cast<void*>(&::avahi_response_scheduler_incoming));
    load(k.response_suppress, "avahi_response_scheduler_suppress",
         reinterpret_cast<void*>(&::avahi_response_scheduler_suppress));
    if (!ok) return std::nullopt;
    return k;
  }();
  return keeping ? &*keeping : nullptr;
}

// ---- Embedded responder ---------------------------------------------------

// The responder's own chatter (interfaces joined, records registered) stays
// out of the log; its warnings and errors go in.
void avahi_log(AvahiLogLevel level, const char* text) {
  if (level <= AVAHI_LOG_WARN) avahi_logger()->warn("mDNS: {}", text ? text : "");
}

class CoreDaemon final : public MdnsDaemon {
 public:
  static Result<std::shared_ptr<MdnsDaemon>> create(const std::string& label) {
    avahi_set_log_function(avahi_log);
    if (!core_keeping())
      return fail(
          MdnsError{MdnsError::Kind::Announce,
                    "the mDNS responder's cache cannot be bounded with this libavahi-core"});
    auto daemon = std::shared_ptr<CoreDaemon>(new CoreDaemon());
    daemon->poll_ = avahi_threaded_poll_new();
    if (!daemon->poll_)
      return fail(MdnsError{MdnsError::Kind::Announce, "could not make the mDNS poll"});
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.host_name = avahi_strdup(label.c_str());
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_addresses = 1;
    config.use_ipv4 = 1;
    config.use_ipv6 = 1;
    config.enable_reflector = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;
    config.n_cache_entries_max = kCacheEntries;
    int error = 0;
    daemon->server_ = avahi_server_new(avahi_threaded_poll_get(daemon->poll_), &config,
                                       &CoreDaemon::on_server, daemon.get(), &error);
    avahi_server_config_free(&config);
    if (!daemon->server_) return mdns_failure(MdnsError::Kind::Announce, "mDNS responder", error);
    if (avahi_threaded_poll_start(daemon->poll_) < 0)
      return fail(MdnsError{MdnsError::Kind::Announce, "could not start the mDNS thread"});
    daemon->started_ = true;
    return std::shared_ptr<MdnsDaemon>(std::move(daemon));
  }

  ~CoreDaemon() override {
    if (started_) avahi_threaded_poll_stop(poll_);
    for (auto& b : browses_) {
      for (auto& [key, r] : b->resolvers) avahi_s_service_resolver_free(r);
      if (b->browser) avahi_s_service_browser_free(b->browser);
    }
    for (auto& p : published_)
      if (p->group) avahi_s_entry_group_free(p->group);
    if (server_) avahi_server_free(server_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  Status register_service(const MdnsService& service) override {
    if (auto ok = check_description(service, {}); !ok) return ok;
    auto txt = txt_list(service);
    if (!txt) return fail(MdnsError{MdnsError::Kind::Describe, "invalid TXT entry"});
    avahi_string_list_free(*txt);

    // Registration waits for the host name to be established; a daemon
    // still probing gets the service once it runs.
    {
      std::unique_lock lock(state_mutex_);
      running_.wait_for(lock, std::chrono::seconds(5), [this] {
        return server_state_ == AVAHI_SERVER_RUNNING || server_state_ == AVAHI_SERVER_FAILURE;
      });
    }
    avahi_threaded_poll_lock(poll_);
    Published* p = &published_entry(published_, this, service);
    Status result;
    if (avahi_server_get_state(server_) == AVAHI_SERVER_FAILURE) {
      result = fail(MdnsError{MdnsError::Kind::Announce, "the mDNS responder failed"});
    } else if (avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING) {
      result = commit(*p);
    }
    avahi_threaded_poll_unlock(poll_);
    return result;
  }

  Status browse(const std::string& type,
                std::function<void(const BrowseEvent&)> on_event) override {
    auto b = std::make_unique<Browse>();
    b->owner = this;
    b->type = type;
    b->on_event = std::move(on_event);
    // Before the browser's first query: its answers are kept.
    want_type(type);
    avahi_threaded_poll_lock(poll_);
    b->browser =
        avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                    nullptr, AvahiLookupFlags(0), &CoreDaemon::on_browse, b.get());
    const int error = avahi_server_errno(server_);
    Status result;
    if (!b->browser) {
      result = mdns_failure(MdnsError::Kind::Browse, "browsing " + type, error);
    } else {
      browses_.push_back(std::move(b));
    }
    avahi_threaded_poll_unlock(poll_);
    return result;
  }

 private:
  struct Published {
    CoreDaemon* owner = nullptr;
    MdnsService service;
    std::string name;  // the instance name, changed on a collision
    AvahiSEntryGroup* group = nullptr;
  };
  struct Browse {
    CoreDaemon* owner = nullptr;
    std::string type;
    std::function<void(const BrowseEvent&)> on_event;
    AvahiSServiceBrowser* browser = nullptr;
    std::map<BrowseKey, AvahiSServiceResolver*> resolvers;
  };

  CoreDaemon() = default;

  // Poll lock held.
  Status commit(Published& p) {
    if (!p.group) p.group = avahi_s_entry_group_new(server_, &CoreDaemon::on_group, &p);
    if (!p.group)
      return mdns_failure(MdnsError::Kind::Announce, "entry group", avahi_server_errno(server_));
    avahi_s_entry_group_reset(p.group);
    auto txt = txt_list(p.service).value_or(nullptr);
    const int added = avahi_server_add_service_strlst(
        server_, p.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), p.name.c_str(),
        p.service.type.c_str(), nullptr, nullptr, p.service.port, txt);
    avahi_string_list_free(txt);
    if (added < 0) {
      avahi_s_entry_group_reset(p.group);
      return mdns_failure(MdnsError::Kind::Describe, "service", added);
    }
    const int committed = avahi_s_entry_group_commit(p.group);
    if (committed < 0) return mdns_failure(MdnsError::Kind::Announce, "commit", committed);
    return {};
  }

  static void on_server(AvahiServer* s, AvahiServerState state, void* userdata) {
    auto* self = static_cast<CoreDaemon*>(userdata);
    {
      std::lock_guard lock(self->state_mutex_);
      self->server_state_ = state;
    }
    self->running_.notify_all();
    if (state == AVAHI_SERVER_RUNNING) {
      for (auto& p : self->published_) {
        if (p->group && !avahi_s_entry_group_is_empty(p->group)) continue;
        // `server_` is not yet set while avahi_server_new is still running.
        self->server_ = s;
        if (auto ok = self->commit(*p); !ok)
          avahi_logger()->warn("could not announce Zovazedez on the Wi-Fi: {}",
                               ok.error().one_line());
      }
    } else if (state == AVAHI_SERVER_COLLISION) {
      char* name = avahi_alternative_host_name(avahi_server_get_host_name(s));
      for (auto& p : self->published_)
        if (p->group) avahi_s_entry_group_reset(p->group);
      avahi_server_set_host_name(s, name);
      avahi_free(name);
    } else if (state == AVAHI_SERVER_REGISTERING) {
      for (auto& p : self->published_)
        if (p->group) avahi_s_entry_group_reset(p->group);
    }
  }

  static void on_group(AvahiServer*, AvahiSEntryGroup* g, AvahiEntryGroupState state,
                       void* userdata) {
    auto* p = static_cast<Published*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    char* name = avahi_alternative_service_name(p->name.c_str());
    p->name = name;
    avahi_free(name);
    avahi_s_entry_group_reset(g);
    if (auto ok = p->owner->commit(*p); !ok)
      avahi_logger()->warn("could not announce Zovazedez on the Wi-Fi: {}", ok.error().one_line());
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* b = static_cast<Browse*>(userdata);
    if (!name) return;
    const BrowseKey key{interface, protocol, name};
    if (event == AVAHI_BROWSER_NEW) {
      if (b->resolvers.contains(key)) return;
      auto* r = avahi_s_service_resolver_new(b->owner->server_, interface, protocol, name, type,
                                             domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                             &CoreDaemon::on_resolve, b);
      if (r) b->resolvers.emplace(key, r);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      if (auto it = b->resolvers.find(key); it != b->resolvers.end()) {
        avahi_s_service_resolver_free(it->second);
        b->resolvers.erase(it);
      }
      b->on_event(removed_event(name, interface, protocol));
    }
  }

  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*,
                         const char* host, const AvahiAddress* a, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    if (event != AVAHI_RESOLVER_FOUND || !name) return;
    auto* b = static_cast<Browse*>(userdata);
    b->on_event(resolved_event(name, interface, protocol, host, a, port, txt));
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  bool started_ = false;
  std::mutex state_mutex_;
  std::condition_variable running_;
  AvahiServerState server_state_ = AVAHI_SERVER_INVALID;
  std::vector<std::unique_ptr<Published>> published_;
  std::vector<std::unique_ptr<Browse>> browses_;
};

// ---- The system daemon ----------------------------------------------------

// libavahi-client is opened at run time, its symbols kept to itself: it and
// the embedded responder both export avahi_entry_group_free (different
// functions), so linking both would send each one's internal calls to the
// other's. Only one of the two is ever used in a run.
struct ClientLibrary {
  decltype(&avahi_client_new) client_new = nullptr;
  decltype(&avahi_client_free) client_free = nullptr;
  decltype(&avahi_client_errno) client_errno = nullptr;
  decltype(&avahi_client_get_state) client_state = nullptr;
  decltype(&avahi_entry_group_new) group_new = nullptr;
  decltype(&avahi_entry_group_free) group_free = nullptr;
  decltype(&avahi_entry_group_reset) group_reset = nullptr;
  decltype(&avahi_entry_group_commit) group_commit = nullptr;
  decltype(&avahi_entry_group_add_service_strlst) add_service = nullptr;
  decltype(&avahi_entry_group_add_address) add_address = nullptr;
  decltype(&avahi_service_browser_new) browser_new = nullptr;
  decltype(&avahi_service_browser_free) browser_free = nullptr;
  decltype(&avahi_service_resolver_new) resolver_new = nullptr;
  decltype(&avahi_service_resolver_free) resolver_free = nullptr;
};

const ClientLibrary* client_library() {
  static const std::optional<ClientLibrary> library = []() -> std::optional<ClientLibrary> {
    int flags = RTLD_NOW | RTLD_LOCAL;
#if !defined(__SANITIZE_ADDRESS__)
    // The library's own calls bind to its own functions first.
    flags |= RTLD_DEEPBIND;
#endif
    void* handle = ::dlopen("libavahi-client.so.3", flags);
    if (!handle) return std::nullopt;
    ClientLibrary l;
    bool ok = true;
    auto load = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
      ok = ok && slot != nullptr;
    };
    load(l.client_new, "avahi_client_new");
    load(l.client_free, "avahi_client_free");
    load(l.client_errno, "avahi_client_errno");
    load(l.client_state, "avahi_client_get_state");
    load(l.group_new, "avahi_entry_group_new");
    load(l.group_free, "avahi_entry_group_free");
    load(l.group_reset, "avahi_entry_group_reset");
    load(l.group_commit, "avahi_entry_group_commit");
    load(l.add_service, "avahi_entry_group_add_service_strlst");
    load(l.add_address, "avahi_entry_group_add_address");
    load(l.browser_new, "avahi_service_browser_new");
    load(l.browser_free, "avahi_service_browser_free");
    load(l.resolver_new, "avahi_service_resolver_new");
    load(l.resolver_free, "avahi_service_resolver_free");
    // Kept open for the process's life.
    if (!ok) return std::nullopt;
    return l;
  }();
  return library ? &*library : nullptr;
}

// This computer's addresses as the announcement's host name carries them:
// interfaces that are up, without loopback.
struct HostAddress {
  AvahiIfIndex interface = 0;
  AvahiAddress address{};
  bool operator<(const HostAddress& o) const {
    return std::tie(interface, address.proto) < std::tie(o.interface, o.address.proto) ||
           (std::tie(interface, address.proto) == std::tie(o.interface, o.address.proto) &&
            avahi_address_cmp(&address, &o.address) < 0);
  }
};

std::vector<HostAddress> host_addresses() {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    HostAddress h;
    h.interface = static_cast<AvahiIfIndex>(if_nametoindex(i->ifa_name));
    if (i->ifa_addr->sa_family == AF_INET) {
      h.address.proto = AVAHI_PROTO_INET;
      std::memcpy(&h.address.data.ipv4.address,
                  &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      h.address.proto = AVAHI_PROTO_INET6;
      std::memcpy(h.address.data.ipv6.address,
                  &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(h);
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

bool same_addresses(const std::vector<HostAddress>& a, const std::vector<HostAddress>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] < b[i] || b[i] < a[i]) return false;
  return true;
}

class ClientDaemon final : public MdnsDaemon {
 public:
  static Result<std::shared_ptr<MdnsDaemon>> create() {
    const ClientLibrary* lib = client_library();
    if (!lib) return fail(MdnsError{MdnsError::Kind::Announce, "no mDNS client library"});
    auto daemon = std::shared_ptr<ClientDaemon>(new ClientDaemon());
    daemon->lib_ = lib;
    daemon->poll_ = avahi_threaded_poll_new();
    if (!daemon->poll_)
      return fail(MdnsError{MdnsError::Kind::Announce, "could not make the mDNS poll"});
    int error = 0;
    if (!daemon->connect(&error))
      return mdns_failure(MdnsError::Kind::Announce, "mDNS daemon", error);
    // A system bus without the daemon on it: a system without one, where
    // the embedded responder serves instead.
    if (lib->client_state(daemon->client_) == AVAHI_CLIENT_CONNECTING)
      return fail(MdnsError{MdnsError::Kind::Announce, "no mDNS daemon on the system bus"});
    daemon->timer_ = avahi_threaded_poll_get(daemon->poll_)
                         ->timeout_new(avahi_threaded_poll_get(daemon->poll_), nullptr,
                                       &ClientDaemon::on_timer, daemon.get());
    daemon->arm_timer();
    // The poll thread reads the flag in its callbacks: it is set before the
    // thread can take the lock, so a failure reported at once is not missed.
    avahi_threaded_poll_lock(daemon->poll_);
    const bool running = avahi_threaded_poll_start(daemon->poll_) >= 0;
    daemon->started_ = running;
    avahi_threaded_poll_unlock(daemon->poll_);
    if (!running)
      return fail(MdnsError{MdnsError::Kind::Announce, "could not start the mDNS thread"});
    return std::shared_ptr<MdnsDaemon>(std::move(daemon));
  }

  ~ClientDaemon() override {
    if (started_) avahi_threaded_poll_stop(poll_);
    if (timer_) avahi_threaded_poll_get(poll_)->timeout_free(timer_);
    free_client();
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  Status register_service(const MdnsService& service) override {
    const std::string host = without_final_dot(service.host);
    if (auto ok = check_description(service, host); !ok) return ok;
    auto txt = txt_list(service);
    if (!txt) return fail(MdnsError{MdnsError::Kind::Describe, "invalid TXT entry"});
    avahi_string_list_free(*txt);
    avahi_threaded_poll_lock(poll_);
    Published& p = published_entry(published_, this, service);
    p.host = host;
    // Kept even when the daemon is away: it is registered when it is back.
    Status result =
        running() ? commit(p)
                  : fail(MdnsError{MdnsError::Kind::Announce, "the mDNS daemon is not running"});
    avahi_threaded_poll_unlock(poll_);
    return result;
  }

  Status browse(const std::string& type,
                std::function<void(const BrowseEvent&)> on_event) override {
    auto b = std::make_unique<Browse>();
    b->owner = this;
    b->type = type;
    b->on_event = std::move(on_event);
    avahi_threaded_poll_lock(poll_);
    Status result;
    if (!running()) {
      // Kept, like a registration: it starts when the daemon is back.
      browses_.push_back(std::move(b));
    } else if (!start_browser(*b)) {
      result =
          mdns_failure(MdnsError::Kind::Browse, "browsing " + type, lib_->client_errno(client_));
    } else {
      browses_.push_back(std::move(b));
    }
    avahi_threaded_poll_unlock(poll_);
    return result;
  }

 private:
  struct Published {
    ClientDaemon* owner = nullptr;
    MdnsService service;
    std::string host;
    std::string name;
    AvahiEntryGroup* group = nullptr;
    std::vector<HostAddress> addresses;
  };
  struct Browse {
    ClientDaemon* owner = nullptr;
    std::string type;
    std::function<void(const BrowseEvent&)> on_event;
    AvahiServiceBrowser* browser = nullptr;
    std::map<BrowseKey, AvahiServiceResolver*> resolvers;
  };

  ClientDaemon() = default;

  // Poll lock held (or the poll not yet running). With NO_FAIL the client
  // waits for a daemon that is away instead of failing, and is told when it
  // comes.
  bool connect(int* error) {
    client_ = nullptr;
    AvahiClient* c = lib_->client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                      &ClientDaemon::on_client, this, error);
    client_ = c;
    return c != nullptr;
  }

  // What was made through the client is freed through the library's own
  // functions first: the client's free would reach the entry groups through
  // a name the embedded responder exports too, and without deep binding
  // (sanitizer builds) that call lands in the responder.
  void free_client() {
    for (auto& b : browses_) {
      for (auto& [key, r] : b->resolvers) lib_->resolver_free(r);
      b->resolvers.clear();
      if (b->browser) lib_->browser_free(b->browser);
      b->browser = nullptr;
    }
    for (auto& p : published_) {
      if (p->group) lib_->group_free(p->group);
      p->group = nullptr;
    }
    if (client_) lib_->client_free(client_);
    client_ = nullptr;
  }

  bool running() const {
    if (!client_) return false;
    const AvahiClientState state = lib_->client_state(client_);
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
           state == AVAHI_CLIENT_S_COLLISION;
  }

  void arm_timer() {
    timeval tv{};
    avahi_elapse_time(&tv, 10'000, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(timer_, &tv);
  }

  // Poll lock held.
  bool start_browser(Browse& b) {
    b.browser = lib_->browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b.type.c_str(),
                                  nullptr, AvahiLookupFlags(0), &ClientDaemon::on_browse, &b);
    return b.browser != nullptr;
  }

  // Poll lock held. The service names our own host, so the group carries
  // that name's address records too (no reverse entries: the system's own
  // host name keeps those).
  Status commit(Published& p) {
    if (!p.group) p.group = lib_->group_new(client_, &ClientDaemon::on_group, &p);
    if (!p.group)
      return mdns_failure(MdnsError::Kind::Announce, "entry group", lib_->client_errno(client_));
    lib_->group_reset(p.group);
    auto txt = txt_list(p.service).value_or(nullptr);
    const int added = lib_->add_service(
        p.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), p.name.c_str(),
        p.service.type.c_str(), nullptr, p.host.c_str(), p.service.port, txt);
    avahi_string_list_free(txt);
    if (added < 0) return mdns_failure(MdnsError::Kind::Describe, "service", added);
    p.addresses = host_addresses();
    for (const auto& a : p.addresses) {
      const int r = lib_->add_address(p.group, a.interface, a.address.proto,
                                      AVAHI_PUBLISH_NO_REVERSE, p.host.c_str(), &a.address);
      if (r < 0) return mdns_failure(MdnsError::Kind::Describe, "address", r);
    }
    const int committed = lib_->group_commit(p.group);
    if (committed < 0) return mdns_failure(MdnsError::Kind::Announce, "commit", committed);
    return {};
  }

  // Poll thread. The daemon went away: the client and everything made
  // through it are dropped together, and a new client waits for the daemon's
  // return. Sightings already made stay (their age tells the readers).
  void reconnect() {
    avahi_logger()->info("the mDNS daemon went away: waiting for it to come back");
    free_client();
    int error = 0;
    if (!connect(&error))
      avahi_logger()->warn("the mDNS daemon went away and cannot be awaited: {}",
                           avahi_strerror(error));
  }

  static void on_client(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<ClientDaemon*>(userdata);
    // The first call may come from inside avahi_client_new, before it returned.
    if (!self->client_) self->client_ = c;
    if (state == AVAHI_CLIENT_FAILURE) {
      // Only after the poll thread runs: a failure inside create() is its result.
      if (self->started_) self->reconnect();
      return;
    }
    if (state != AVAHI_CLIENT_S_RUNNING) return;
    // The daemon came (back): every service is registered and every browse
    // started afresh.
    if (self->reconnected_) avahi_logger()->info("the mDNS daemon is back");
    self->reconnected_ = true;
    for (auto& p : self->published_)
      if (auto ok = self->commit(*p); !ok)
        avahi_logger()->warn("could not announce Zovazedez on the Wi-Fi: {}",
                             ok.error().one_line());
    for (auto& b : self->browses_)
      if (!b->browser && !self->start_browser(*b))
        avahi_logger()->warn("could not look for iPhones on the Wi-Fi: {}",
                             avahi_strerror(self->lib_->client_errno(c)));
  }

  static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
    auto* p = static_cast<Published*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    char* name = avahi_alternative_service_name(p->name.c_str());
    p->name = name;
    avahi_free(name);
    if (auto ok = p->owner->commit(*p); !ok)
      avahi_logger()->warn("could not announce Zovazedez on the Wi-Fi: {}", ok.error().one_line());
  }

  // Addresses come and go with the networks; the host records follow. A
  // client lost for good (the system bus went too) is tried again here.
  static void on_timer(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<ClientDaemon*>(userdata);
    if (!self->client_) {
      int error = 0;
      self->connect(&error);
    } else if (self->running()) {
      const auto now = host_addresses();
      for (auto& p : self->published_) {
        if (p->group && same_addresses(p->addresses, now)) continue;
        if (auto ok = self->commit(*p); !ok)
          avahi_logger()->warn("could not announce Zovazedez on the Wi-Fi: {}",
                               ok.error().one_line());
      }
    }
    self->arm_timer();
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* b = static_cast<Browse*>(userdata);
    if (!name) return;
    const BrowseKey key{interface, protocol, name};
    if (event == AVAHI_BROWSER_NEW) {
      if (b->resolvers.contains(key)) return;
      auto* r = b->owner->lib_->resolver_new(b->owner->client_, interface, protocol, name, type,
                                             domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                             &ClientDaemon::on_resolve, b);
      if (r) b->resolvers.emplace(key, r);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      if (auto it = b->resolvers.find(key); it != b->resolvers.end()) {
        b->owner->lib_->resolver_free(it->second);
        b->resolvers.erase(it);
      }
      b->on_event(removed_event(name, interface, protocol));
    }
  }

  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*,
                         const char* host, const AvahiAddress* a, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    if (event != AVAHI_RESOLVER_FOUND || !name) return;
    auto* b = static_cast<Browse*>(userdata);
    b->on_event(resolved_event(name, interface, protocol, host, a, port, txt));
  }

  const ClientLibrary* lib_ = nullptr;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiTimeout* timer_ = nullptr;
  bool started_ = false;
  bool reconnected_ = false;  // seen running once: later runs are returns
  std::vector<std::unique_ptr<Published>> published_;
  std::vector<std::unique_ptr<Browse>> browses_;
};

}  // namespace

Result<std::shared_ptr<MdnsDaemon>> make_embedded_avahi_daemon(const std::string& host_label) {
  return CoreDaemon::create(host_label);
}

Result<std::shared_ptr<MdnsDaemon>> make_system_avahi_daemon() {
  return ClientDaemon::create();
}

Result<std::shared_ptr<MdnsDaemon>> make_avahi_daemon(const std::string& host_label) {
  auto system = make_system_avahi_daemon();
  if (system) return system;
  return make_embedded_avahi_daemon(host_label);
}

}  // namespace zovazizor::network

// The library's own entry points for what it keeps of a received record
// (see "What the embedded responder keeps from the LAN" above). They run on
// the responder's thread, under its lock.
extern "C" {

void avahi_cache_update(void* cache, AvahiRecord* r, int cache_flush, const AvahiAddress* a) {
  using namespace zovazizor::network;
  const CoreKeeping* k = core_keeping();
  if (!k || !keeps(r)) return;
  k->cache_update(cache, r, cache_flush, a);
}

void avahi_response_scheduler_incoming(void* s, AvahiRecord* r, int flush_cache) {
  using namespace zovazizor::network;
  const CoreKeeping* k = core_keeping();
  if (!k || held_bytes(r) > kOwnRecordBytes) return;
  k->response_incoming(s, r, flush_cache);
}

void avahi_response_scheduler_suppress(void* s, AvahiRecord* r, const AvahiAddress* querier) {
  using namespace zovazizor::network;
  const CoreKeeping* k = core_keeping();
  if (!k || held_bytes(r) > kOwnRecordBytes) return;
  k->response_suppress(s, r, querier);
}

}  // extern "C"
