// The loopback API against a real browser: headless Chromium loads a test
// page served over HTTPS as the web service's site (and as a foreign site)
// and calls the four routes from it. Runs only inside a private network
// namespace (tests/service/run_in_private_net.sh), where the browser can
// reach nothing but this process's loopback servers.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "fakes/child.hpp"
#include "fakes/co_run.hpp"
#include "fakes/http_server.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/under_ci.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/link_store.hpp"
#include "service/local_api.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::service::api {
namespace {

const std::string kSite = "tolvo.test";
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::filesystem::path kChromium = "/usr/bin/chromium";

// The base64 SHA-256 of a certificate's public key, as Chromium's
// --ignore-certificate-errors-spki-list takes it.
std::string spki_hash(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::string out;
  if (n > 0) {
    auto digest = crypto::sha256(crypto::ByteView(der, static_cast<std::size_t>(n)));
    out = base64_encode(digest);
  }
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The page calls the four routes one after the other and writes what each
// gave ("failed" when the browser refused it) into the page.
std::string page(std::uint16_t api_port) {
  const std::string ipa = "https://api." + std::string(state::kTolvoSiteHost) + "/b/a.ipa";
  return R"(<!doctype html><html><body><pre id="out">pending</pre><script>
const api = 'http://127.0.0.1:)" +
         std::to_string(api_port) + R"(';
const out = [];
async function call(name, path, init) {
  try {
    const r = await fetch(api + path, init);
    const text = await r.text();
    out.push(name + '=' + r.status);
    return text;
  } catch (e) {
    out.push(name + '=failed');
    return null;
  }
}
const json = body => ({method: 'POST', headers: {'content-type': 'application/json'},
                       body: JSON.stringify(body)});
(async () => {
  await call('status', '/status');
  await call('link', '/link', json({token: ')" +
         kToken + R"(', account: 'person@example.com'}));
  const started = await call('install', '/install', json({ipaUrl: ')" +
         ipa + R"(', appName: 'One'}));
  let id = 'none';
  try { id = JSON.parse(started).id; } catch (e) {}
  await call('job', '/install/' + encodeURIComponent(id));
  document.getElementById('out').textContent = out.join(' ');
})();
</script></body></html>)";
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ZV_PRIVATE_NET"))
      GTEST_SKIP() << "runs inside a private network namespace (run_in_private_net.sh)";
    if (!std::filesystem::exists(kChromium)) ZV_SKIP_MISSING("no " + kChromium.string());
    state = state::load_state(dir.path(), io.get_executor(), secrets);
    state->hooks.with([&](state::StateHooks& h) {
      h.run_install_job = [this](std::string, std::shared_ptr<state::AppState>,
                                 install::InstallRequest) -> asio::awaitable<void> {
        ++jobs;
        co_return;
      };
    });
    state::set_sign_in_status(
        *state, state::new_sign_in_status("signedIn", "me@example.com", std::nullopt));
    std::promise<std::uint16_t> listening;
    auto bound = listening.get_future();
    asio::co_spawn(
        io,
        serve_local_api(
            state, {.port = 0,
                    .site_host = kSite,
                    .on_listening = [&listening](std::uint16_t p) { listening.set_value(p); }}),
        asio::detached);
    thread = std::thread([this] { io.run(); });
    ASSERT_EQ(bound.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    api_port = bound.get();
    pages.emplace(
        [this](const fakes::HttpExchange& ex) {
          if (ex.target != "/") return fakes::HttpReply::with_status(404);
          return fakes::HttpReply::ok(page(api_port), {{"Content-Type", "text/html"}});
        },
        fakes::FakeHttpServer::Options{.tls = &ca});
  }
  void TearDown() override {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // Loads https://HOST/ in a fresh headless browser and gives what the page
  // wrote. Both test sites may reach the local network (the permission this
  // browser asks of a public site), so what stops a foreign site is the
  // API's own guard.
  std::string visit(const std::string& host) {
    testing::TempDir profile;
    std::filesystem::create_directories(profile.path() / "Default");
    std::ofstream(profile.path() / "Default" / "Preferences")
        << R"({"profile":{"content_settings":{"exceptions":{"local_network_access":{)"
        << R"("https://tolvo.test:443,*":{"setting":1},"https://evil.test:443,*":{"setting":1}}}}}})";
    const std::string port = std::to_string(pages->port());
    testing::Child browser(
        {"/usr/bin/env", "HOME=" + profile.path().string(), "/usr/bin/timeout", "60",
         kChromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--log-level=3",
         "--user-data-dir=" + profile.path().string(),
         "--host-resolver-rules=MAP tolvo.test:443 127.0.0.1:" + port +
             ", MAP evil.test:443 127.0.0.1:" + port + ", MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
         // The page server counts as a public site, as the real one is.
         "--ip-address-space-overrides=127.0.0.1:" + port + "=public",
         "--ignore-certificate-errors-spki-list=" + spki_hash(ca.server_cert_pem),
         "--virtual-time-budget=10000", "--dump-dom", "https://" + host + "/"},
        {});
    browser.close_stdin();
    auto out = browser.finish();
    std::smatch m;
    if (std::regex_search(out.out, m, std::regex(R"(<pre id="out">([^<]*)</pre>)"))) return m[1];
    return "no page: " + out.err.substr(0, 2000);
  }

  fakes::TestCa ca = fakes::TestCa::make();
  testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<state::AppState> state;
  std::thread thread;
  std::uint16_t api_port = 0;
  std::optional<fakes::FakeHttpServer> pages;
  std::atomic<int> jobs{0};
};

TEST_F(BrowserTest, OnlyTheSitesOwnPagesGetThrough) {
  // A foreign site: every call fails in the browser and nothing changes.
  EXPECT_EQ(visit("evil.test"), "status=failed link=failed install=failed job=failed");
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), std::nullopt);
  EXPECT_EQ(jobs.load(), 0);
  EXPECT_FALSE(state->checkup.nudge.try_consume());

  // The site itself: the JSON posts went through their preflights, and all
  // four calls succeed.
  EXPECT_EQ(visit(kSite), "status=200 link=204 install=202 job=200");
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), kToken);
  EXPECT_EQ(jobs.load(), 1);
  EXPECT_TRUE(state->checkup.nudge.try_consume());
}

}  // namespace
}  // namespace zovazizor::service::api
