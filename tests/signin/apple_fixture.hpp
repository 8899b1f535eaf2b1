// The simulated authentication service and anisette server with a client
// made for them: a provisioned anisette identity, a GrandSlam client with the
// served URL bag, and accounts ready to log in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fakes/co_run.hpp"
#include "fakes/fake_anisette.hpp"
#include "fakes/fake_grandslam.hpp"
#include "fakes/test_ca.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/credential_storage.hpp"
#include "signin/login_records.hpp"
#include "signin/remote_v3.hpp"

namespace zovazizor::signin::testing {

// SetUp builds things in the order in which they need each other: endpoints from the service's
// address, the client from the endpoints, the bag through the client, and GrandSlam from the
// client and the bag. Accounts made afterwards share one GrandSlam and one anisette handle.
class AppleFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "correct horse";

  void SetUp() override {
    endpoints =
        AppleEndpoints{.auth_base = apple.url(), .extra_ca_pem = fakes::TestCa::shared().root_pem};
    auto client = build_http_client(io.get_executor(), endpoints);
    ASSERT_TRUE(client);
    AnisetteClientInfo info{fakes::FakeAnisetteServer::kClientInfo,
                            fakes::FakeAnisetteServer::kUserAgent};
    auto bag = fakes::co_run(io, fetch_url_bag(*client, info, endpoints));
    ASSERT_TRUE(bag);
    // Takes the client and the bag by move, so the fetch above must come first.
    grandslam = std::make_shared<GrandSlam>(std::move(*client), info, std::move(*bag));
    auto storage =
        std::make_shared<KeyringStorage>("s", std::make_shared<platform::MemorySecretStore>());
    auto provider = RemoteV3AnisetteProvider::create(io.get_executor(), storage, anisette.url());
    ASSERT_TRUE(provider);
    AnisetteState state = AnisetteState::create();
    state.adi_pb = std::vector<std::uint8_t>{1, 2, 3};
    // The server and the provider are given the same identifier and blob, so the provider starts
    // out provisioned. If only one side had them, the server would not know this identity.
    anisette.provision(state.keychain_identifier, *state.adi_pb);
    (*provider)->state = state;
    handle = share_anisette_provider(*provider);
  }

  AppleAccount account(std::string email) {
    AppleAccount a;
    a.email = std::move(email);
    a.anisette = AnisetteSource{handle, nullptr, nullptr};
    a.grandslam = grandslam;
    a.endpoints = endpoints;
    return a;
  }

  // Members are destroyed in reverse order, so io outlives the client and the provider that were
  // made with its executor.
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  fakes::FakeGrandSlam apple{
      fakes::TestCa::shared(),
      {fakes::FakeAnisetteServer::kClientInfo, fakes::FakeAnisetteServer::kUserAgent}};
  fakes::FakeAnisetteServer anisette;
  AppleEndpoints endpoints;
  std::shared_ptr<GrandSlam> grandslam;
  AnisetteProviderHandle handle;
};

}  // namespace zovazizor::signin::testing
