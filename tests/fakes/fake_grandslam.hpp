// A fake of Apple's authentication service over HTTPS (test authority) on
// 127.0.0.1. It serves the URL bag at "/grandslam/GsService2/lookup" and
// takes property-list POSTs at "/grandslam/GsService2". Every request must
// carry the fixed client headers with the expected client identification,
// and every POST an XML property-list dictionary as its body; a request that
// does not is answered with 400 and noted as a problem.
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

  Expected expected_;
  mutable std::mutex mutex_;
  std::deque<HttpReply> queue_;
  std::vector<plist::Dict> posted_;
  std::vector<std::string> problems_;
  FakeHttpServer server_;  // last: stops before the members it uses go away
};

}  // namespace zovazizor::fakes
