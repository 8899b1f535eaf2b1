#include "signing/sign_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <deque>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zip.h>

#include "base/log.hpp"
#include "base/zip.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_pki.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/certificate_chooser.hpp"
#include "signing/signing_test_env.hpp"

namespace zovazizor::signing {
namespace {

using fakes::FakeDeveloperServices;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace t = zovazizor::signing::testing;
namespace fs = std::filesystem;

void put_info(const fs::path& dir, plist::Dict info) {
  fs::create_directories(dir);
  t::put(dir / "Info.plist", plist::to_xml(plist::Value(std::move(info))).value());
}

void put_macho(const fs::path& p, const char* fixture) {
  fs::create_directories(p.parent_path());
  fs::copy_file(t::fixture_path(fixture), p, fs::copy_options::overwrite_existing);
}

// Demo.app: an executable, an extension, a framework, a loose library and
// resources.
fs::path make_app(const fs::path& dir, const std::string& id = "com.example.demo",
                  const std::string& extension_id = "com.example.demo.share") {
  const fs::path app = dir / "Demo.app";
  put_info(app,
           {{"CFBundleIdentifier", id}, {"CFBundleName", "Demo"}, {"CFBundleExecutable", "Demo"}});
  put_macho(app / "Demo", "exec_arm64");
  put_macho(app / "libextra.dylib", "dylib_arm64");
  put_info(app / "PlugIns/Share.appex", {{"CFBundleIdentifier", extension_id},
                                         {"CFBundleName", "Share"},
                                         {"CFBundleExecutable", "Share"}});
  put_macho(app / "PlugIns/Share.appex/Share", "exec_arm64");
  put_info(app / "Frameworks/Kit.framework",
           {{"CFBundleIdentifier", "com.example.kit"}, {"CFBundleExecutable", "Kit"}});
  put_macho(app / "Frameworks/Kit.framework/Kit", "dylib_arm64");
  t::put(app / "assets/readme.txt", "hello");
  return app;
}

// Zips `root`'s tree under the names given, plus any raw extra entries.
struct ExtraEntry {
  std::string name;
  std::string content;
  bool symlink = false;
};
void make_ipa(const fs::path& ipa, const fs::path& root, std::vector<ExtraEntry> extra = {}) {
  int error = 0;
  zip_t* z = zip_open(ipa.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  std::deque<std::string> keep;  // libzip reads sources at close; deque keeps them in place
  if (!root.empty())
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = fs::relative(e.path(), root).string();
      if (e.is_directory()) {
        zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
        continue;
      }
      zip_source_t* s = zip_source_file(z, e.path().c_str(), 0, -1);
      const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
      const bool exec =
          (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>((exec ? 0100755 : 0100644) << 16));
    }
  for (const auto& x : extra) {
    keep.push_back(x.content);
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    const zip_int64_t i = zip_file_add(z, x.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << x.name;
    zip_file_set_external_attributes(
        z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
        static_cast<zip_uint32_t>((x.symlink ? 0120777 : 0100644) << 16));
  }
  ASSERT_EQ(zip_close(z), 0);
}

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
  // openssl cms -verify of a signed Mach-O against the service's root.
  bool verifies(const fs::path& file) {
    const auto parts = t::signed_parts(t::read_bytes(file));
    t::write_bytes(work.path / "sig.der", parts.cms);
    t::write_bytes(work.path / "cd.bin", parts.primary_cd);
    t::put(work.path / "root.pem", fakes::DevPki::shared().root_pem);
    return t::run("openssl cms -verify -binary -inform DER -in " + t::q(work.path / "sig.der") +
                  " -content " + t::q(work.path / "cd.bin") + " -CAfile " +
                  t::q(work.path / "root.pem") + " -purpose any -out /dev/null") == 0;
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
  for (const fs::path& f : {app / "Demo", app / "PlugIns/Share.appex/Share",
                            app / "Frameworks/Kit.framework/Kit", app / "libextra.dylib"})
    EXPECT_TRUE(verifies(f)) << f;
  EXPECT_TRUE(fs::exists(app / "embedded.mobileprovision"));
  EXPECT_TRUE(fs::exists(app / "PlugIns/Share.appex/embedded.mobileprovision"));
  EXPECT_EQ(fake.app_ids("ABCDE12345").size(), 2u);
  EXPECT_EQ(fake.submissions(), 1);

  // Again: nothing new in the account, the folder made afresh, the
  // certificate reused.
  t::put(app / "stale.txt", "left over");
  auto again = run(s, ipa);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_FALSE(fs::exists(app / "stale.txt"));
  EXPECT_EQ(count("addAppId"), 2);
  EXPECT_EQ(fake.submissions(), 1);
}

TEST_F(SignApp, DirectoryIsSignedInPlace) {
  const fs::path app = make_app(work.path);
  auto s = make();
  auto signed_app = run(s, app);
  ASSERT_TRUE(signed_app) << signed_app.error().full_text();
  EXPECT_EQ(signed_app->app_dir, app);
  EXPECT_TRUE(verifies(app / "Demo"));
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
       {{"/tmp/zv-evil.txt", "x"}},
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
  EXPECT_FALSE(fs::exists("/tmp/zv-evil.txt"));
  EXPECT_FALSE(fs::exists(work.path / "evil.txt"));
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

TEST_F(SignApp, SideStoreGetsGroupsAndAnOpenablePkcs12) {
  t::ScratchDir a;
  const fs::path app =
      make_app(a.path, "com.SideStore.SideStore", "com.SideStore.SideStore.Widget");
  auto s = make();
  auto r = run(s, app);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->special, SpecialApp::SideStore);
  const auto main = info(app);
  const auto* groups = main.get_array("ALTAppGroups");
  ASSERT_TRUE(groups);
  EXPECT_EQ(*(*groups)[0].string(), "group.com.SideStore.SideStore.ABCDE12345");
  EXPECT_TRUE(info(app / "PlugIns/Share.appex").get_array("ALTAppGroups"));
  const std::string* id = main.get_string("ALTCertificateID");
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->starts_with("0"));

  const auto certs = fake.certificates("ABCDE12345");
  ASSERT_EQ(certs.size(), 1u);
  const std::string machine_id = *certs[0].get_string("machineId");
  const std::string p12 = (app / "ALTCertificate.p12").string();
  EXPECT_EQ(t::run("openssl pkcs12 -info -noout -in '" + p12 + "' -passin pass:" + machine_id), 0);
  // Both bags carry the same 8-byte localKeyID.
  FILE* p = ::popen(("openssl pkcs12 -in '" + p12 + "' -passin pass:" + machine_id +
                     " -nodes 2>/dev/null | grep -c 'localKeyID: \\([0-9A-F][0-9A-F] "
                     "\\)\\{7\\}[0-9A-F][0-9A-F] *$'")
                        .c_str(),
                    "r");
  char buf[16] = {};
  std::fgets(buf, sizeof buf, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf), "2\n");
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
