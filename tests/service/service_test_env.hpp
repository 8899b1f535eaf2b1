// An Api pointed at a simulated web service, trusting its test root.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fakes/co_run.hpp"
#include "fakes/fake_tolvo.hpp"
#include "service/api_client.hpp"

namespace zovazizor::service {

inline const std::string kToken(64, 'a');

class FakeTolvoTest : public ::testing::Test {
 protected:
  // Registered before any test body runs, so calls made with kToken are accepted from the start.
  FakeTolvoTest() { tolvo.accept_token(kToken); }

  // The same limits go to the client and the Api. The base address is captured by value, so the
  // Api holds no reference to the fixture for it.
  Api api(CallLimits limits = {}) {
    auto client = http_client(io.get_executor(), tolvo.ca().root_pem, limits);
    EXPECT_TRUE(client);
    return Api{.client = std::move(*client),
               .base = [base = tolvo.base()] { return base; },
               .limits = limits};
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::co_run(io, std::move(task));
  }

  boost::asio::io_context io;
  fakes::FakeTolvo tolvo{{.user_agent = user_agent()}};
};

}  // namespace zovazizor::service
