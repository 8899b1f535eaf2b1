// A fake of Apple's authentication service over HTTPS (test authority) on
// 127.0.0.1. It serves the URL bag at "/grandslam/GsService2/lookup", takes
// property-list POSTs at "/grandslam/GsService2", and runs the two machine
// provisioning steps at "/grandslam/MidService/...". Every request must carry
// the fixed client headers with the expected client identification (the URL
// bag's own fixed one for the bag), with header names in title case, and
// every POST an XML property-list dictionary as its body; a request that does
// not is answered with 400 and noted as a problem.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/plist.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace zovazizor::fakes {

class FakeGrandSlam {
 public:
  struct Expected {
    std::string client_info;
    std::string user_agent;
  };
  // The client identification every client sends with the URL-bag request.
  static constexpr const char* kUrlBagClientInfo =
      "<Mac15,7> <macOS;27.0;26A5378j> <com.apple.AuthKit/1 (com.apple.akd/1.0)>";

  // Faults of the two machine-provisioning endpoints.
  struct ProvisioningFaults {
    bool no_spim = false;
    bool no_ptm = false;
    bool no_tk = false;
    bool server_error = false;      // both endpoints answer 500
    bool no_finish_in_bag = false;  // the URL bag lacks "midFinishProvisioning"
  };
  void set_provisioning_faults(ProvisioningFaults faults);
  // Provisioning requests answered (start and finish each count).
  int provisioning_requests() const;

  FakeGrandSlam(const TestCa& ca, Expected expected);

  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::string gs_service_url() const { return url("/grandslam/GsService2"); }
  const FakeHttpServer& http() const { return server_; }

  // The URL bag's "urls" dictionary as served.
  plist::Dict url_bag() const;

  // Queues the next answers to POSTs; when the queue is empty a POST gets
  // 200 with {"Response": {"Status": {"ec": 0}}}.
  void push(HttpReply reply);
  void push_response(const plist::Dict& response, int status = 200);
  static std::string answer_xml(const plist::Dict& response);

  // Bodies of the POSTs that passed the checks, parsed.
  std::vector<plist::Dict> posted() const;
  std::vector<std::string> problems() const;

 private:
  HttpReply handle(const HttpExchange& e);
  HttpReply reject(std::string problem);
  std::optional<std::string> check_headers(const HttpExchange& e) const;

  HttpReply provisioning(const HttpExchange& e, bool finish);

  Expected expected_;
  mutable std::mutex mutex_;
  ProvisioningFaults faults_;
  int provisioning_requests_ = 0;
  std::deque<HttpReply> queue_;
  std::vector<plist::Dict> posted_;
  std::vector<std::string> problems_;
  FakeHttpServer server_;  // last: stops before the members it uses go away
};

}  // namespace zovazizor::fakes
