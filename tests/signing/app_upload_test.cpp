// Copying an app folder to the simulated phone over AFC.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/errors.hpp"
#include "base/plist.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/run_coro.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/temp_dir.hpp"
#include "signin/sideload_error.hpp"
#include "signing/app_upload.hpp"
#include "signing/passthrough_vfs.hpp"
#include "signing/vfs.hpp"

namespace zovazizor::signing {
namespace {

namespace fs = std::filesystem;
using namespace device;
using fakes::FakeAfc;
using fakes::FakeMux;
using fakes::FakePhone;
using ::zovazizor::testing::run_coro;

constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";

void write_file(const fs::path& p, std::size_t size, std::uint8_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(seed + i * 13));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Rig {
  zovazizor::testing::TempDir phone_dir;
  zovazizor::testing::TempDir local;
  // The multiplexer goes first: its thread runs the fake services' handlers,
  // which must not outlive the fakes they belong to.
  std::unique_ptr<FakeMux> mux_owner = std::make_unique<FakeMux>();
  FakeMux& mux = *mux_owner;
  ~Rig() { mux_owner.reset(); }
  FakePhone phone;
  FakeAfc afc{phone_dir.path()};
  UsbmuxdProvider provider{mux.address(), 1, kUdid, 1, "tolvo-companion"};
  PairingFile pairing;
  fs::path app;
  Rig() : phone((mux.add_phone({.udid = kUdid, .device_id = 1}), mux), kUdid) {
    pairing = phone.make_trusted_pairing("5E2B1C4D-0000-4000-8000-123456789ABC", "BUID");
    phone.serve_service("com.apple.afc", afc.handler(), false);
    app = local.path() / "Demo.app";
    write_file(app / "Demo", 2'500'000, 1);
    write_file(app / "Info.plist", 700, 2);
    write_file(app / "empty", 0, 3);
    write_file(app / "Frameworks/A.framework/A", 70'000, 4);
    write_file(app / "Frameworks/A.framework/Info.plist", 10, 5);
    fs::create_directories(app / "PlugIns");
  }
  asio::awaitable<Result<AfcConnection>> open() {
    auto lockdown = co_await lockdown_connect(provider);
    if (!lockdown) co_return fail(std::move(lockdown).error());
    if (auto s = co_await lockdown_start_session(*lockdown, pairing); !s)
      co_return fail(std::move(s).error());
    auto port = co_await lockdown_start_service(*lockdown, "com.apple.afc");
    if (!port) co_return fail(std::move(port).error());
    auto conn = co_await provider.connect(port->port);
    if (!conn) co_return fail(std::move(conn).error());
    co_return AfcConnection{std::move(*conn)};
  }
  Status upload(std::vector<double>* fractions = nullptr, double total = -1,
                std::string remote = "PublicStaging/Demo.app") {
    if (total < 0) total = static_cast<double>(directory_size(app).value());
    return run_coro([&]() -> asio::awaitable<Status> {
      auto afc = co_await open();
      if (!afc) co_return fail(std::move(afc).error());
      std::uint64_t copied = 0;
      co_return co_await upload_app_dir(
          *afc, app, remote,
          [&](double f) {
            if (fractions) fractions->push_back(f);
          },
          copied, total);
    }());
  }
};

// The phone's error inside the SideloadError the upload hands on.
const MobrixError* phone_error(const ErrorChain& e) {
  const auto* s = e.find<signin::SideloadError>();
  if (!s) return nullptr;
  const auto* m = s->get<signin::SideloadError::MobrixError>();
  return m ? &m->error : nullptr;
}

TEST(AppUpload, CopiesTheTreeWithGrowingProgress) {
  Rig rig;
  fs::create_symlink("Info.plist", rig.app / "Link.plist");
  fs::create_directory_symlink("Frameworks", rig.app / "Alias");
  const std::uint64_t total = 2'500'000u + 700 + 70'000 + 10;
  EXPECT_EQ(directory_size(rig.app).value(), total);
  std::vector<double> fractions;
  auto r = rig.upload(&fractions);
  ASSERT_TRUE(r) << r.error().full_text();
  const fs::path remote = rig.phone_dir.path() / "PublicStaging/Demo.app";
  for (const char* f : {"Demo", "Info.plist", "empty", "Frameworks/A.framework/A",
                        "Frameworks/A.framework/Info.plist"}) {
    EXPECT_EQ(read_file(remote / f), read_file(rig.app / f)) << f;
  }
  // Links, to a file or to a folder, are passed over as the seal passes over
  // them (the target arrives under its own name).
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote / "Link.plist")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote / "Alias")));
  EXPECT_TRUE(fs::is_directory(remote / "PlugIns"));
  EXPECT_TRUE(fs::is_empty(remote / "PlugIns"));
  // One progress call per accepted Write, growing to exactly 1.
  EXPECT_EQ(fractions.size(), rig.afc.write_sizes().size());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_EQ(rig.afc.open_files(), 0u);
  EXPECT_TRUE(rig.afc.violations().empty()) << rig.afc.violations().front();
}

// The big file goes in whole mebibytes and a remainder, each followed by the
// running count; an empty file is opened and closed with no Write at all.
TEST(AppUpload, WritesInMebibytePiecesWithACountAfterEach) {
  Rig rig;
  fs::remove_all(rig.app);
  write_file(rig.app / "Demo", 2'500'000, 1);
  write_file(rig.app / "empty", 0, 3);
  std::vector<double> fractions;
  ASSERT_TRUE(rig.upload(&fractions, 2'500'000));
  EXPECT_EQ(rig.afc.write_sizes(), (std::vector<std::size_t>{1'048'576, 1'048'576, 402'848}));
  EXPECT_EQ(fractions, (std::vector<double>{1'048'576 / 2.5e6, 2'097'152 / 2.5e6, 1.0}));
  EXPECT_TRUE(fs::exists(rig.phone_dir.path() / "PublicStaging/Demo.app/empty"));
  EXPECT_EQ(rig.afc.open_files(), 0u);
}

TEST(AppUpload, ProgressNeverExceedsOne) {
  Rig rig;
  std::vector<double> fractions;
  ASSERT_TRUE(rig.upload(&fractions, 1.0));  // the pipeline's fallback total
  ASSERT_FALSE(fractions.empty());
  for (double f : fractions) EXPECT_LE(f, 1.0);
}

TEST(AppUpload, NamesThatAreNotTextArriveWithReplacementCharacters) {
  Rig rig;
  write_file(rig.app / "caf\xE9-\xF0\x9F\x98.txt", 3, 7);
  ASSERT_TRUE(rig.upload());
  EXPECT_TRUE(fs::exists(rig.phone_dir.path() / "PublicStaging/Demo.app/caf\uFFFD-\uFFFD.txt"));
}

// No link is followed or sent: one leading out of the app, one leading
// nowhere, and many to one file (each once sent as a whole copy of it, so
// that 200 links to a file of 64 MiB sent 12.5 GiB).
TEST(AppUpload, LinksAreNeitherFollowedNorSent) {
  {
    Rig rig;
    const std::uint64_t plain = directory_size(rig.app).value();
    write_file(rig.local.path() / "secret.txt", 5, 9);
    fs::create_symlink(rig.local.path() / "secret.txt", rig.app / "Frameworks/leak");
    fs::create_symlink("nowhere", rig.app / "Frameworks/dangling");
    for (int i = 0; i < 200; ++i)
      fs::create_symlink("../Demo", rig.app / "Frameworks" / ("copy" + std::to_string(i)));
    EXPECT_EQ(directory_size(rig.app).value(), plain);
    ASSERT_TRUE(rig.upload(nullptr, 1.0));
    const fs::path remote = rig.phone_dir.path() / "PublicStaging/Demo.app";
    for (const char* name : {"leak", "dangling", "copy0", "copy199"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(remote / "Frameworks" / name))) << name;
    const auto sizes = rig.afc.write_sizes();
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}), plain);
  }
  {
    // A loop, and folders each holding four links to the next: walked
    // through, six levels would count every byte below them 4^6 times.
    Rig rig;
    const std::uint64_t plain = directory_size(rig.app).value();
    fs::create_directory_symlink("..", rig.app / "Frameworks/loop");
    for (int level = 0; level < 6; ++level) {
      const fs::path here = rig.app / "Bomb" / std::to_string(level);
      write_file(here / "byte", 1, 9);
      for (const char* name : {"a", "b", "c", "d"})
        fs::create_directory_symlink("../" + std::to_string(level + 1), here / name);
    }
    fs::create_directories(rig.app / "Bomb" / "6");
    EXPECT_EQ(directory_size(rig.app).value(), plain + 6);
    ASSERT_TRUE(rig.upload(nullptr, 1.0));
    const fs::path remote = rig.phone_dir.path() / "PublicStaging/Demo.app";
    EXPECT_TRUE(fs::exists(remote / "Bomb/5/byte"));
    EXPECT_FALSE(fs::exists(remote / "Bomb/0/a"));
    EXPECT_FALSE(fs::exists(remote / "Frameworks/loop"));
  }
}

// The files the phone holds below `root`.
std::set<fs::path> phone_files(const fs::path& root) {
  std::set<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file()) out.insert(it->path());
  return out;
}

// The copy's step cut short (its coroutine cancelled, as the step's time
// limit does) as the first piece is accepted: the stop is seen before the
// next file, and the phone gets no file it did not have by then. The copy
// runs with cancellation not thrown at its next request, so that what ends
// it is its own look at the stop, not the request after it.
TEST(AppUpload, ACopyCutShortBeginsNoFurtherFile) {
  Rig rig;
  for (int i = 0; i < 20; ++i)
    write_file(rig.app / "More" / ("f" + std::to_string(i)), 100, static_cast<std::uint8_t>(i));
  const fs::path remote = rig.phone_dir.path() / "PublicStaging/Demo.app";
  std::set<fs::path> at_stop;
  bool failed = false;
  run_coro([&]() -> asio::awaitable<void> {
    auto afc = co_await rig.open();
    if (!afc) {
      ADD_FAILURE() << afc.error().full_text();
      co_return;
    }
    asio::cancellation_signal cancel;
    std::uint64_t copied = 0;
    auto on_progress = [&](double) {
      if (!at_stop.empty()) return;
      at_stop = phone_files(remote);
      cancel.emit(asio::cancellation_type::terminal);
    };
    auto upload = [&]() -> asio::awaitable<Status> {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_return co_await upload_app_dir(*afc, rig.app, "PublicStaging/Demo.app", on_progress,
                                        copied, 1.0);
    };
    const auto executor = co_await asio::this_coro::executor;
    const Status s = co_await asio::co_spawn(
        executor, upload(), asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    failed = !s;
    if (!s) {
      EXPECT_NE(s.error().full_text().find("stopped"), std::string::npos) << s.error().full_text();
    }
  }());
  EXPECT_TRUE(failed);
  ASSERT_FALSE(at_stop.empty());
  EXPECT_EQ(phone_files(remote), at_stop);
}

// The walks over the app hold one folder's names at each level they are
// in, charged to the build's budget: a folder of more names than it has
// left is refused as no real app, before anything of it is sent.
TEST(AppUpload, FolderListingsAreChargedToTheBuildsBudget) {
  Rig rig;
  for (int i = 0; i < 300; ++i) write_file(rig.app / "Many" / ("f" + std::to_string(i)), 1, 1);
  const std::uint64_t listing = 300 * (2 + sizeof(std::string));
  {
    plist::ReadBudget budget(1u << 20);
    EXPECT_TRUE(directory_size(rig.app, &budget));
    EXPECT_EQ(budget.left(), 1u << 20) << "what was held is given back";
  }
  plist::ReadBudget small(listing);
  auto measured = directory_size(rig.app, &small);
  ASSERT_FALSE(measured);
  EXPECT_NE(measured.error().find<signin::SideloadError>(), nullptr)
      << measured.error().full_text();
  EXPECT_TRUE(small.ran_out());

  plist::ReadBudget for_upload(listing);
  const Status sent = run_coro([&]() -> asio::awaitable<Status> {
    auto afc = co_await rig.open();
    if (!afc) co_return fail(std::move(afc).error());
    std::uint64_t copied = 0;
    co_return co_await upload_app_dir(*afc, rig.app, "PublicStaging/Demo.app", {}, copied, 1.0,
                                      &for_upload);
  }());
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find<signin::SideloadError>(), nullptr) << sent.error().full_text();
  EXPECT_FALSE(fs::exists(rig.phone_dir.path() / "PublicStaging/Demo.app/Many/f0"));
}

// What an upload of another build of the same name left in the staging
// folder (cut short, or with an extension this build no longer has) is gone
// before this one is copied: the phone installs the folder as it finds it.
TEST(AppUpload, StartsFromAnEmptyStagingFolder) {
  Rig rig;
  const fs::path remote = rig.phone_dir.path() / "PublicStaging/Demo.app";
  write_file(remote / "PlugIns/Old.appex/Old", 100, 1);
  write_file(remote / "Demo", 10, 2);
  write_file(rig.phone_dir.path() / "PublicStaging/Other.app/Other", 10, 3);
  ASSERT_TRUE(rig.upload());
  EXPECT_FALSE(fs::exists(remote / "PlugIns/Old.appex"));
  EXPECT_TRUE(fs::is_empty(remote / "PlugIns"));
  EXPECT_EQ(read_file(remote / "Demo"), read_file(rig.app / "Demo"));
  EXPECT_TRUE(fs::exists(rig.phone_dir.path() / "PublicStaging/Other.app/Other"));
  EXPECT_TRUE(rig.afc.violations().empty()) << rig.afc.violations().front();
}

// The upload keeps the promise on what the phone is sent on its own: it
// counts each file's bytes and each file's and folder's name as it goes,
// sends nothing past what it may, and leaves the phone's staging folder
// empty, as the build is refused as no real app. Rig's tree sends its
// 2,570,710 bytes and 115 bytes of names.
TEST(AppUpload, SendsNoMoreThanItMayAndLeavesNothingBehind) {
  constexpr std::uint64_t kTree = 2'570'710 + 115;
  struct Case {
    const char* name;
    std::uint64_t most;
  };
  const Case cases[] = {
      {"all of it", kTree},
      {"one byte short", kTree - 1},
      {"part of the first large file", 1'500'000},
      {"nothing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const Status sent = run_coro([&]() -> asio::awaitable<Status> {
      auto afc = co_await rig.open();
      if (!afc) co_return fail(std::move(afc).error());
      std::uint64_t copied = 0;
      co_return co_await upload_app_dir(*afc, rig.app, "PublicStaging/Demo.app", {}, copied, 1.0,
                                        nullptr, c.most);
    }());
    const auto writes = rig.afc.write_sizes();
    const std::uint64_t written = std::accumulate(writes.begin(), writes.end(), std::uint64_t{0});
    const fs::path remote = rig.phone_dir.path() / "PublicStaging/Demo.app";
    EXPECT_EQ(rig.afc.open_files(), 0u);
    EXPECT_TRUE(rig.afc.violations().empty()) << rig.afc.violations().front();
    if (c.most >= kTree) {
      ASSERT_TRUE(sent) << sent.error().full_text();
      EXPECT_EQ(written, kTree - 115);
      EXPECT_EQ(read_file(remote / "Demo"), read_file(rig.app / "Demo"));
      continue;
    }
    ASSERT_FALSE(sent);
    const auto* refused = sent.error().find<signin::SideloadError>();
    ASSERT_NE(refused, nullptr) << sent.error().full_text();
    EXPECT_NE(refused->get<signin::SideloadError::InvalidBundle>(), nullptr);
    EXPECT_LE(written, c.most);
    EXPECT_FALSE(fs::exists(remote));
  }
}

TEST(AppUpload, RefusedTopFolderSendsNothingElse) {
  Rig rig;
  auto r = rig.upload(nullptr, 1.0, "../outside");
  ASSERT_FALSE(r);
  ASSERT_NE(phone_error(r.error()), nullptr);
  EXPECT_EQ(rig.afc.requests(), 1u);
}

// The connection dropped before each request in turn: every one fails with
// the phone's error, and nothing is reported past the last accepted piece.
TEST(AppUpload, DroppedConnectionAtEveryRequestFails) {
  Rig counting;
  ASSERT_TRUE(counting.upload());
  const std::uint64_t requests = counting.afc.requests();
  ASSERT_GT(requests, 5u);
  for (std::uint64_t n = 0; n < requests; ++n) {
    Rig rig;
    rig.afc.drop_at_request(n);
    std::vector<double> fractions;
    auto r = rig.upload(&fractions);
    ASSERT_FALSE(r) << n;
    const auto* m = phone_error(r.error());
    ASSERT_NE(m, nullptr) << r.error().full_text();
    EXPECT_EQ(m->kind, MobrixError::Kind::Socket) << n;
    EXPECT_LE(fractions.size(), n) << n;
  }
}

TEST(AppUpload, FullDiskClosesThePhoneFile) {
  Rig rig;
  rig.afc.set_space(1'500'000);
  auto r = rig.upload();
  ASSERT_FALSE(r);
  const auto* m = phone_error(r.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->afc_code(), AfcError::NoSpaceLeft);
  EXPECT_EQ(rig.afc.open_files(), 0u);
}

// A file system under the upload whose reads of one file fail part-way.
class FailingReads : public signing::testing::PassthroughVfs {
 public:
  explicit FailingReads(std::string name, std::size_t good) : name_(std::move(name)), good_(good) {}

 protected:
  VfsFilePtr wrap(const fs::path& path, VfsFilePtr file) override {
    if (path.filename() != name_) return file;
    return std::make_unique<File>(std::move(file), good_);
  }

 private:
  class File : public signing::testing::PassthroughFile {
   public:
    File(VfsFilePtr inner, std::size_t good) : PassthroughFile(std::move(inner)), left_(good) {}
    Result<std::size_t> read(std::span<std::uint8_t> data) override {
      if (left_ == 0) return fail_file_io(std::make_error_code(std::errc::io_error), "disk");
      auto n = ZV_TRY(inner_->read(data.first(std::min(data.size(), left_))));
      left_ -= n;
      return n;
    }

   private:
    std::size_t left_;
  };
  std::string name_;
  std::size_t good_;
};

// A local read failing after 0, one or two pieces ends the copy with the
// local error unchanged, and the phone file it was writing is closed.
TEST(AppUpload, LocalReadFailureClosesThePhoneFile) {
  for (std::size_t good : {std::size_t{0}, std::size_t{1'048'576}, std::size_t{2'097'152}}) {
    Rig rig;
    fs::remove_all(rig.app);
    write_file(rig.app / "Demo", 2'500'000, 1);
    ScopedVfsProvider provider(std::make_shared<FailingReads>("Demo", good));
    std::vector<double> fractions;
    auto r = rig.upload(&fractions);
    ASSERT_FALSE(r) << good;
    const auto* io = r.error().find<zovazizor::IoError>();
    ASSERT_NE(io, nullptr) << good;
    EXPECT_EQ(io->code, std::errc::io_error);
    EXPECT_EQ(phone_error(r.error()), nullptr);
    EXPECT_EQ(rig.afc.open_files(), 0u) << good;
    EXPECT_EQ(rig.afc.write_sizes().size(), good / 1'048'576) << good;
  }
}

}  // namespace
}  // namespace zovazizor::signing
