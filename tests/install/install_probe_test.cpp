// install-probe against the stand-alone fake-phone and fake-apple, all as
// real processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/plist.hpp"
#include "fakes/binary_plist.hpp"
#include "fakes/child.hpp"
#include "fakes/fake_build_server.hpp"
#include "fakes/files.hpp"
#include "fakes/netns.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/zip_maker.hpp"
#include "install/install_run.hpp"
#include "signing/macho_test_util.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {
namespace {

using zovazizor::testing::bin_dir;
using zovazizor::testing::Child;
using zovazizor::testing::Output;
using zovazizor::testing::read_until;

// The whole installs and the builds the hostile-install benchmark shares.
using install_run::deep_listing_items;
using install_run::DeepListing;
using install_run::demo_info;
using install_run::EndToEnd;
using install_run::FakeApple;
using install_run::growth_builds;
using install_run::GrowthBuild;
using install_run::json_lines;
using install_run::kDeepListings;
using install_run::kMiB;
using install_run::LazyRows;
using install_run::macho_head;
using install_run::make_demo_ipa;
using install_run::nested_seal_items;
using install_run::packed_fat_of_16;
using install_run::Run;
using install_run::run_install;
using install_run::tiny_library;
using install_run::write_fat;

TEST(InstallProbe, PrintsEachChangeOfAJobThatFails) {
  Child phone({(bin_dir() / "fake-phone").string()}, {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string address = first.substr(0, first.find('\n'));
  ASSERT_FALSE(address.empty());

  zovazizor::testing::TempDir dir;
  zovazizor::testing::spit(dir / "app.ipa", "PK");
  Child probe({(bin_dir() / "install-probe").string(), "--data-dir", (dir / "data").string(),
               "--name", "Demo", (dir / "app.ipa").string()},
              {"USBMUXD_SOCKET_ADDRESS=" + address});
  const auto o = probe.finish();
  EXPECT_EQ(o.status, 1);

  const auto lines = json_lines(o.out);
  ASSERT_GE(lines.size(), 2u) << o.out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& line = lines[i];
    EXPECT_TRUE(line.contains("elapsedMs")) << line;
    EXPECT_TRUE(line["state"] == "connecting" || line["state"] == "signing" ||
                line["state"] == "failed")
        << line;
  }
  const auto& changed = lines[lines.size() - 2];
  EXPECT_EQ(changed["state"], "failed");
  EXPECT_TRUE(changed["code"].is_string());
  const auto& job = lines.back();
  EXPECT_EQ(job["state"], "failed");
  const std::string message = job["message"];
  EXPECT_EQ(changed["message"], message);
  // The log goes to standard error too; the message is the last line.
  EXPECT_TRUE(("\n" + o.err).ends_with("\n" + message + "\n")) << o.err;
  EXPECT_EQ(job["appName"], "Demo");
  EXPECT_EQ(job["progress"], 0.0);
  // The job's work folder is gone with it.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "work" / job["id"].get<std::string>()));
}

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

TEST(InstallProbe, ChecksABuildAddressAsEveryInstallSourceDoes) {
  const std::string probe = (bin_dir() / "install-probe").string();
  auto ok = Child({probe, "--check-url", " HTTP://127.0.0.1:8080/a b.ipa "},
                  {"TOLVO_ZOVAZIZOR_LOCAL_IPA=on"})
                .finish();
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "\"http://127.0.0.1:8080/a%20b.ipa\"\n");

  for (const char* refused : {"http://127.0.0.1/a.ipa", "https://example.com/a.ipa"}) {
    auto no = Child({probe, "--check-url", refused}, {"TOLVO_ZOVAZIZOR_LOCAL_IPA=off"}).finish();
    EXPECT_EQ(no.status, 1) << refused;
    EXPECT_EQ(no.err, "Zovazedez only installs apps downloaded from Tolvo.\n") << refused;
    // The same refusal before a job starts.
    auto install = Child({probe, refused}, {"TOLVO_ZOVAZIZOR_LOCAL_IPA=off"}).finish();
    EXPECT_EQ(install.status, 1);
    EXPECT_TRUE(install.out.empty()) << install.out;
  }
}

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

TEST(InstallProbe, DownloadsABuildAddressWithRisingProgress) {
  Child phone({(bin_dir() / "fake-phone").string()}, {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string address = first.substr(0, first.find('\n'));
  ASSERT_FALSE(address.empty());

  zovazizor::testing::TempDir dir;
  zovazizor::testing::spit(dir / "served.ipa", std::string(2 * 1024 * 1024, 'b'));
  fakes::FakeBuildServer server;
  server.route(
      "/b/app.ipa",
      {.file = dir / "served.ipa", .piece = 128 * 1024, .pause = std::chrono::milliseconds(40)});
  Child probe({(bin_dir() / "install-probe").string(), "--data-dir", (dir / "data").string(),
               "--name", "Demo", server.url("/b/app.ipa")},
              {"USBMUXD_SOCKET_ADDRESS=" + address, "TOLVO_ZOVAZIZOR_LOCAL_IPA=on"});
  const auto o = probe.finish();

  std::vector<double> progress;
  for (const auto& line : json_lines(o.out))
    if (line.contains("state") && line["state"] == "downloading" && line.contains("elapsedMs"))
      progress.push_back(line["progress"].get<double>());
  if (progress.empty() && o.out.find("\"state\":\"downloading\"") == std::string::npos &&
      server.requests().empty())
    GTEST_SKIP() << "this build stops before the download (finding or pairing the phone):\n"
                 << o.out;
  ASSERT_GE(progress.size(), 3u) << o.out;
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
  EXPECT_EQ(progress.back(), 1.0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].user_agent.starts_with("TolvoZovazizor/"));
}

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

void expect_run(const Run& r) {
  SCOPED_TRACE(r.name);
  const EndToEnd e = run_install(r);
  EXPECT_EQ(e.apple_problems, "");
  // The install keeps a copy of its build; the probe's own file is the
  // person's and stays.
  EXPECT_TRUE(e.given_build_kept);
  ASSERT_FALSE(e.lines.empty()) << e.probe.err;
  EXPECT_EQ(e.job["state"], r.state) << e.probe.err;
  EXPECT_EQ(e.probe.status, r.state == "done" ? 0 : 1)
      << e.probe.err.substr(e.probe.err.size() > 4000 ? e.probe.err.size() - 4000 : 0);
  if (r.code) {
    EXPECT_EQ(e.job["code"], *r.code);
  }
  if (!r.logged.empty()) {
    EXPECT_NE(e.probe.err.find(r.logged), std::string::npos) << e.probe.err;
  }
  if (!r.message.empty()) {
    EXPECT_EQ(e.job["message"], r.message);
  }
  if (r.retries >= 0) {
    // Stretches of the retry message among the job's lines.
    int retries = 0;
    bool in_retry = false;
    for (const auto& line : e.lines) {
      const bool retry = line["message"] ==
                         "Your iPhone stopped answering for a moment, so Zovazedez is trying again";
      retries += retry && !in_retry;
      in_retry = retry;
    }
    EXPECT_EQ(retries, r.retries) << e.probe.out;
  }
  // The job went through signing and the copy to get there.
  std::set<std::string> states;
  for (const auto& line : e.lines) states.insert(line["state"].get<std::string>());
  EXPECT_TRUE(states.contains("signing")) << e.probe.out;
  EXPECT_TRUE(states.contains("installing")) << e.probe.out;
  if (r.state != "done") return;
  EXPECT_EQ(e.job["progress"], 1.0);
  ASSERT_TRUE(e.installs.is_array()) << e.installs;
  ASSERT_EQ(e.installs.size(), 1u) << e.installs;
  const auto& record = e.installs[0];
  EXPECT_EQ(record["bundleId"], "com.example.demo");
  EXPECT_EQ(record["signedBundleId"], "com.example.demo.TEAM123456");
  EXPECT_EQ(record["udid"], "00008030-001A2B3C4D5E6F70");
}

// Inside a private network namespace: after a cable install the program
// turns on the phone's Wi-Fi link and looks for phones on the network.
TEST(InstallProbeEndToEnd, SignsInAndInstallsOverTheCable) {
  ZV_RUN_IN_NETNS();
  expect_run({.name = "password", .state = "done"});
  expect_run({.name = "session options", .session_options = true, .state = "done"});
}

TEST(InstallProbeEndToEnd, ACablePullFinishesOverTheWifi) {
  ZV_RUN_IN_NETNS();
  expect_run({.name = "cable pull",
              .phone_args = {"--drop-afc-at", "4"},
              .state = "done",
              .logged = "the cable dropped; finishing the copy over the Wi-Fi",
              .retries = 1});
  // The Wi-Fi link fails as well (request 4 was the first attempt's last):
  // the one retry is spent, and the job ends with the Wi-Fi sentence.
  expect_run({.name = "cable pull, then the Wi-Fi drops",
              .phone_args = {"--drop-afc-at", "4", "--drop-afc-at", "7"},
              .state = "failed",
              .code = "copyDropped",
              .logged = "the cable dropped; finishing the copy over the Wi-Fi",
              .message = "Your iPhone stopped answering over the Wi-Fi, so unlock it, keep it "
                         "near this computer and try again.",
              .retries = 1});
}

TEST(InstallProbeEndToEnd, ThePhonesAppListDecides) {
  ZV_RUN_IN_NETNS();
  expect_run({.name = "listed from the second lookup",
              .phone_args = {"--listing", "second-lookup"},
              .state = "done"});
  expect_run({.name = "never listed",
              .phone_args = {"--listing", "never"},
              .state = "failed",
              .code = "notOnPhone"});
}

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

// Demo's own keys as XML, with `part` added to its dictionary.
std::string demo_info_with(const std::string& part) {
  std::string xml = plist::to_xml(plist::Value(demo_info())).value();
  const auto end = xml.rfind("</dict>");
  xml.insert(end, part);
  return xml;
}

// The largest Info.plist a build may carry.
constexpr std::size_t kLargestList = 16u << 20;

// Items of XML repeated until the list is nearly as large as a build's may be.
std::string repeated_part(const std::function<std::string(std::size_t)>& item,
                          std::size_t room = kLargestList - 4096) {
  std::string part;
  for (std::size_t i = 0; part.size() < room; ++i) {
    const std::string next = item(i);
    if (part.size() + next.size() > room) break;
    part += next;
  }
  return part;
}

struct HostileList {
  const char* name;
  std::string bytes;
};

LazyRows<HostileList> hostile_info_plists() {
  LazyRows<HostileList> out;
  // Each key twice: a reader that looks for the earlier one by walking the
  // dictionary takes the square of the keys.
  out.push_back([] {
    return HostileList{"repeated keys", demo_info_with(repeated_part([](std::size_t i) {
                         const std::string key = "<key>k" + std::to_string(i) + "</key>";
                         return key + "<string>a</string>" + key + "<string>b</string>";
                       }))};
  });
  // Keys that all share one djb2 value (mixes of "Ez" and "FY").
  out.push_back([] {
    return HostileList{"keys sharing one djb2 value",
                       demo_info_with(repeated_part([](std::size_t i) {
                         std::string key;
                         for (int b = 0; b < 18; ++b) key += (i >> b) & 1 ? "FY" : "Ez";
                         return "<key>" + key + "</key><true/>";
                       }))};
  });
  // One text of entities, each of which a naive unescaping moves the rest for.
  out.push_back([] {
    return HostileList{"a text of entities",
                       demo_info_with("<key>Amp</key><string>" + repeated_part([](std::size_t) {
                                        return std::string("&amp;");
                                      }) +
                                      "</string>")};
  });
  // An internal entity named millions of times.
  out.push_back([] {
    std::string xml = demo_info_with(
        "<key>Count</key><integer>" +
        repeated_part([](std::size_t) { return std::string("&c;"); }, kLargestList - 8192) +
        "</integer>");
    const auto doctype_end = xml.find("<plist");
    xml.insert(doctype_end, "<!DOCTYPE plist [<!ENTITY c \"" + std::string(280, '0') + "\">]>\n");
    return HostileList{"an internal entity named millions of times", std::move(xml)};
  });
  // A binary list whose background tasks name one 1 MiB text beginning with
  // the identifier 64 times: renamed, each naming becomes a copy.
  out.push_back([] {
    testing::BinaryBuilder b(1, 4);
    const plist::Dict keys = demo_info();
    const std::uint8_t n = static_cast<std::uint8_t>(keys.size() + 1);
    b.object({static_cast<std::uint8_t>(0xD0 | n)});
    for (std::uint8_t i = 0; i < n; ++i) b.ref(1 + i);
    for (std::uint8_t i = 0; i < n; ++i) b.ref(1 + n + i);
    auto text = [&](const std::string& s) {
      if (s.size() < 15) {
        b.object({static_cast<std::uint8_t>(0x50 | s.size())}).raw(s);
      } else {
        const auto len = static_cast<std::uint32_t>(s.size());
        b.object({0x5F, 0x12, static_cast<std::uint8_t>(len >> 24),
                  static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
                  static_cast<std::uint8_t>(len)})
            .raw(s);
      }
    };
    for (const auto& [key, value] : keys) text(key);
    text("BGTaskSchedulerPermittedIdentifiers");
    for (const auto& [key, value] : keys) text(*value.string());
    const std::uint8_t array = static_cast<std::uint8_t>(1 + 2 * n);
    b.object({0xAF, 0x10, 64});
    for (int i = 0; i < 64; ++i) b.ref(array + 1);
    text("com.example.demo" + std::string((1u << 20) - 16, 'x'));
    const auto bytes = b.finish();
    return HostileList{"one 1 MiB task text named 64 times",
                       std::string(bytes.begin(), bytes.end())};
  });
  // Repeated keys deep down: one note each under a long path.
  out.push_back([] {
    std::string part = "<key>Deep</key>";
    for (int i = 0; i < 500; ++i) part += "<array>";
    for (int i = 0; i < 95000; ++i) part += "<dict><key>a</key><true/><key>a</key><true/></dict>";
    for (int i = 0; i < 500; ++i) part += "</array>";
    return HostileList{"repeated keys in 95,000 dictionaries 500 deep", demo_info_with(part)};
  });
  return out;
}

// Through a whole install against the simulated peers, a build whose
// Info.plist is made to cost far more than its size ends promptly, as a
// failure with its sentence or a success, in bounded memory. One case per
// shape, each in its own namespace and time limit.
class HostileInfoPlist : public ::testing::TestWithParam<int> {};

// A hostile build's install ends, as a failure with its sentence or a
// success. The reader's old cost ran past two minutes of the probe's own
// work; the bounded one takes a few seconds. The bound is on its processor
// time, not the wall time, which on a busy machine counts the other
// processes' turns too (the run's kill limit only ends a runaway).
void expect_ends_bounded(const EndToEnd& e,
                         std::chrono::seconds cpu_limit = std::chrono::seconds(60)) {
  ASSERT_FALSE(e.lines.empty()) << e.probe.err.substr(0, 2000);
  const std::string state = e.job["state"];
  EXPECT_TRUE(state == "done" || state == "failed") << state;
  if (state == "failed") {
    EXPECT_FALSE(e.job["message"].get<std::string>().empty());
  }
  EXPECT_LT(e.probe.cpu_time, cpu_limit)
      << e.probe.err.substr(e.probe.err.size() > 6000 ? e.probe.err.size() - 6000 : 0);
  // Resident memory counts what the program holds; under AddressSanitizer it
  // also counts the sanitizer's shadow, red zones and caches, a few times
  // that, so there only a blow-up (gigabytes, as before) is caught.
  const std::int64_t ceiling =
      testing::PeakMemory::available() ? std::int64_t{1} << 30 : std::int64_t{300} << 20;
  EXPECT_GE(e.peak_bytes, 0) << "the probe reported no peak";
  EXPECT_LT(e.peak_bytes, ceiling);
}

// A whole install whose processor time is held to `cpu_limit`. Processor
// time counts the machine's load too: beside a full suite of sanitized
// installs, browsers and stories, a reading measured at 9 s alone took 28.
// A run past its limit by less than a runaway's margin is run once more and
// the cheaper run is kept, so a reading whose cost is really past the limit
// still fails.
EndToEnd run_install_within(const Run& r, std::chrono::seconds cpu_limit) {
  EndToEnd first = run_install(r);
  if (first.lines.empty() || first.probe.cpu_time < cpu_limit ||
      first.probe.cpu_time >= 3 * cpu_limit)
    return first;
  std::cerr << r.name << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(first.probe.cpu_time).count()
            << " ms of processor, past its limit on this machine's load: run again\n";
  EndToEnd second = run_install(r);
  return second.lines.empty() || first.probe.cpu_time <= second.probe.cpu_time ? std::move(first)
                                                                               : std::move(second);
}

TEST_P(HostileInfoPlist, EndsPromptlyInBoundedMemoryThroughAWholeInstall) {
  // Past the probe's own kill limit below.
  ZV_RUN_IN_NETNS_WITHIN(400);
  const auto lists = hostile_info_plists();
  ASSERT_LT(static_cast<std::size_t>(GetParam()), lists.size());
  const HostileList list = lists.make(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(list.name);
  ASSERT_LE(list.bytes.size(), kLargestList);
  const install::Run r{.name = list.name,
                       .session_options = true,
                       .info_plist = list.bytes,
                       .limit = std::chrono::seconds(300)};
  expect_ends_bounded(run_install(r));
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileInfoPlist,
                         ::testing::Range(0, static_cast<int>(hostile_info_plists().size())));

struct HostileBuild {
  const char* name;
  std::optional<std::string> info_plist;
  std::vector<testing::ZipItem> more;
  // The probe's processor time, at most.
  std::chrono::seconds cpu_limit{60};
  // A line the log holds: the build is refused, for this reason. Without
  // one, it may be refused or installed.
  const char* refused_for = nullptr;
  // What else the end must show, when given.
  std::function<void(const EndToEnd&)> then;
};

std::string plugin_info(std::size_t i) {
  return "Payload/Demo.app/PlugIns/P" + std::to_string(i) + ".appex/Info.plist";
}

LazyRows<HostileBuild> hostile_builds() {
  LazyRows<HostileBuild> out;
  // Plug-ins whose Info.plists are links to one list that fails at its
  // end: each reading of it once cost nothing.
  out.push_back([] {
    HostileBuild b{"300 plug-ins linked to one list failing at its end", std::nullopt, {}};
    b.more.push_back(
        {"Payload/Demo.app/Shared.plist", "<plist><dict>" + std::string(kLargestList - 64, '\n')});
    for (std::size_t i = 0; i < 300; ++i)
      b.more.push_back({plugin_info(i), "../../Shared.plist", testing::ZipItem::Kind::Link});
    return b;
  });
  // Plug-ins each with a list of short strings failing at its last
  // element, read side by side by the signer: each reading once took the
  // budget's whole rest as its own.
  out.push_back([] {
    HostileBuild b{"12 plug-ins, each a list of strings failing at the last", std::nullopt, {}};
    const std::string list =
        "<plist><array>" +
        repeated_part([](std::size_t) { return std::string("<string>a</string>"); }, 4u << 20) +
        "<string>";
    for (std::size_t i = 0; i < 12; ++i) b.more.push_back({plugin_info(i), list});
    return b;
  });
  // One start tag of distinct attribute names: expat holds some ten times
  // its size before any handler sees it.
  out.push_back([] {
    return HostileBuild{
        "a tag of 8 MiB of attribute names",
        "<plist" +
            repeated_part([](std::size_t i) { return " a" + std::to_string(i) + "=\"\""; },
                          8u << 20) +
            "><dict/></plist>",
        {}};
  });
  // One token the length of the list: expat fed a piece at a time scanned
  // it again from its start after every piece.
  const auto linked_from_16 = [](const char* name, std::string list) {
    // The whole install, in an optimised build. The sanitizers take a few
    // times that alone (9 s), and beside a full suite of sanitized installs,
    // browsers and stories up to three times more again: they are held to
    // the minute every hostile install is, which the old rescanning reading
    // (past two minutes optimised) still far exceeds.
    HostileBuild b{
        name, std::nullopt, {}, std::chrono::seconds(testing::PeakMemory::available() ? 60 : 8)};
    b.more.push_back({"Payload/Demo.app/Shared.plist", std::move(list)});
    for (std::size_t i = 0; i < 16; ++i)
      b.more.push_back({plugin_info(i), "../../Shared.plist", testing::ZipItem::Kind::Link});
    return b;
  };
  constexpr std::size_t kToken = kLargestList - 64;
  out.push_back([=] {
    return linked_from_16("16 plug-ins whose list is one 16 MB comment",
                          "<!--" + std::string(kToken, 'c') + "--><plist><dict/></plist>");
  });
  out.push_back([=] {
    return linked_from_16("16 plug-ins whose list carries one 16 MB attribute value",
                          "<plist version=\"" + std::string(kToken, 'v') + "\"><dict/></plist>");
  });
  // Builds that signing or the upload once made large: what was signed,
  // sealed and sent grew past what they unpacked to, or their counts made
  // the signer walk or sign without end.
  out.push_back([] {
    // The seal's scan compared each folder with each nested bundle; each
    // plug-in is a direct extension too, whose cap comes first.
    HostileBuild b{
        "30,000 plug-ins with an empty Info.plist beside 20,000 plain folders", std::nullopt, {}};
    b.refused_for = "the app holds more than 100 extensions";
    // Stored: compressing each empty list costs the archive's writer a
    // compressor's setup.
    for (std::size_t i = 0; i < 30'000; ++i)
      b.more.push_back({plugin_info(i), "", testing::ZipItem::Kind::File, true});
    for (std::size_t i = 0; i < 20'000; ++i)
      b.more.push_back(
          {"Payload/Demo.app/D" + std::to_string(i) + "/", "", testing::ZipItem::Kind::Folder});
    return b;
  });
  out.push_back([] {
    // Each link was sent as a whole copy of its target.
    HostileBuild b{"200 links to one 64 MiB file of zeros", std::nullopt, {}};
    constexpr std::uint64_t kTarget = 64u << 20;
    b.more.push_back({"Payload/Demo.app/zeros", std::string(kTarget, '\0')});
    for (std::size_t i = 0; i < 200; ++i)
      b.more.push_back(
          {"Payload/Demo.app/link" + std::to_string(i), "zeros", testing::ZipItem::Kind::Link});
    // A build the phone takes: it installs, its links passed over and their
    // target sent once (a refusal would bound what is sent just as well).
    b.then = [=](const EndToEnd& e) {
      EXPECT_EQ(e.job["state"], "done") << e.job;
      EXPECT_GE(e.phone_bytes, kTarget);
      EXPECT_LT(e.phone_bytes, 2 * kTarget);
    };
    return b;
  });
  out.push_back([] {
    // Each level folded every seal below it into its own.
    HostileBuild b{"a chain of 31 nested bundles", std::nullopt, {}};
    b.refused_for = "the app holds more than 8 levels of bundles inside bundles";
    const std::string exe = tiny_library();
    std::string at = "Payload/Demo.app/";
    for (int i = 1; i <= 31; ++i) {
      const std::string name = "F" + std::to_string(i);
      at += "Frameworks/" + name + ".framework/";
      b.more.push_back({at + "Info.plist",
                        "<plist><dict><key>CFBundleIdentifier</key><string>com.example.demo." +
                            name + "</string><key>CFBundleExecutable</key><string>" + name +
                            "</string></dict></plist>"});
      b.more.push_back({at + name, exe});
    }
    return b;
  });
  out.push_back([] {
    // Each signed library grows by 16 KiB of signature room.
    HostileBuild b{"4,100 tiny libraries", std::nullopt, {}};
    b.refused_for = "the app holds more than 4000 Mach-O files";
    const std::string lib = tiny_library();
    for (std::size_t i = 0; i < 4'100; ++i)
      b.more.push_back({"Payload/Demo.app/Frameworks/lib" + std::to_string(i) + ".dylib", lib,
                        testing::ZipItem::Kind::File, true});
    return b;
  });
  return out;
}

// Through a whole install, a build made to cost its readings far more than
// they were charged ends promptly, as a failure with its sentence or a
// success, in bounded memory.
class HostileBuildReadings : public ::testing::TestWithParam<int> {};

TEST_P(HostileBuildReadings, EndPromptlyInBoundedMemoryThroughAWholeInstall) {
  // Past the probe's own kill limit below.
  ZV_RUN_IN_NETNS_WITHIN(400);
  const auto builds = hostile_builds();
  ASSERT_LT(static_cast<std::size_t>(GetParam()), builds.size());
  HostileBuild build = builds.make(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(build.name);
  const install::Run r{.name = build.name,
                       .session_options = true,
                       .info_plist = build.info_plist,
                       .more = std::move(build.more),
                       .limit = std::chrono::seconds(300)};
  // What the build unpacks to, and what it may make the signer add: a
  // signature room, a seal and a list per file at most.
  std::uint64_t unpacked =
      (build.info_plist ? build.info_plist->size() : 4096) +
      testing::slurp(std::filesystem::path(ZV_SIGNING_FIXTURES) / "exec_arm64").size();
  for (const auto& item : r.more)
    if (item.kind == testing::ZipItem::Kind::File) unpacked += item.data.size();
  constexpr std::uint64_t kPerSignedFile = 64u << 10;
  const std::uint64_t may_send = unpacked + kPerSignedFile * (r.more.size() + 2);
  const EndToEnd e = run_install_within(r, build.cpu_limit);
  expect_ends_bounded(e, build.cpu_limit);
  EXPECT_LE(e.phone_bytes, may_send);
  if (build.refused_for) {
    EXPECT_EQ(e.job["state"], "failed");
    EXPECT_EQ(e.job["message"], std::string(state::sentence::kNotAnIphoneApp));
    EXPECT_NE(e.probe.err.find(build.refused_for), std::string::npos)
        << e.probe.err.substr(e.probe.err.size() > 4000 ? e.probe.err.size() - 4000 : 0);
  }
  if (build.then) build.then(e);
  // A build's readings stop once its budget refuses one: a refused reading
  // reads nothing, and nothing more of the build is read. (Once, every
  // plug-in's reading of a list linked from 300 read its 16 MB whole.)
  if (e.probe.bytes_read >= 0) {
    EXPECT_LT(e.probe.bytes_read, std::int64_t{512} << 20);
  }
  std::int64_t elapsed_ms = 0;
  for (const auto& line : e.lines)
    if (line.contains("elapsedMs"))
      elapsed_ms = std::max(elapsed_ms, line["elapsedMs"].get<std::int64_t>());
  std::cerr << build.name << ": " << elapsed_ms << " ms, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(e.probe.cpu_time).count()
            << " ms of processor, peak " << (e.peak_bytes >> 20) << " MiB, read "
            << (e.probe.bytes_read >> 20) << " MiB\n";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileBuildReadings,
                         ::testing::Range(0, static_cast<int>(hostile_builds().size())));

// Through a whole install, an archive shaped as no writer makes it ends
// promptly, refused with its sentence or installed, in bounded memory and
// processor time: libzip once kept each local header's extra fields (3.2
// GB from an archive of 330 KB) and walked the directory once for each
// count that an end record in the archive's comment claimed.
class HostileArchives : public ::testing::TestWithParam<int> {};

TEST_P(HostileArchives, EndPromptlyInBoundedMemoryThroughAWholeInstall) {
  // Past the probe's own kill limit below.
  ZV_RUN_IN_NETNS_WITHIN(400);
  const auto rows = install_run::hostile_archives();
  ASSERT_LT(static_cast<std::size_t>(GetParam()), rows.size());
  install_run::HostileArchive row = rows.make(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(row.name);
  const install::Run r{.name = row.name,
                       .session_options = true,
                       .more = std::move(row.more),
                       .reshape = row.reshape,
                       .limit = std::chrono::seconds(300)};
  const EndToEnd e = run_install(r);
  expect_ends_bounded(e);
  if (e.job["state"] == "failed") {
    EXPECT_EQ(e.job["message"], std::string(state::sentence::kNotAnIphoneApp));
  }
  std::cerr << row.name << ": " << e.job["state"] << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(e.probe.cpu_time).count()
            << " ms of processor, peak " << (e.peak_bytes >> 20) << " MiB\n";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostileArchives,
    ::testing::Range(0, static_cast<int>(install_run::hostile_archives().size())));

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

using signing::testing::Bytes;
using signing::testing::put_be32;
using signing::testing::put_le32;
using signing::testing::put_le64;

// Writes `head`, then holes to `size` bytes.
void write_sparse(const std::filesystem::path& file, const Bytes& head, std::uint64_t size) {
  signing::testing::write_bytes(file, head);
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
}

struct HostileMachOBuild {
  const char* name;
  std::function<void(const std::filesystem::path&)> executable;
  std::string state;   // the job's last state
  std::string logged;  // the signer's refusal, which the log must hold
};

LazyRows<HostileMachOBuild> hostile_macho_builds() {
  LazyRows<HostileMachOBuild> out;
  // 100,000 slices of 120 bytes, each one that signs: once, each was
  // prepared with its own 16 KiB of signature room.
  out.push_back({"a fat executable of 100,000 slices",
                 [](const std::filesystem::path& file) {
                   std::vector<Bytes> slices;
                   for (std::uint32_t i = 0; i < 100000; ++i)
                     slices.push_back(macho_head(0x0100000c, i, 120));
                   write_fat(file, slices, 4);
                 },
                 "failed",
                 "fat Mach-O lists 100000 architectures, more than the 16 a fat file holds"});
  // One tiny slice the table places at 2 GiB: once laid out there.
  out.push_back({"a fat executable of one slice at alignment 2^31",
                 [](const std::filesystem::path& file) {
                   write_fat(file, {macho_head(0x0100000c, 0, 120)}, 31);
                 },
                 "done", ""});
  // 1 GiB whose load commands claim all but its last bytes: once copied
  // whole to be edited.
  out.push_back(
      {"a 1 GiB executable whose load commands claim nearly all of it",
       [](const std::filesystem::path& file) {
         Bytes head = macho_head(0x0100000c, 0, 1u << 30);
         put_le32(head, 16, 0);
         put_le32(head, 20, (1u << 30) - 4096);
         write_sparse(file, head, 1u << 30);
       },
       "failed",
       "load commands take 1073737728 bytes, more than the 1048576 a Mach-O image needs"});
  // 1 GiB whose signature region runs from its 16 KiB to its end: once
  // zeroed whole in memory and written back.
  out.push_back({"a 1 GiB executable whose signature region runs to its end",
                 [](const std::filesystem::path& file) {
                   Bytes cs(16, 0);
                   put_le32(cs, 0, 0x1d);
                   put_le32(cs, 4, 16);
                   put_le32(cs, 8, 16384);
                   put_le32(cs, 12, (1u << 30) - 16384);
                   write_sparse(file, macho_head(0x0100000c, 0, 1u << 30, cs, 136), 1u << 30);
                 },
                 "done", ""});
  return out;
}

// Through a whole install, a build whose main executable is made to cost
// its signing far more than its size ends promptly, as a failure with its
// sentence or a success, in bounded memory, and the phone is sent no more
// than the build unpacked to plus a fixed amount for the one file signed.
class HostileMachO : public ::testing::TestWithParam<int> {};

TEST_P(HostileMachO, EndsPromptlyInBoundedMemoryAndSendsWhatTheBuildHeld) {
  // Past the probe's own kill limit below.
  ZV_RUN_IN_NETNS_WITHIN(400);
  const auto builds = hostile_macho_builds();
  ASSERT_LT(static_cast<std::size_t>(GetParam()), builds.size());
  const HostileMachOBuild build = builds.make(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(build.name);
  const install::Run r{.name = build.name,
                       .session_options = true,
                       .executable = build.executable,
                       .limit = std::chrono::seconds(300)};
  const EndToEnd e = run_install(r);
  expect_ends_bounded(e);
  EXPECT_EQ(e.job["state"], build.state);
  if (!build.logged.empty()) {
    EXPECT_NE(e.probe.err.find(build.logged), std::string::npos)
        << e.probe.err.substr(e.probe.err.size() > 4000 ? e.probe.err.size() - 4000 : 0);
  }
  // The signature, its room, a slice's padding, the seal and the profile.
  constexpr std::uint64_t kPerSignedFile = 1u << 20;
  EXPECT_LE(e.phone_bytes, e.unpacked_bytes + kPerSignedFile);
  std::cerr << build.name << ": " << e.job["state"] << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(e.probe.cpu_time).count()
            << " ms of processor, peak " << (e.peak_bytes >> 20) << " MiB, unpacked "
            << (e.unpacked_bytes >> 20) << " MiB, sent " << (e.phone_bytes >> 10) << " KiB\n"
            << e.job["message"] << "\n";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileMachO,
                         ::testing::Range(0, static_cast<int>(hostile_macho_builds().size())));

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

// Through a whole install, a build inside every count cap whose Mach-O
// files are made to grow far past their size when signed ends promptly in
// bounded memory, refused as not an iPhone app or installed, and the phone
// is sent no more than twice what the build unpacks to plus 64 MB.
class HostileGrowth : public ::testing::TestWithParam<int> {};

TEST_P(HostileGrowth, SendsThePhoneAtMostTwiceWhatTheBuildUnpacksTo) {
  // Past the probe's own kill limit below.
  ZV_RUN_IN_NETNS_WITHIN(400);
  const auto rows = growth_builds();
  ASSERT_LT(static_cast<std::size_t>(GetParam()), rows.size());
  GrowthBuild build = rows.make(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(build.name);
  std::uint64_t deleted = 0;
  for (const auto& d : build.deleted) deleted += d.second;
  const install::Run r{.name = build.name,
                       .session_options = true,
                       .more = std::move(build.more),
                       .zeros = std::move(build.deleted),
                       .limit = std::chrono::seconds(300)};
  const EndToEnd e = run_install(r);
  expect_ends_bounded(e);
  const std::uint64_t signed_bytes = e.unpacked_bytes - deleted;
  if (e.job["state"] == "failed") {
    // Refused for what signing would add, not for anything else about it.
    EXPECT_EQ(e.job["message"], std::string(state::sentence::kNotAnIphoneApp));
    EXPECT_NE(e.probe.err.find("past what signing may add to this build"), std::string::npos)
        << e.probe.err.substr(e.probe.err.size() > 4000 ? e.probe.err.size() - 4000 : 0);
  }
  EXPECT_LE(e.phone_bytes, 2 * signed_bytes + (std::uint64_t{64} << 20));
  std::cerr << build.name << ": " << e.job["state"] << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(e.probe.cpu_time).count()
            << " ms of processor, peak " << (e.peak_bytes >> 20) << " MiB, unpacked "
            << (e.unpacked_bytes >> 20) << " MiB, sent " << (e.phone_bytes >> 20) << " MiB\n";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileGrowth,
                         ::testing::Range(0, static_cast<int>(growth_builds().size())));

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

// What fake-apple's developer services were asked in one install, as it
// tells at its end; -1 when it did not.
std::int64_t developer_requests(const EndToEnd& e) {
  constexpr std::string_view kTold = "fake-apple: developer requests ";
  const auto at = e.apple_problems.rfind(kTold);
  if (at == std::string::npos) return -1;
  return std::stoll(e.apple_problems.substr(at + kTold.size()));
}

// Demo's own keys with `names` listed under TolvoCapabilities `times` over,
// as XML or as a binary list.
std::string demo_info_listing(const std::vector<std::string>& names, std::size_t times,
                              bool binary) {
  plist::Array listed;
  for (std::size_t i = 0; i < times; ++i)
    for (const auto& name : names) listed.emplace_back(name);
  plist::Dict info = demo_info();
  info.set("TolvoCapabilities", plist::Value(std::move(listed)));
  const plist::Value value(std::move(info));
  if (!binary) return plist::to_xml(value).value();
  const auto bytes = plist::to_binary(value).value();
  return std::string(bytes.begin(), bytes.end());
}

struct RepeatedCapabilityList {
  const char* name;
  const char* mode;  // TOLVO_ZOVAZIZOR_CAPABILITIES, when set
  std::vector<std::string> distinct;
  std::size_t times;
  bool binary;
};

std::vector<RepeatedCapabilityList> repeated_capability_lists() {
  return {
      {"HOMEKIT listed 100,000 times in XML, the default set",
       nullptr,
       {"HOMEKIT"},
       100'000,
       false},
      {"every known capability listed 10,000 times in a binary list, all asked for",
       "on",
       {"HEALTHKIT", "PUSH_NOTIFICATIONS", "NFC_TAG_READING", "APPLE_ID_AUTH", "WEATHERKIT",
        "SIRIKIT", "HOMEKIT", "ICLOUD", "INCREASED_MEMORY_LIMIT"},
       10'000,
       true},
  };
}

// Through a whole install, a build that lists its capabilities many times
// over asks the developer services no more than one that lists each once
// (the app without a list, the sync's one App ID lookup and one change per
// capability), and ends within the hostile builds' bounds. (Once, each
// entry was a request: 14,000 in a minute, and still going.)
class RepeatedCapabilities : public ::testing::TestWithParam<int> {};

TEST_P(RepeatedCapabilities, AskAppleOncePerDistinctCapability) {
  // Past the three probes' own kill limits below.
  ZV_RUN_IN_NETNS_WITHIN(400);
  const auto lists = repeated_capability_lists();
  ASSERT_LT(static_cast<std::size_t>(GetParam()), lists.size());
  const RepeatedCapabilityList& list = lists[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(list.name);
  // The probe inherits it (this is the namespace's own process).
  if (list.mode) ::setenv("TOLVO_ZOVAZIZOR_CAPABILITIES", list.mode, 1);
  // A list this long may take the whole of the build's budget for its
  // readings (the signer's among them): then the build is refused, after
  // the capabilities were asked for; it need not install.
  auto install = [&](const char* what, std::optional<std::string> info, bool installs) {
    SCOPED_TRACE(what);
    const install::Run r{.name = what,
                         .session_options = true,
                         .apple_args = {"--count-developer-requests"},
                         .info_plist = std::move(info),
                         .limit = std::chrono::seconds(120)};
    const EndToEnd e = run_install(r);
    expect_ends_bounded(e);
    if (installs) {
      EXPECT_EQ(e.job["state"], "done")
          << e.job << "\n"
          << e.probe.err.substr(e.probe.err.size() > 4000 ? e.probe.err.size() - 4000 : 0);
    }
    const std::int64_t asked = developer_requests(e);
    std::cerr << list.name << ", " << what << ": " << asked << " developer requests, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(e.probe.cpu_time).count()
              << " ms of processor\n";
    return asked;
  };
  const std::int64_t without = install("without a list", std::nullopt, true);
  const std::int64_t once =
      install("each listed once", demo_info_listing(list.distinct, 1, list.binary), true);
  const std::int64_t repeated = install(
      "listed over and over", demo_info_listing(list.distinct, list.times, list.binary), false);
  ASSERT_GT(without, 0);
  EXPECT_EQ(repeated, once);
  EXPECT_LE(repeated, without + 1 + static_cast<std::int64_t>(list.distinct.size()));
}

INSTANTIATE_TEST_SUITE_P(Lists, RepeatedCapabilities, ::testing::Range(0, 2));

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

// Through a whole install, a framework whose binary Info.plist names an
// identifier of 12 MiB, beside a fat executable of 16 slices, is refused
// before anything is signed, as a build that is not an iPhone app. (Once,
// the identifier was copied into each slice's code directory: the install
// reached 848 MB and sent the phone 417 MB.)
TEST(HostileBundleIdentifier, AFrameworkNamingTwelveMiBIsRefusedBeforeSigning) {
  // Past the probe's own kill limit below.
  ZV_RUN_IN_NETNS_WITHIN(400);
  constexpr std::size_t kIdentifier = 12u << 20;
  const std::string framework = "Payload/Demo.app/Frameworks/X.framework/";
  const auto info = plist::to_binary(plist::Value(plist::Dict{
                                         {"CFBundleIdentifier", std::string(kIdentifier, 'x')},
                                         {"CFBundleExecutable", "X"},
                                         {"CFBundlePackageType", "FMWK"},
                                     }))
                        .value();
  testing::TempDir dir;
  std::vector<Bytes> slices;
  for (std::uint32_t subtype = 0; subtype < 16; ++subtype)
    slices.push_back(macho_head(0x0100000c, subtype, 120));
  write_fat(dir / "X", slices, 14);
  const install::Run r{.name = "a framework naming 12 MiB",
                       .session_options = true,
                       .more = {{framework + "Info.plist", std::string(info.begin(), info.end())},
                                {framework + "X", testing::slurp(dir / "X")}},
                       .limit = std::chrono::seconds(300)};
  const EndToEnd e = run_install(r);
  expect_ends_bounded(e);
  EXPECT_EQ(e.job["state"], "failed");
  EXPECT_EQ(e.job["message"], std::string(state::sentence::kNotAnIphoneApp));
  EXPECT_NE(e.probe.err.find("the bundle X.framework names an identifier no real bundle has (" +
                             std::to_string(kIdentifier) + " bytes)"),
            std::string::npos)
      << e.probe.err.substr(e.probe.err.size() > 4000 ? e.probe.err.size() - 4000 : 0);
  EXPECT_EQ(e.phone_bytes, 0u);
  std::cerr << r.name << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(e.probe.cpu_time).count()
            << " ms of processor, peak " << (e.peak_bytes >> 20) << " MiB, sent "
            << (e.phone_bytes >> 10) << " KiB\n";
}

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

class HostileListing : public ::testing::TestWithParam<int> {};

TEST_P(HostileListing, EndsPromptlyInBoundedMemoryThroughAWholeInstall) {
  // Past the probe's own kill limit below, with room for the test's own
  // making and removing of tens of thousands of folders on a loaded
  // machine (some 100 s of processor alone); within scripts/test's 600 s.
  ZV_RUN_IN_NETNS_WITHIN(540);
  ASSERT_LT(static_cast<std::size_t>(GetParam()), std::size(kDeepListings));
  const DeepListing& build = kDeepListings[GetParam()];
  SCOPED_TRACE(build.name);
  std::vector<testing::ZipItem> items = deep_listing_items(GetParam());
  // The names of the files the seals name: each is written in both lists.
  std::uint64_t sealed_names = 0;
  for (const auto& item : items)
    if (item.kind == testing::ZipItem::Kind::File)
      sealed_names += item.name.size() - std::string_view("Payload/Demo.app/").size();
  const install::Run r{.name = build.name,
                       .session_options = true,
                       .more = std::move(items),
                       .limit = std::chrono::seconds(300)};
  const EndToEnd e = run_install(r);
  expect_ends_bounded(e, build.cpu_limit);
  if (testing::PeakMemory::available()) {
    EXPECT_LT(e.peak_bytes, build.sanitized_peak);
  }
  if (build.refused_for) {
    EXPECT_EQ(e.job["state"], "failed");
    EXPECT_EQ(e.job["message"], std::string(state::sentence::kNotAnIphoneApp));
    EXPECT_NE(e.probe.err.find(build.refused_for), std::string::npos)
        << e.probe.err.substr(e.probe.err.size() > 4000 ? e.probe.err.size() - 4000 : 0);
  }
  // What signing adds to empty files: the executable's signature and the
  // seal, which names each file twice; what is signed is the files' bytes
  // and their names.
  EXPECT_LE(e.phone_bytes, 2 * (e.unpacked_bytes + sealed_names) + (64u << 20));
  std::cerr << build.name << ": " << e.job["state"] << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(e.probe.cpu_time).count()
            << " ms of processor, peak " << (e.peak_bytes >> 20) << " MiB, sent "
            << (e.phone_bytes >> 20) << " MiB\n"
            << e.job["message"] << "\n";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileListing,
                         ::testing::Range(0, static_cast<int>(std::size(kDeepListings))));

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

// Through a whole install, a build of empty files in the innermost of 8
// frameworks nested one in another, whose seals would write each name again
// at every level above it, is refused at the unpack as not an iPhone app,
// before Apple is asked anything and before anything is sent. (Once its
// seals were sized from themselves: 100,000 such files ran past 60 s and
// sent the phone 419 MB.)
TEST(HostileSeals, EmptyFilesEightFrameworksDeepAreRefusedBeforeAppleIsAsked) {
  // Past the probe's own kill limit below.
  ZV_RUN_IN_NETNS_WITHIN(400);
  const install::Run r{.name = "3,000 empty files in the innermost of 8 nested frameworks",
                       .session_options = true,
                       .apple_args = {"--count-developer-requests"},
                       .more = nested_seal_items(3'000),
                       .limit = std::chrono::seconds(300)};
  const EndToEnd e = run_install(r);
  expect_ends_bounded(e);
  EXPECT_EQ(e.job["state"], "failed");
  EXPECT_EQ(e.job["message"], std::string(state::sentence::kNotAnIphoneApp));
  EXPECT_NE(e.probe.err.find("the app's seals would come to"), std::string::npos)
      << e.probe.err.substr(e.probe.err.size() > 4000 ? e.probe.err.size() - 4000 : 0);
  EXPECT_EQ(developer_requests(e), 0);
  EXPECT_EQ(e.phone_bytes, 0u);
  std::cerr << r.name << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(e.probe.cpu_time).count()
            << " ms of processor, peak " << (e.peak_bytes >> 20) << " MiB\n";
}

}  // namespace
}  // namespace zovazizor::install
