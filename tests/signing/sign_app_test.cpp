#include "signing/sign_app.hpp"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/log.hpp"
#include "base/openssl.hpp"
#include "base/zip.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_pki.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/certificate_chooser.hpp"
#include "signing/app_fixtures.hpp"
#include "signing/bundle_limits.hpp"
#include "signing/passthrough_vfs.hpp"
#include "signing/registration.hpp"
#include "signing/signed_bundle_checks.hpp"
#include "signing/signing_test_env.hpp"
#include "signing/special_apps.hpp"

namespace zovazizor::signing {
namespace {

using fakes::FakeDeveloperServices;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace t = zovazizor::signing::testing;
namespace fs = std::filesystem;

using t::ExtraEntry;
using t::make_app;
using t::make_ipa;

class SignApp : public ::testing::Test {
 protected:
  SignApp() : fake(fakes::TestCa::shared(), fakes::test_developer_account()) {
    fake.add_team(plist::Dict{{"teamId", "ABCDE12345"}, {"name", "Ana Example"}});
    fake.set_free("ABCDE12345", 10);
    // Archives unpack into the temporary folder under the archive's name; a private one
    // keeps tests running at the same time in other processes out of each other's way.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
    ::setenv("TMPDIR", tmp.path.c_str(), 1);
  }
  ~SignApp() override {
    EXPECT_THAT(fake.problems(), IsEmpty());
    if (old_tmpdir)
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  Sideloader make() {
    return Sideloader::Builder(fakes::make_developer_session(io, fake, fakes::TestCa::shared()),
                               "ana@example.com")
        .machine_name("Tolvo Zovazedez")
        .storage(std::make_shared<signin::KeyringStorage>("one.tolvo.zovazizor", store))
        .max_certs_policy(developer::MaxCertsPolicy::ask(signin::zovazizor_certificate_serials))
        .build();
  }
  // The file work runs on a pool, as in the install pipeline.
  // An archive of the given name in the work folder with no Payload folder.
  fs::path ipa_without_payload(const std::string& name) {
    t::ScratchDir src;
    t::put(src.path / "Other/readme", "x");
    const fs::path ipa = work.path / name;
    make_ipa(ipa, src.path);
    return ipa;
  }

  Result<SignedApp> run(Sideloader& s, const fs::path& path, SignAppOptions o = {}) {
    if (!o.blocking_pool) o.blocking_pool = &pool;
    return fakes::co_run(io, sign_app(s, path, std::move(o)), std::chrono::seconds(300));
  }
  boost::asio::thread_pool pool{2};
  int count(const std::string& action) {
    int n = 0;
    for (const auto& a : fake.actions()) n += a == action;
    return n;
  }
  // The developer service's root, which the signing certificates chain to.
  fs::path root() {
    const fs::path pem = work.path / "root.pem";
    if (!fs::exists(pem)) t::put(pem, fakes::DevPki::shared().root_pem);
    return pem;
  }
  void expect_signed(const fs::path& file, const std::string& identifier,
                     const std::optional<fs::path>& bundle) {
    t::expect_signed(file, identifier, bundle, root(), work.path);
  }
  // The embedded profile of a bundle, its signature checked by openssl.
  plist::Dict profile(const fs::path& bundle) {
    const fs::path out = work.path / "profile.plist";
    fs::remove(out);
    EXPECT_EQ(t::run("openssl cms -verify -binary -inform DER -in " +
                     t::q(bundle / "embedded.mobileprovision") + " -CAfile " + t::q(root()) +
                     " -purpose any -out " + t::q(out)),
              0)
        << bundle;
    auto v = plist::parse(std::span<const std::uint8_t>(t::read_bytes(out)));
    return v && v->dict() ? *v->dict() : plist::Dict{};
  }
  plist::Dict info(const fs::path& bundle) {
    auto v = plist::parse(std::span<const std::uint8_t>(t::read_bytes(bundle / "Info.plist")));
    return v && v->dict() ? *v->dict() : plist::Dict{};
  }

  boost::asio::io_context io;
  FakeDeveloperServices fake;
  std::shared_ptr<platform::MemorySecretStore> store =
      std::make_shared<platform::MemorySecretStore>();
  t::ScratchDir work;
  t::ScratchDir tmp;
  std::optional<std::string> old_tmpdir;
};

TEST_F(SignApp, ArchiveIsUnpackedRegisteredAndSigned) {
  t::ScratchDir src;
  make_app(src.path / "Payload");
  const fs::path ipa = work.path / "Demo.ipa";
  make_ipa(ipa, src.path);

  auto s = make();
  std::vector<float> points;
  SignAppOptions o;
  o.progress = [&](float f) -> boost::asio::awaitable<void> {
    points.push_back(f);
    co_return;
  };
  auto signed_app = run(s, ipa, o);
  ASSERT_TRUE(signed_app) << signed_app.error().full_text();
  EXPECT_THAT(points, ElementsAre(0.1f, 0.15f, 0.2f, 0.3f, 0.4f, 0.5f));
  EXPECT_FALSE(signed_app->special);
  const fs::path app = signed_app->app_dir;
  EXPECT_EQ(app.filename(), "Demo.app");
  EXPECT_EQ(app.parent_path().parent_path().filename(), "Demo.ipa_extracted");

  EXPECT_EQ(*info(app).get_string("CFBundleIdentifier"), "com.example.demo.ABCDE12345");
  EXPECT_EQ(*info(app / "PlugIns/Share.appex").get_string("CFBundleIdentifier"),
            "com.example.demo.ABCDE12345.share");
  EXPECT_EQ(*info(app / "Frameworks/Kit.framework").get_string("CFBundleIdentifier"),
            "com.example.kit");
  const fs::path share = app / "PlugIns/Share.appex", kit = app / "Frameworks/Kit.framework";
  expect_signed(app / "Demo", "com.example.demo.ABCDE12345", app);
  expect_signed(share / "Share", "com.example.demo.ABCDE12345.share", share);
  expect_signed(kit / "Kit", "com.example.kit", kit);
  expect_signed(app / "libextra.dylib", "libextra.dylib", std::nullopt);
  t::expect_seal_matches(
      app,
      {"libextra.dylib", "assets/readme.txt", "embedded.mobileprovision",
       "PlugIns/Share.appex/Share", "PlugIns/Share.appex/embedded.mobileprovision",
       "Frameworks/Kit.framework/Kit"},
      {"Demo"});
  t::expect_seal_matches(share, {"embedded.mobileprovision"}, {"Share"});

  // Each app ID's own profile, and its entitlements in that bundle's signature.
  for (const auto& [bundle, exe, id] :
       {std::tuple{app, "Demo", "com.example.demo.ABCDE12345"},
        std::tuple{share, "Share", "com.example.demo.ABCDE12345.share"}}) {
    SCOPED_TRACE(id);
    const plist::Dict p = profile(bundle);
    const plist::Dict* profile_entitlements = p.get_dict("Entitlements");
    ASSERT_TRUE(profile_entitlements);
    EXPECT_EQ(*profile_entitlements->get_string("application-identifier"),
              std::string("ABCDE12345.") + id);
    EXPECT_EQ(t::signed_entitlements(bundle / exe), *profile_entitlements);
  }
  EXPECT_FALSE(fs::exists(kit / "embedded.mobileprovision"));
  EXPECT_FALSE(t::signed_entitlements(kit / "Kit").get_string("application-identifier"));
  EXPECT_EQ(fake.app_ids("ABCDE12345").size(), 2u);
  EXPECT_EQ(fake.submissions(), 1);

  // Again: nothing new in the account, the folder made afresh, the
  // certificate reused.
  t::put(app / "stale.txt", "left over");
  auto again = run(s, ipa);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_FALSE(fs::exists(app / "stale.txt"));
  expect_signed(app / "Demo", "com.example.demo.ABCDE12345", app);
  EXPECT_EQ(count("addAppId"), 2);
  EXPECT_EQ(fake.submissions(), 1);
}

// The Info.plist write-back is file work of the pool, as the readings are:
// while it runs, the io thread (the one the Sign step's own timer needs)
// runs other work. Here the write-back waits until a handler posted to the
// io thread has run; inline on that thread it would wait for ever.
TEST_F(SignApp, TheInfoPlistWriteBackLeavesTheIoThreadFree) {
  t::ScratchDir src;
  make_app(src.path / "Payload");
  const fs::path ipa = work.path / "Demo.ipa";
  make_ipa(ipa, src.path);

  class HeldWriteBack : public t::PassthroughVfs {
   public:
    explicit HeldWriteBack(boost::asio::io_context& io) : io_(io) {}
    Result<VfsFilePtr> open_file(const fs::path& path, VfsOpenOptions options) override {
      if (path.filename() == ".Info.plist.tmp") {
        std::unique_lock lock(mutex_);
        if (held_++ == 0) {
          boost::asio::post(io_, [this] {
            std::lock_guard released(mutex_);
            released_ = true;
            cv_.notify_all();
          });
          if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; }))
            timed_out_ = true;
        }
      }
      return PassthroughVfs::open_file(path, options);
    }
    int held() {
      std::lock_guard lock(mutex_);
      return held_;
    }
    bool timed_out() {
      std::lock_guard lock(mutex_);
      return timed_out_;
    }

   private:
    boost::asio::io_context& io_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int held_ = 0;
    bool released_ = false;
    bool timed_out_ = false;
  };
  auto vfs = std::make_shared<HeldWriteBack>(io);
  ScopedVfsProvider provider(vfs);
  auto s = make();
  auto signed_app = run(s, ipa);
  ASSERT_TRUE(signed_app) << signed_app.error().full_text();
  EXPECT_GE(vfs->held(), 1);
  EXPECT_FALSE(vfs->timed_out()) << "the write-back held the io thread";
}

TEST_F(SignApp, DirectoryIsSignedInPlace) {
  const fs::path app = make_app(work.path);
  auto s = make();
  auto signed_app = run(s, app);
  ASSERT_TRUE(signed_app) << signed_app.error().full_text();
  EXPECT_EQ(signed_app->app_dir, app);
  expect_signed(app / "Demo", "com.example.demo.ABCDE12345", app);
}

// An app of many loose assets at the file cap, with a small executable, is
// signed: the seal's part of the account is sized from the names it seals
// (some 340 bytes a file here, past the account's floor), not a constant,
// and the seal's memory is held at the larger of its phases, never their
// sum (the second shape once was refused: "the app's seal takes more memory
// to make than any real app's").
TEST_F(SignApp, AnAppOfManySmallFilesAtTheFileCapIsSigned) {
  struct Shape {
    const char* name;
    int files;
    int per_folder;
    std::string (*path)(int i);
    std::size_t size;  // of each file's content
  };
  const Shape shapes[] = {
      {"120,000 files of 40-character paths", 120'000, 1'000,
       [](int i) { return fmt::format("Assets/p{:03}/asset-{:09}-abcdefgh.png", i / 1'000, i); },
       0},
      // The file cap less the app's own, 16-byte assets of 70-byte paths in
      // 500 folders.
      {"149,980 assets of 70-byte paths in 500 folders", 149'980, 300,
       [](int i) {
         return fmt::format("Assets/folder{:03}/asset-{:09}-{}.png", i / 300, i,
                            std::string(33, 'x'));
       },
       16},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const zovazizor::testing::TempDir made(zovazizor::testing::TempDir::Where::Memory);
    const fs::path app = make_app(made.path());
    const std::string content(shape.size, 'a');
    for (int i = 0; i < shape.files; ++i) {
      const std::string rel = shape.path(i);
      if (i % shape.per_folder == 0) fs::create_directories((app / rel).parent_path());
      std::ofstream out(app / rel, std::ios::binary);
      if (shape.size)
        out << content;
      else
        out << i;
    }
    auto s = make();
    auto signed_app = run(s, app);
    ASSERT_TRUE(signed_app) << signed_app.error().full_text();
    expect_signed(app / "Demo", "com.example.demo.ABCDE12345", app);
    // Each file in both lists of the seal, whose digest the signature holds.
    const auto seal = t::read_bytes(app / "_CodeSignature/CodeResources");
    const std::string text(seal.begin(), seal.end());
    std::size_t named = 0;
    for (auto at = text.find("<key>Assets/"); at != std::string::npos;
         at = text.find("<key>Assets/", at + 1))
      ++named;
    EXPECT_EQ(named, 2u * static_cast<std::size_t>(shape.files));
  }
}

TEST_F(SignApp, ArchiveFailures) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> build;
    std::vector<ExtraEntry> extra;
    std::string text;  // of the whole chain
  };
  const Case cases[] = {
      {"no payload",
       [](const fs::path& r) { t::put(r / "Other/readme", "x"); },
       {},
       "No Payload directory found in the application archive, instead: Other\n"},
      {"two apps",
       [](const fs::path& r) {
         make_app(r / "Payload");
         fs::create_directories(r / "Payload/Second.app");
         t::put(r / "Payload/Second.app/Info.plist", "x");
       },
       {},
       "Multiple .app directories found in Payload"},
      {"parent escape",
       [](const fs::path& r) { make_app(r / "Payload"); },
       {{"Payload/../../evil.txt", "x"}},
       "Failed to extract application archive"},
      {"absolute",
       [](const fs::path& r) { make_app(r / "Payload"); },
       // In this test's own folder: a name shared by every run would tell
       // one run's fault to another.
       {{(work.path / "absolute-evil.txt").string(), "x"}},
       "Failed to extract application archive"},
      {"escaping link",
       [](const fs::path& r) { make_app(r / "Payload"); },
       {{"Payload/Demo.app/out", "../../../../etc", true}},
       "Failed to extract application archive"},
      {"write through a link",
       [](const fs::path& r) { make_app(r / "Payload"); },
       {{"Payload/Demo.app/assets2", "assets", true}, {"Payload/Demo.app/assets2/new.txt", "x"}},
       "Failed to extract application archive"},
  };
  auto s = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::ScratchDir src;
    c.build(src.path);
    const fs::path ipa = work.path / "Case.ipa";
    make_ipa(ipa, src.path, c.extra);
    auto r = run(s, ipa);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().one_line(), ::testing::StartsWith(c.text));
  }
  EXPECT_FALSE(fs::exists(work.path / "absolute-evil.txt"));
  EXPECT_FALSE(fs::exists(work.path / "evil.txt"));
}

// A file name on Linux is bytes: the temporary folder is named by the
// archive's name as text, with U+FFFD for what is not UTF-8.
TEST_F(SignApp, TemporaryFolderNameShowsInvalidBytesAsReplacement) {
  const fs::path ipa = ipa_without_payload("Caf\xff.ipa");
  auto s = make();
  auto r = run(s, ipa);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(),
            "No Payload directory found in the application archive, instead: Other\n");
  const fs::path parent = tmp.path / ("zovazizor-" + std::to_string(::getuid()));
  EXPECT_TRUE(fs::is_directory(parent / "Caf\xEF\xBF\xBD.ipa_extracted"));
  EXPECT_FALSE(fs::exists(parent / "Caf\xff.ipa_extracted"));
}

// Every way the certificate archive cannot be made says so above its cause.
TEST(IdentityArchive, AnIdentityThatCannotBeEncodedFailsUnderItsContext) {
  developer::CertificateIdentity identity;
  identity.private_key.reset(EVP_RSA_gen(1024));
  ASSERT_TRUE(identity.private_key);
  identity.machine_id = "machine";
  auto archive = identity_pkcs12(identity);  // no certificate
  ASSERT_FALSE(archive);
  EXPECT_THAT(archive.error().one_line(), ::testing::StartsWith("Failed to encode cert as p12"));
}

// The archive is unpacked while the team and the certificate are settled;
// Apple still sees only those steps before the unpack's outcome counts, and a
// failure of theirs is the one reported even when the archive is damaged too.
TEST_F(SignApp, ArchiveAndAppleFailuresKeepTheirOrder) {
  const fs::path ipa = ipa_without_payload("Damaged.ipa");
  auto s = make();

  fake.set_fault("listAllDevelopmentCerts",
                 FakeDeveloperServices::Fault{.kind = FakeDeveloperServices::Fault::Kind::Status,
                                              .status = 502});
  auto apple_failed = run(s, ipa);
  ASSERT_FALSE(apple_failed);
  EXPECT_THAT(apple_failed.error().one_line(),
              ::testing::StartsWith("Failed to retrieve certificate identity"));
  EXPECT_EQ(count("addAppId") + count("listAppIds"), 0);

  fake.clear_fault("listAllDevelopmentCerts");
  auto archive_failed = run(s, ipa);
  ASSERT_FALSE(archive_failed);
  EXPECT_THAT(archive_failed.error().one_line(), ::testing::StartsWith("No Payload directory"));
  EXPECT_EQ(count("addAppId") + count("listAppIds"), 0);

  auto missing = run(s, work.path / "Absent.ipa");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().one_line(), ::testing::HasSubstr("Application path does not exist"));
}

TEST_F(SignApp, AppFileBesideTheAppFolderIsIgnored) {
  t::ScratchDir src;
  make_app(src.path / "Payload");
  t::put(src.path / "Payload/Notes.app", "not a folder");
  make_ipa(work.path / "Demo.ipa", src.path);
  auto s = make();
  auto r = run(s, work.path / "Demo.ipa");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->app_dir.filename(), "Demo.app");
}

TEST_F(SignApp, ExtensionOutsideTheMainIdentifierAndTheQuota) {
  auto s = make();
  t::ScratchDir a;
  auto app = make_app(a.path, "com.example.app", "com.example.application");
  auto outside = run(s, app);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().one_line(),
            "Invalid bundle: Extension Share is not part of the main app bundle identifier: "
            "com.example.application");
  EXPECT_EQ(count("addAppId"), 0);

  fake.set_free("ABCDE12345", 1);
  t::ScratchDir b;
  auto quota = run(s, make_app(b.path));
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().one_line(),
            "Not enough available app IDs. 2 are required, but only 1 is available.");
}

// Each extension costs Apple an App ID, a group assignment and a profile;
// with no usable available quantity (as a paid account lists), only the cap
// on extensions bounds them, checked before Apple is asked anything.
TEST_F(SignApp, ExtensionsPastTheCapAskAppleNothing) {
  fake.set_negative_quantity(true);
  auto s = make();
  t::ScratchDir a;
  const fs::path app = make_app(a.path);
  for (int i = 0; i < 100; ++i) {
    const fs::path extension = app / "PlugIns" / ("X" + std::to_string(i) + ".appex");
    t::put_info(extension, {{"CFBundleIdentifier", "com.example.demo.x" + std::to_string(i)},
                            {"CFBundleExecutable", "X"}});
    t::put(extension / "X", "");
  }
  auto r = run(s, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(),
            "Invalid bundle: the app holds more than 100 extensions, more than any real app");
  EXPECT_EQ(count("addAppId") + count("listAppIds"), 0);

  // The registration keeps its own cap, for a tree that came another way
  // than through the count check above.
  Bundle tree;
  tree.app_info = plist::Dict{{"CFBundleIdentifier", "com.example.demo.ABCDE12345"}};
  for (std::size_t i = 0; i <= BundleLimits{}.extensions; ++i) {
    Bundle extension;
    extension.app_info =
        plist::Dict{{"CFBundleIdentifier", "com.example.demo.ABCDE12345.x" + std::to_string(i)}};
    tree.app_extensions.push_back(std::move(extension));
  }
  developer::DeveloperTeam team;
  team.team_id = "ABCDE12345";
  const auto asked = fake.actions().size();
  auto registered =
      fakes::co_run(io, register_app_ids(s.session, team, tree, "com.example.demo.ABCDE12345",
                                         "Demo", std::nullopt, false));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().one_line(),
            "Invalid bundle: the app holds more than 100 extensions, more than any real app");
  EXPECT_EQ(fake.actions().size(), asked);
}

// Apple's list naming an App ID several times is acted on once per
// identifier: one group assignment and one profile each, not one per
// record.
TEST_F(SignApp, AnAppIdListedOverAndOverIsActedOnOnce) {
  auto s = make();
  t::ScratchDir a;
  ASSERT_TRUE(run(s, make_app(a.path)));
  const auto registered = fake.app_ids("ABCDE12345");
  ASSERT_EQ(registered.size(), 2u);
  plist::Array listed;
  for (int i = 0; i < 50; ++i)
    for (const auto& record : registered) listed.emplace_back(record);
  fake.set_fault("listAppIds",
                 FakeDeveloperServices::Fault{.kind = FakeDeveloperServices::Fault::Kind::Scripted,
                                              .answer = FakeDeveloperServices::success(plist::Dict{
                                                  {"appIds", plist::Value(std::move(listed))}})});
  const int assigned = count("assignApplicationGroupToAppId");
  const int downloaded = count("downloadTeamProvisioningProfile");
  t::ScratchDir b;
  auto again = run(s, make_app(b.path));
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(count("assignApplicationGroupToAppId") - assigned, 2);
  EXPECT_EQ(count("downloadTeamProvisioningProfile") - downloaded, 2);
}

// A bundle whose identifier no real bundle has is refused before Apple is
// asked for an App ID or anything is signed: the signer would copy it into
// every slice's code directory.
TEST_F(SignApp, AnIdentifierNoBundleHasIsRefusedBeforeApple) {
  auto s = make();
  t::ScratchDir a;
  const fs::path app =
      t::make_shaped_app(a.path, "Demo", "com.example.demo", {{"Share", "com.example.demo.share"}},
                         {{"Kit", "com.example." + std::string(1u << 20, 'k')}});
  const t::Bytes executable = t::read_bytes(app / "Frameworks/Kit.framework/Kit");
  auto r = run(s, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(),
            "Invalid bundle: the bundle Kit.framework names an identifier no real bundle has "
            "(1048588 bytes)");
  EXPECT_EQ(count("addAppId") + count("listAppIds"), 0);
  EXPECT_EQ(t::read_bytes(app / "Frameworks/Kit.framework/Kit"), executable);
  EXPECT_FALSE(fs::exists(app / "_CodeSignature"));
}

// Renamed for the team, an identifier grows by ".TEAMID": one within the
// limit as the build names it may pass it then, and is refused before Apple
// is asked to register it; one that reaches the limit exactly signs.
TEST_F(SignApp, AnIdentifierRenamedPastTheLimitIsRefusedBeforeApple) {
  struct Case {
    std::string main;
    std::string extension;
    const char* refusal;  // none: signed
  };
  const std::string main_250(250, 'a');
  const Case cases[] = {
      {"a", "a." + std::string(253, 'x'),
       "Invalid bundle: the bundle Share.appex names an identifier no real bundle has (266 "
       "bytes)"},
      {main_250, main_250 + ".s",
       "Invalid bundle: the bundle Demo.app names an identifier no real bundle has (261 bytes)"},
      {"a", "a." + std::string(242, 'x'), nullptr},
  };
  auto s = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension.size());
    t::ScratchDir a;
    const fs::path app = t::make_shaped_app(a.path, "Demo", c.main, {{"Share", c.extension}}, {});
    const auto asked = count("addAppId");
    auto r = run(s, app);
    if (!c.refusal) {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(info(app / "PlugIns/Share.appex").get_string("CFBundleIdentifier")->size(), 255u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), c.refusal);
    EXPECT_EQ(count("addAppId"), asked);
    EXPECT_FALSE(fs::exists(app / "_CodeSignature"));
  }
}

// The PEM block labelled `label` in openssl's text output.
std::string pem_block(const std::string& text, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
  const auto b = text.find(begin), e = text.find(end);
  return b == std::string::npos || e == std::string::npos
             ? std::string()
             : text.substr(b, e + end.size() - b) + "\n";
}

// The archive opens with the machine id in openssl 3 without the legacy
// provider, uses the classic algorithms the phone imports, holds the
// service's certificate, and both bags carry the first 8 bytes of SHA-1 of
// the key's PKCS#8 DER as localKeyID.
void expect_pkcs12(const fs::path& p12, const std::string& machine_id, const t::Bytes& cert_der,
                   const fs::path& work) {
  SCOPED_TRACE(p12.string());
  const std::string pass = " -passin pass:" + machine_id;
  const std::string info = t::run_capture("openssl pkcs12 -info -noout -in " + t::q(p12) + pass +
                                          " 2>&1; echo status=$?");
  EXPECT_THAT(info, HasSubstr("status=0\n"));
  EXPECT_THAT(info, HasSubstr("MAC: sha1, Iteration 10000"));
  EXPECT_THAT(info,
              HasSubstr("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 10000"));
  EXPECT_THAT(info,
              HasSubstr("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 10000"));

  const std::string dump = t::run_capture("openssl pkcs12 -nodes -in " + t::q(p12) + pass);
  t::put(work / "key.pem", pem_block(dump, "PRIVATE KEY"));
  t::put(work / "cert.pem", pem_block(dump, "CERTIFICATE"));
  ASSERT_EQ(t::run("openssl pkcs8 -topk8 -nocrypt -in " + t::q(work / "key.pem") +
                   " -outform DER -out " + t::q(work / "key.der")),
            0);
  ASSERT_EQ(t::run("openssl x509 -in " + t::q(work / "cert.pem") + " -outform DER -out " +
                   t::q(work / "cert.der")),
            0);
  EXPECT_EQ(t::read_bytes(work / "cert.der"), cert_der);
  const t::Bytes key_der = t::read_bytes(work / "key.der");
  const t::Bytes digest = t::sha("SHA1", key_der.data(), key_der.size());
  std::string want = "localKeyID:";
  for (int i = 0; i < 8; ++i) want += fmt::format(" {:02X}", digest[i]);
  std::size_t bags = 0;
  for (std::size_t at = dump.find("localKeyID:"); at != std::string::npos;
       at = dump.find("localKeyID:", at + 1)) {
    std::string line = dump.substr(at, dump.find('\n', at) - at);
    line.erase(line.find_last_not_of(' ') + 1);  // openssl ends the line with a blank
    EXPECT_EQ(line, want);
    ++bags;
  }
  EXPECT_EQ(bags, 2u);
}

// One small app per sideloading app the signer recognises, each shaped by
// what that app is recognised by, and what each must carry once signed.
TEST_F(SignApp, SideloadingAppsGetTheirPayloadsBeforeTheyAreSigned) {
  const std::string lc(livecontainer_bundle_id()), alt(altstore_bundle_id());
  ASSERT_FALSE(lc.empty());
  ASSERT_FALSE(alt.empty());
  const std::string sidestore_group = "group.com.SideStore.SideStore.ABCDE12345";
  struct Case {
    const char* name;
    std::string id;
    t::NestedBundles extensions, frameworks;
    SpecialApp special;
    std::string group;     // ALTAppGroups of the main app and extensions; "": none
    std::string id_key;    // the certificate ID key; "": no certificate payload
    std::string p12;       // the archive's file name
    std::string target;    // the bundle the certificate goes into, under the app
    bool keychain;         // the 128 LiveContainer keychain groups
    bool pairing = false;  // a pairing file and UDID given
  };
  const Case cases[] = {
      {"SideStore",
       "com.SideStore.SideStore",
       {{"Widget", "com.SideStore.SideStore.Widget"}},
       {},
       SpecialApp::SideStore,
       sidestore_group,
       "ALTCertificateID",
       "ALTCertificate.p12",
       "",
       false},
      {"SideStore inside LiveContainer",
       lc,
       {{"LiveProcess", lc + ".LiveProcess"}},
       {{"SideStore", "com.SideStore.SideStore"}},
       SpecialApp::SideStoreLiveContainer,
       sidestore_group,
       "ALTCertificateID",
       "ALTCertificate.p12",
       "Frameworks/SideStore.framework",
       true},
      {"SideStore framework in any app",
       "com.example.host",
       {{"Widget", "com.example.host.Widget"}},
       {{"SideStore", "com.SideStore.SideStore"}},
       SpecialApp::SideStoreLiveContainer,
       sidestore_group,
       "ALTCertificateID",
       "ALTCertificate.p12",
       "Frameworks/SideStore.framework",
       true},
      {"LiveContainer",
       lc,
       {{"LiveProcess", lc + ".LiveProcess"}, {"Widget", lc + ".Widget"}},
       {},
       SpecialApp::LiveContainer,
       "",
       "",
       "",
       "",
       true},
      {"AltStore",
       alt,
       {{"Widget", alt + ".Widget"}},
       {},
       SpecialApp::AltStore,
       "group." + alt + ".ABCDE12345",
       "ALTCertificateID",
       "ALTCertificate.p12",
       "",
       false,
       true},
      {"StikStore",
       "app.stik.store",
       {{"Widget", "app.stik.store.Widget"}},
       {},
       SpecialApp::StikStore,
       "",
       "MachineID",
       "Certificate.p12",
       "",
       false},
  };
  fake.set_free("ABCDE12345", 100);
  auto s = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::ScratchDir a;
    const fs::path app = t::make_shaped_app(a.path, "Host", c.id, c.extensions, c.frameworks);
    SignAppOptions o;
    if (c.pairing) {
      o.pairing_file = std::vector<std::uint8_t>{'p', 'a', 'i', 'r'};
      o.device_udid = "00008110-000A1C2E3F40801E";
    }
    auto r = run(s, app, o);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->special, c.special);
    const std::string new_id = c.id + ".ABCDE12345";
    const fs::path target = c.target.empty() ? app : app / c.target;
    // Info.plist values and payload files were in place before the seal.
    expect_signed(app / "Host", new_id, app);

    std::vector<std::pair<fs::path, bool>> bundles{{app, true}};  // (bundle, gets groups)
    for (const auto& [n, id] : c.extensions)
      bundles.emplace_back(app / "PlugIns" / (n + ".appex"), true);
    for (const auto& [n, id] : c.frameworks)
      bundles.emplace_back(app / "Frameworks" / (n + ".framework"), false);
    for (const auto& [bundle, gets_groups] : bundles) {
      SCOPED_TRACE(bundle.filename().string());
      const plist::Dict i = info(bundle);
      const plist::Array* groups = i.get_array("ALTAppGroups");
      if (c.group.empty() || !gets_groups) {
        EXPECT_FALSE(groups);
      } else {
        ASSERT_TRUE(groups);
        ASSERT_EQ(groups->size(), 1u);
        EXPECT_EQ(*(*groups)[0].string(), c.group);
      }
      const bool is_target = !c.id_key.empty() && bundle == target;
      for (const char* key : {"ALTCertificateID", "MachineID"})
        EXPECT_EQ(i.get_string(key) != nullptr, is_target && key == c.id_key) << key;
      for (const char* file : {"ALTCertificate.p12", "Certificate.p12"})
        EXPECT_EQ(fs::exists(bundle / file), is_target && file == c.p12) << file;
    }
    EXPECT_EQ(fs::exists(app / "ALTPairingFile.dat"), c.pairing);
    EXPECT_EQ(info(app).get_string("ALTDeviceId") != nullptr, c.pairing);
    if (c.pairing) t::expect_seal_matches(app, {"ALTPairingFile.dat"}, {});

    if (!c.id_key.empty()) {
      const auto certs = fake.certificates("ABCDE12345");
      ASSERT_EQ(certs.size(), 1u);
      const t::Bytes cert_der = *certs[0].get_data("certContent");
      t::write_bytes(work.path / "issued.der", cert_der);
      std::string serial = t::run_capture("openssl x509 -inform DER -noout -serial -in " +
                                          t::q(work.path / "issued.der"));
      ASSERT_TRUE(serial.starts_with("serial=")) << serial;
      serial = serial.substr(7, serial.find_last_not_of("\n") - 6);
      serial.erase(0, serial.find_first_not_of('0'));
      EXPECT_EQ(*info(target).get_string(c.id_key), serial);
      expect_pkcs12(target / c.p12, *certs[0].get_string("machineId"), cert_der, work.path);
      t::expect_seal_matches(target, {c.p12}, {});
      if (!c.target.empty()) expect_signed(target / "SideStore", "com.SideStore.SideStore", target);
    }

    // The main app and the LiveProcess extension carry the 128 keychain
    // groups in their signatures; every other bundle keeps its profile's.
    const std::string first = "ABCDE12345." + lc + ".shared";
    for (const auto& [bundle, exe] : std::vector<std::pair<fs::path, std::string>>{
             {app, "Host"},
             {app / "PlugIns/LiveProcess.appex", "LiveProcess"},
             {app / "PlugIns/Widget.appex", "Widget"}}) {
      if (!fs::exists(bundle / exe)) continue;
      SCOPED_TRACE(exe);
      const plist::Dict ents = t::signed_entitlements(bundle / exe);
      const plist::Array* groups = ents.get_array("keychain-access-groups");
      ASSERT_TRUE(groups);
      if (c.keychain && exe != "Widget") {
        ASSERT_EQ(groups->size(), 128u);
        EXPECT_EQ(*groups->front().string(), first);
        EXPECT_EQ(*groups->back().string(), first + ".127");
      } else {
        EXPECT_EQ(*groups, (plist::Array{plist::Value("ABCDE12345.*")}));
      }
    }
  }
}

TEST_F(SignApp, AltStorePairingFileDecryptsAndDiffersPerRun) {
  const std::string altstore(altstore_bundle_id());
  ASSERT_FALSE(altstore.empty());
  auto s = make();
  std::vector<std::vector<std::uint8_t>> sealed;
  const std::vector<std::uint8_t> pairing{'p', 'a', 'i', 'r', 'i', 'n', 'g'};
  for (int i = 0; i < 2; ++i) {
    t::ScratchDir a;
    const fs::path app = make_app(a.path, altstore, altstore + ".Widget");
    SignAppOptions o;
    o.pairing_file = pairing;
    o.device_udid = "00008110-000A1C2E3F40801E";
    auto r = run(s, app, o);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*info(app).get_string("ALTDeviceId"), "00008110-000A1C2E3F40801E");
    sealed.push_back(t::read_bytes(app / "ALTPairingFile.dat"));
  }
  ASSERT_EQ(sealed[0].size(), 12 + pairing.size() + 16);
  EXPECT_NE(sealed[0], sealed[1]);
  const std::string machine_id = *fake.certificates("ABCDE12345").at(0).get_string("machineId");
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size(), key);
  for (const auto& s2 : sealed) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> plain(pairing.size());
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, s2.data());
    EVP_DecryptUpdate(ctx, plain.data(), &len, s2.data() + 12, static_cast<int>(pairing.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                        const_cast<std::uint8_t*>(s2.data() + 12 + pairing.size()));
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + len, &len), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(plain, pairing);
  }
}

// A certificate named `subject`, issued by `issuer`, with this serial.
// The chain is built from names and encodings; no signature is checked, so
// one quick Ed25519 key signs them all.
std::vector<std::uint8_t> named_certificate(EVP_PKEY* key, const std::string& subject,
                                            const std::string& issuer, long serial) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
    return n;
  };
  X509_NAME* s = name(subject);
  X509_NAME* i = name(issuer);
  X509_set_subject_name(cert.get(), s);
  X509_set_issuer_name(cert.get(), i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  EXPECT_GT(X509_sign(cert.get(), key, nullptr), 0);  // Ed25519 takes no digest
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  std::vector<std::uint8_t> der(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return der;
}

std::chrono::nanoseconds thread_processor_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The chain runs from the signer up through the profile's certificates to
// a self-issued one, whatever else the profile lists and however often.
// A profile of thousands of certificates is built with work in proportion:
// every certificate encoded once, never each against all before it.
TEST(CertificateChain, AProfileOfManyCertificatesIsPooledInProportion) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(key);
  const auto root = named_certificate(key.get(), "Test Root", "Test Root", 1);
  const auto middle = named_certificate(key.get(), "Test Middle", "Test Root", 2);
  const auto signer = named_certificate(key.get(), "Test Signer", "Test Middle", 3);

  std::vector<std::vector<std::uint8_t>> small{middle, root, middle, signer, root};
  auto chain = build_certificate_chain(signer, small);
  ASSERT_TRUE(chain) << chain.error().full_text();
  EXPECT_THAT(*chain, ElementsAre(middle, root));
  auto missing = build_certificate_chain(signer, {root});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().one_line(), HasSubstr("missing issuer certificate"));
  // Two certificates that issue each other never reach a self-issued one.
  const auto a = named_certificate(key.get(), "Test A", "Test B", 4);
  const auto b = named_certificate(key.get(), "Test B", "Test A", 5);
  auto cycle = build_certificate_chain(a, {a, b});
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().one_line(), "certificate chain contains a cycle");

  // Many certificates, some listed again, then the two the chain needs.
  // What the build must do anyway, read every listed certificate once, is
  // measured first on this thread: the chain's whole work stays within a
  // small multiple of it. Each against all before it is some two million
  // encodings here: in the sanitizer build about four times that reading,
  // where once each comes to about one and a third.
  constexpr int kListed = 2000;
  std::vector<std::vector<std::uint8_t>> many;
  for (int i = 0; i < kListed; ++i) {
    many.push_back(
        named_certificate(key.get(), "Test Other " + std::to_string(i), "Test Root", 100 + i));
    if (i % 500 == 0) many.push_back(many.front());
  }
  many.push_back(middle);
  many.push_back(root);
  const auto read_from = thread_processor_time();
  for (const auto& der : many) {
    const unsigned char* p = der.data();
    X509Ptr read(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(read);
  }
  const auto reading = thread_processor_time() - read_from;
  const auto start = thread_processor_time();
  auto long_chain = build_certificate_chain(signer, many);
  const auto spent = thread_processor_time() - start;
  ASSERT_TRUE(long_chain) << long_chain.error().full_text();
  EXPECT_THAT(*long_chain, ElementsAre(middle, root));
  using std::chrono::milliseconds;
  EXPECT_LT(spent, 2 * reading + milliseconds(200))
      << "the chain " << std::chrono::duration_cast<milliseconds>(spent).count()
      << " ms, reading each once " << std::chrono::duration_cast<milliseconds>(reading).count()
      << " ms";
}

TEST(KeychainGroups, LiveContainerGets128AndOnlyTheExactLiveProcess) {
  auto groups = keychain_groups("ABCDE12345");
  ASSERT_EQ(groups.size(), 128u);
  const std::string base = "ABCDE12345." + std::string(livecontainer_bundle_id()) + ".shared";
  EXPECT_EQ(groups.front(), base);
  EXPECT_EQ(groups.back(), base + ".127");
  plist::Dict main, exact, lower;
  std::vector<std::pair<std::string, plist::Dict*>> others{
      {"com.example.app.ABCDE12345.liveprocess", &lower},
      {"com.example.app.ABCDE12345.LiveProcess", &exact}};
  add_keychain_groups("ABCDE12345", main, others);
  EXPECT_EQ(main.get_array("keychain-access-groups")->size(), 128u);
  EXPECT_TRUE(exact.get_array("keychain-access-groups"));
  EXPECT_FALSE(lower.get_array("keychain-access-groups"));
}

}  // namespace
}  // namespace zovazizor::signing
