// Which build each phone's record keeps, through the whole install pipeline
// with the real copy and check stages against simulated phones: a build
// becomes a phone's kept build only once that phone has taken it, and one
// phone's update never changes what another phone's refresh signs.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "device/pairing_file.hpp"
#include "device/provider.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_install_proxy.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "install/check_stage.hpp"
#include "install/copy_stage.hpp"
#include "install/pipeline.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/installs.hpp"
#include "state/jobs.hpp"

namespace zovazizor::install::kept_builds_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::JobState;

// The identifier before signing. Records are looked up by this one, while the phone lists the app
// under the signed one, with ".TEAM" after it; mixing the two finds nothing.
constexpr const char* kBundle = "com.example.demo";

// The builds the web service hands out: each download holds "build N", and
// build N asks for at least this iOS.
const std::map<std::string, std::string> kMinimumIos = {
    {"1", "16.0"}, {"2", "17.0"}, {"3", "16.0"}};

// One simulated phone on the shared multiplexer, with its file service and
// its installation service over a folder of its own.
struct SimPhone {
  // The comma expression registers the phone with the multiplexer before FakePhone is constructed
  // on it. The initialisers copy `udid` and `ios`, so that the body can still use both and move
  // them out at its end.
  SimPhone(fakes::FakeMux& mux, const fs::path& root, std::string udid, std::uint32_t id,
           std::string ios)
      : device_id(id),
        phone((mux.add_phone({.udid = udid, .device_id = id}), mux), udid,
              fakes::FakePhone::Options{.product_version = ios}),
        afc(root),
        installer(root) {
    auto pairing = phone.make_trusted_pairing("5E2B1C4D-0000-4000-8000-123456789ABC", "BUID");
    // Stored under the phone's own udid, so each simulated phone has its own pairing record in the
    // shared multiplexer.
    mux.set_pair_record(udid, device::pairing_file_to_bytes(pairing).value());
    phone.serve_service("com.apple.afc", afc.handler(), false);
    phone.serve_service("com.apple.mobile.installation_proxy", installer.handler(), true);
    // The version the installation service weighs a bundle's MinimumOSVersion against: a phone at
    // 16.4 refuses build 2, which asks for 17.0.
    installer.set_system_version(ios);
    device.udid = std::move(udid);
    device.name = "Phone " + std::to_string(id);
    device.iosVersion = std::move(ios);
    device.connection = "usb";
    device.trusted = true;
    device.developerModeEnabled = true;
  }

  std::uint32_t device_id;
  fakes::FakePhone phone;
  // The phone serves handlers made from this and the installer, both of which are destroyed before
  // `phone`. No handler may be running by then, which is why the fixture stops the multiplexer
  // first.
  fakes::FakeAfc afc;
  fakes::FakeInstallProxy installer;
  devices::ConnectedDevice device;
};

// One data folder and state shared by several phones. A test adds phones, runs installs and
// refreshes to their end one at a time, then compares three views: the record with its file, what
// the phone lists, and which builds were signed. Copy and check are the real stages; the services
// around them are scripted.
class KeptBuildsTest : public ::testing::Test {
 protected:
  KeptBuildsTest() {
    // The folder is made before load_state is pointed at it.
    fs::create_directories(data);
    state = state::load_state(data, io.get_executor(), secrets, clock);
    script();
  }
  ~KeptBuildsTest() override {
    // The multiplexer's thread runs the phones' handlers: it goes first.
    mux_owner.reset();
  }

  SimPhone& add_phone(std::string udid, std::string ios) {
    // Ids count up from 1 and stay unique because no phone is ever taken out of `phones`.
    const auto id = static_cast<std::uint32_t>(phones.size() + 1);
    const fs::path root = dir.path() / ("phone-" + std::to_string(id));
    fs::create_directories(root);
    // Held by pointer so that the reference returned stays good when a later add_phone makes the
    // vector grow.
    phones.push_back(std::make_unique<SimPhone>(mux, root, std::move(udid), id, std::move(ios)));
    return *phones.back();
  }
  SimPhone* phone_of(const std::string& udid) {
    for (auto& p : phones)
      if (p->device.udid == udid) return p.get();
    return nullptr;
  }

  // Fills `services` with lambdas, several of which capture this fixture, so the copies that run()
  // hands to the pipeline must not be called after it is gone.
  void script() {
    auto& s = services;
    s.find_target_iphone =
        [this](const InstallServices&, StatePtr, std::optional<std::string> udid,
               Clock::Duration) -> asio::awaitable<SentenceResult<devices::ConnectedDevice>> {
      // A request without a udid fails like an unknown one: no phone is picked by default, so an
      // install cannot land on the wrong one unnoticed.
      SimPhone* p = udid ? phone_of(*udid) : nullptr;
      if (!p) co_return std::unexpected(std::string("no such phone"));
      co_return p->device;
    };
    s.pair_for_install = [](StatePtr, std::string,
                            devices::ConnectedDevice) -> asio::awaitable<SentenceResult<void>> {
      co_return SentenceResult<void>{};
    };
    s.download_ipa = [](const InstallServices&, StatePtr, std::string, boost::urls::url url,
                        fs::path dest) -> asio::awaitable<DownloadOutcome> {
      // ".../build-N.ipa"
      const std::string name(url.segments().back());
      // "build-" is 6 characters and ".ipa" 4, so for "build-2.ipa", 11 long, this is substr(6,
      // 1), "2", and the file holds "build 2". That text is what later tells one build from
      // another on disk.
      testing::spit(dest, "build " + name.substr(6, name.size() - 10));
      co_return DownloadOutcome::downloaded();
    };
    // Unknown here, so that the phone itself is the one that refuses.
    s.read_ipa_info = [](const fs::path&, std::stop_token) -> std::optional<std::string> {
      return std::nullopt;
    };
    s.open_phone_by_udid =
        [this](StatePtr,
               devices::ConnectedDevice d) -> asio::awaitable<SentenceResult<PhoneConnection>> {
      SimPhone* p = phone_of(d.udid);
      if (!p) co_return std::unexpected(std::string("no such phone"));
      // A real provider aimed at the fake multiplexer, so the copy and check stages talk to this
      // phone's own file and installation services.
      co_return std::make_shared<device::UsbmuxdProvider>(mux.address(), p->device_id, d.udid,
                                                          p->device_id, "tolvo-companion");
    };
    s.start_wifi_heartbeat = [](PhoneConnection) -> asio::awaitable<void> { co_return; };
    s.read_free_storage =
        [](PhoneConnection,
           Clock::Duration) -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
      co_return std::optional<std::uint64_t>(64'000);
    };
    s.list_phone_profiles =
        [](PhoneConnection,
           Clock::Duration) -> asio::awaitable<Result<std::vector<devices::PhoneProfile>>> {
      co_return std::vector<devices::PhoneProfile>{};
    };
    s.enable_wifi_debugging =
        [](PhoneConnection, Clock::Duration) -> asio::awaitable<Result<bool>> { co_return true; };
    // Signs whatever build the install holds: the app it makes carries that
    // build's number and minimum iOS, as the real bundle would.
    s.run_signing_stage = [this](InstallWork& w) -> asio::awaitable<SentenceResult<void>> {
      // "build 2" without its first 6 characters is "2". The number comes from the file's content
      // and not from its name or the request, so a refresh handed the wrong file shows up as the
      // wrong build.
      const std::string build = testing::slurp(w.ipa_path).substr(6);
      // Noted in signing order as "udid:build", and before any phone has answered: a build that
      // the phone then refuses is listed too.
      signed_builds.push_back(w.device.udid + ":" + build);
      const fs::path app = w.work_dir / "Payload" / "Demo.app";
      // Makes the whole chain down to _CodeSignature, the app's folder included, which the files
      // below are written into.
      fs::create_directories(app / "_CodeSignature");
      // The phone reads its answer from this plist: MinimumOSVersion decides a refusal and
      // CFBundleVersion is what on_phone() reports. at() throws for a build that kMinimumIos does
      // not list.
      testing::spit(
          app / "Info.plist",
          plist::to_xml(plist::Value(plist::Dict{
                            {"CFBundleIdentifier", plist::Value(kBundle + std::string(".TEAM"))},
                            {"CFBundleVersion", plist::Value(build)},
                            {"MinimumOSVersion", plist::Value(kMinimumIos.at(build))}}))
              .value());
      testing::spit(app / "_CodeSignature" / "CodeResources", "<plist/>");
      testing::spit(app / "embedded.mobileprovision", "a profile");
      testing::spit(app / "Demo", "executable of build " + build);
      // `app` carries the identifier before signing and `signed_bundle_id` the one on the phone;
      // the bundle just written has the latter.
      w.app =
          UnpackedApp{.app_dir = app, .bundle_id = kBundle, .app_name = "Demo", .version = build};
      w.signed_bundle_id = kBundle + std::string(".TEAM");
      w.signed_app_dir = app;
      co_return SentenceResult<void>{};
    };
    s.run_copy_stage = run_copy_stage;
    s.run_check_stage = run_check_stage;
  }

  // Runs one job to its end; the clock never moves (nothing on these paths
  // waits on it).
  state::Job run(InstallRequest request) {
    // Each run hooks up a fresh copy of `services`, so a change made to the fixture's own between
    // runs takes effect with the next job.
    install_pipeline_hook(*state, std::make_shared<InstallServices>(services), pool);
    const std::string id = state::start_job(state, std::move(request));
    // Real time, since the fixture's clock stands still and could not end this loop if a job hung.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      // run_for() leaves the context stopped once it is out of work, and a stopped one returns at
      // once. A job may be waiting on the pool with nothing queued here, so each turn restarts the
      // context to take up what is posted back later.
      io.restart();
      io.run_for(5ms);
      auto job = state::job_by_id(*state, id);
      // `finishedAt` is set for failed jobs as well as for done ones, so a refusal ends the loop
      // too; the caller checks the state.
      if (job && job->finishedAt) return *job;
    }
    // Does not stop the test: the job is returned as far as it got, and the caller's own checks
    // then speak as well.
    ADD_FAILURE() << "the job did not end";
    return state::job_by_id(*state, id).value_or(state::Job{});
  }
  state::Job install(const SimPhone& p, const std::string& build) {
    // The number in the address is all that picks the build: the scripted download takes it from
    // the last segment.
    const std::string url = "https://tolvo.one/b/build-" + build + ".ipa";
    return run(InstallRequest{.ipa_url = url,
                              .app_name = "Demo",
                              .source = DownloadSource{boost::urls::url(url)},
                              .bundle_id = kBundle,
                              .udid = p.device.udid});
  }
  // What the updater starts for a refresh: the record's kept build.
  state::Job refresh(const SimPhone& p) {
    // Looked up by bundle and phone together, as two phones may keep different builds of the same
    // app.
    const auto record = state::find_install(*state, kBundle, p.device.udid);
    if (!record) {
      ADD_FAILURE() << "no record for " << p.device.udid;
      return {};
    }
    return run(InstallRequest{.ipa_url = record->ipaUrl,
                              .app_name = record->appName,
                              .source = LocalSource{record->ipaPath},
                              .bundle_id = kBundle,
                              .udid = p.device.udid});
  }

  // The build the phone's record names, as read from its file.
  std::string kept_build(const SimPhone& p) {
    // Three outcomes as one text: "no record", "gone" when the record names a file that is not
    // there, or the file's content. Comparing with "build 1" thus checks the record and the disk
    // at once.
    const auto record = state::find_install(*state, kBundle, p.device.udid);
    if (!record) return "no record";
    std::error_code ec;
    if (!fs::is_regular_file(record->ipaPath, ec)) return "gone";
    return testing::slurp(record->ipaPath);
  }
  // The version the phone itself lists for the app.
  std::string on_phone(const SimPhone& p) {
    // Kept in a local because the pointers taken below point into it. A missing app, or one
    // without a version, gives "none".
    const plist::Dict apps = p.installer.apps();
    const plist::Value* app = apps.find(kBundle + std::string(".TEAM"));
    const plist::Dict* d = app ? app->dict() : nullptr;
    const std::string* v = d ? d->get_string("CFBundleVersion") : nullptr;
    return v ? *v : "none";
  }
  std::size_t kept_files() {
    std::size_t n = 0;
    std::error_code ec;
    // Counts every entry of the folder, whatever its name, so a leftover download shows as one too
    // many. A folder that does not exist gives an error code and no entries, hence 0.
    for (const auto& e : fs::directory_iterator(data / "ipas", ec)) {
      (void)e;
      ++n;
    }
    return n;
  }
  void expect_no_violations() {
    for (auto& p : phones) {
      // The text after << is evaluated on a failure alone, so front() is not reached when the list
      // is empty.
      EXPECT_TRUE(p->afc.violations().empty()) << p->afc.violations().front();
      EXPECT_TRUE(p->installer.violations().empty()) << p->installer.violations().front();
      EXPECT_TRUE(p->phone.violations().empty()) << p->phone.violations().front();
    }
  }

  // Declared first and so destroyed last: the folders stay until all that works in them is gone.
  testing::TempDir dir;
  fs::path data = dir.path() / "data";
  // Owned by pointer so that the destructor can end it early. By declaration order alone, the
  // phones would go first while its thread might still run their handlers.
  std::unique_ptr<fakes::FakeMux> mux_owner = std::make_unique<fakes::FakeMux>();
  fakes::FakeMux& mux = *mux_owner;
  std::vector<std::unique_ptr<SimPhone>> phones;
  // `io`, `secrets` and `clock` are declared before `state`, which is loaded with them, so they
  // outlive it.
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  ManualClock clock;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  StatePtr state;
  InstallServices services;
  std::vector<std::string> signed_builds;
};

// iOS 16.4 lies between the builds' minimums: it takes 1 and 3 (16.0) and refuses 2 (17.0). The
// refusal comes from the phone after signing and copying, so the new build has gone a long way
// before it must be given up.
TEST_F(KeptBuildsTest, APhoneThatRefusesANewBuildKeepsItsBuildOnDiskAndInItsRecord) {
  SimPhone& a = add_phone("00008110-000A1C2E3F40801E", "16.4");
  ASSERT_EQ(install(a, "1").state, JobState::done);
  EXPECT_EQ(kept_build(a), "build 1");

  // Build 2 needs iOS 17: the phone refuses it and still runs build 1.
  const auto refused = install(a, "2");
  EXPECT_EQ(refused.state, JobState::failed);
  EXPECT_EQ(on_phone(a), "1");
  EXPECT_EQ(kept_build(a), "build 1");
  // One file, after two downloads: build 1 is kept and build 2 has been removed.
  EXPECT_EQ(kept_files(), 1u) << "the refused download stayed";

  // Clears the entries of both installs, the refused one among them, so that the list shows the
  // refresh alone.
  signed_builds.clear();
  ASSERT_EQ(refresh(a).state, JobState::done);
  EXPECT_EQ(signed_builds, std::vector<std::string>{a.device.udid + ":1"});

  // A build the phone takes replaces the kept one, which then goes.
  ASSERT_EQ(install(a, "3").state, JobState::done);
  EXPECT_EQ(on_phone(a), "3");
  EXPECT_EQ(kept_build(a), "build 3");
  // Still one file: build 3 took the place of build 1 and was not added beside it.
  EXPECT_EQ(kept_files(), 1u);
  expect_no_violations();
}

// Both phones start from the same build at the same address. Then A at 17.2 takes build 2 while B
// at 16.4 refuses it, so their records must part.
TEST_F(KeptBuildsTest, OnePhonesUpdateNeverChangesWhatAnotherPhonesRefreshSigns) {
  SimPhone& a = add_phone("00008110-000A1C2E3F40801E", "17.2");
  SimPhone& b = add_phone("00008030-001B2C3D4E5F6071", "16.4");
  ASSERT_EQ(install(a, "1").state, JobState::done);
  ASSERT_EQ(install(b, "1").state, JobState::done);

  ASSERT_EQ(install(a, "2").state, JobState::done);
  EXPECT_EQ(install(b, "2").state, JobState::failed);
  EXPECT_EQ(on_phone(a), "2");
  EXPECT_EQ(on_phone(b), "1");
  EXPECT_EQ(kept_build(a), "build 2");
  EXPECT_EQ(kept_build(b), "build 1");
  // Build 2 for A and build 1 for B: neither B's refused download nor a spare copy of build 1 is
  // left.
  EXPECT_EQ(kept_files(), 2u);

  signed_builds.clear();
  // B is refreshed after A's update and its own refused one, the point where a file shared or
  // overwritten would make it sign build 2. The expected list is in this order, B then A.
  ASSERT_EQ(refresh(b).state, JobState::done);
  ASSERT_EQ(refresh(a).state, JobState::done);
  EXPECT_EQ(signed_builds, (std::vector<std::string>{b.device.udid + ":1", a.device.udid + ":2"}));

  // B's older build goes once B takes another and no record names it; A's
  // stays.
  ASSERT_EQ(install(b, "3").state, JobState::done);
  EXPECT_EQ(kept_build(a), "build 2");
  EXPECT_EQ(kept_build(b), "build 3");
  // Builds 2 and 3. Build 1 is in no record any more and its file is gone, while A's file was not
  // swept away with it.
  EXPECT_EQ(kept_files(), 2u);
  expect_no_violations();
}

}  // namespace
}  // namespace zovazizor::install::kept_builds_tests
