#include "device/usbmux.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "device/mobrix_error.hpp"
#include "device/provider.hpp"
#include "device/run_coro.hpp"
#include "device/sample_pairing.hpp"
#include "fakes/fake_mux.hpp"

namespace zovazizor::device::usbmux_tests {
namespace {

using fakes::FakeMux;
using testing::run_coro;
using K = MobrixError::Kind;

constexpr std::string_view kUdid = "00008030-001A2B3C4D5E6F70";

const MobrixError& mobrix_of(const ErrorChain& chain) {
  const MobrixError* m = chain.find<MobrixError>();
  if (!m) throw std::runtime_error("no MobrixError in: " + chain.full_text());
  return *m;
}

template <class T>
MobrixError error_of(const Result<T>& r) {
  if (r) throw std::runtime_error("expected a failure");
  return mobrix_of(r.error());
}

asio::awaitable<Result<MuxConnection>> open(MuxAddress address, std::uint32_t tag = 0) {
  auto stream = co_await mux_open(address);
  if (!stream) co_return fail(std::move(stream).error());
  co_return MuxConnection(std::move(*stream), tag);
}

std::string xml(std::string_view inner) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n") +
         std::string(inner) + "</dict>\n</plist>\n";
}

std::vector<std::uint8_t> le_header(std::uint32_t length, std::uint32_t tag) {
  std::vector<std::uint8_t> h;
  for (std::uint32_t v : {length, 1u, 8u, tag}) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return h;
}

// ---- golden bytes ----

TEST(MuxRequests, EveryRequestGoesOutByteForByte) {
  FakeMux mux;
  mux.add_phone({.udid = std::string(kUdid), .device_id = 5});
  mux.serve_port(std::string(kUdid), 62078, FakeMux::echo_handler());
  mux.set_pair_record(std::string(kUdid), *pairing_file_to_bytes(testing::sample_pairing_file()));
  const std::uint32_t tag = 0x01020304;

  run_coro([&]() -> asio::awaitable<void> {
    auto c = co_await open(mux.address(), tag);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE((co_await mux_list_devices(*c)).has_value());
    EXPECT_TRUE((co_await mux_read_pair_record(*c, std::string(kUdid))).has_value());
    // (g++ 12 cannot hold an initializer list across co_await: named values only)
    const std::string_view tiny = "<plist version=\"1.0\"><dict/></plist>";
    std::vector<std::uint8_t> record(tiny.begin(), tiny.end());
    EXPECT_TRUE((co_await mux_save_pair_record(*c, std::string("U"), record)).has_value());
    EXPECT_TRUE((co_await mux_delete_pair_record(*c, std::string("U"))).has_value());
    EXPECT_TRUE((co_await mux_read_buid(*c)).has_value());
    auto dc = co_await mux_connect(std::move(*c), 5, 62078, std::string("label"));
    EXPECT_TRUE(dc.has_value());
  }());

  const std::vector<std::string> bodies = {
      xml("\t<key>MessageType</key>\n\t<string>ListDevices</string>\n"
          "\t<key>ClientVersionString</key>\n\t<string>mobrix-lib</string>\n"
          "\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n"),
      xml("\t<key>MessageType</key>\n\t<string>ReadPairRecord</string>\n"
          "\t<key>PairRecordID</key>\n\t<string>00008030-001A2B3C4D5E6F70</string>\n"),
      xml("\t<key>MessageType</key>\n\t<string>SavePairRecord</string>\n"
          "\t<key>PairRecordData</"
          "key>\n\t<data>\n\tPHBsaXN0IHZlcnNpb249IjEuMCI+PGRpY3QvPjwvcGxpc3Q+\n\t</data>\n"
          "\t<key>PairRecordID</key>\n\t<string>U</string>\n"),
      xml("\t<key>MessageType</key>\n\t<string>DeletePairRecord</string>\n"
          "\t<key>PairRecordID</key>\n\t<string>U</string>\n"),
      xml("\t<key>MessageType</key>\n\t<string>ReadBUID</string>\n"),
      // 62078 goes out with its two bytes swapped.
      xml("\t<key>MessageType</key>\n\t<string>Connect</string>\n"
          "\t<key>DeviceID</key>\n\t<integer>5</integer>\n"
          "\t<key>PortNumber</key>\n\t<integer>32498</integer>\n"),
  };
  const auto requests = mux.requests();
  ASSERT_EQ(requests.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(requests[i].message_type);
    auto expected = le_header(static_cast<std::uint32_t>(bodies[i].size() + 16), tag);
    expected.insert(expected.end(), bodies[i].begin(), bodies[i].end());
    EXPECT_EQ(std::string(requests[i].packet.begin(), requests[i].packet.end()),
              std::string(expected.begin(), expected.end()));
  }
  EXPECT_TRUE(mux.violations().empty()) << mux.violations().front();
}

// A request the writer cannot encode is an error, never a header with no body.
TEST(MuxRequests, UnwritableRequestsAreRefusedBeforeSending) {
  plist::Dict not_utf8{{"MessageType", plist::Value("\xC3")}};
  auto a = mux_frame(not_utf8, 1);
  ASSERT_FALSE(a);
  EXPECT_EQ(find_mobrix(a.error())->kind, K::Utf8);
  plist::Dict nul{{"MessageType", plist::Value(std::string("a\0b", 3))}};
  auto b = mux_frame(nul, 1);
  ASSERT_FALSE(b);
  EXPECT_EQ(find_mobrix(b.error())->kind, K::Plist);
}

TEST(MuxRequests, FrameLengthIsBodyPlusSixteen) {
  const auto packet = mux_frame(mux_read_buid_request(), 0xAABBCCDD).value();
  const std::string body = plist::to_xml(plist::Value(mux_read_buid_request())).value();
  ASSERT_EQ(packet.size(), body.size() + 16);
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 16),
            le_header(static_cast<std::uint32_t>(body.size() + 16), 0xAABBCCDD));
}

// ---- device records ----

struct RecordCase {
  std::string name;
  std::string connection_type;
  std::optional<std::vector<std::uint8_t>> address;
  std::optional<MuxConnectionType> expected;  // absent: rejected
  std::string warning;                        // a substring of the warning, or empty
};

MuxConnectionType usb() {
  return {MuxConnectionType::Kind::Usb, {}, {}};
}
MuxConnectionType network(std::string_view ip) {
  return {MuxConnectionType::Kind::Network, asio::ip::make_address(ip), {}};
}
MuxConnectionType unknown(std::string text) {
  return {MuxConnectionType::Kind::Unknown, {}, std::move(text)};
}

std::vector<std::uint8_t> bytes_with(std::initializer_list<std::uint8_t> head, std::size_t size) {
  std::vector<std::uint8_t> b(head);
  b.resize(size, 0);
  return b;
}

TEST(MuxDeviceRecords, ConnectionTypesAndNetworkAddressForms) {
  auto v4 = [](std::initializer_list<std::uint8_t> head, std::size_t size) {
    auto b = bytes_with(head, size);
    if (size >= 8) {
      b[4] = 192;
      b[5] = 168;
      b[6] = 1;
      b[7] = 20;
    }
    return b;
  };
  auto v6 = [](std::initializer_list<std::uint8_t> head, std::size_t size) {
    auto b = bytes_with(head, size);
    if (size >= 24) {
      b[8] = 0xFE;
      b[9] = 0x80;
      b[23] = 0x01;
    }
    return b;
  };
  const std::vector<RecordCase> cases = {
      {"usb ignores the address", "USB", std::vector<std::uint8_t>{1}, usb(), ""},
      {"bare family 2", "Network", v4({2, 0, 0xF2, 0x7E}, 16), network("192.168.1.20"), ""},
      {"len 16 family 2", "Network", v4({16, 2}, 16), network("192.168.1.20"), ""},
      {"ipv4 cut to 12", "Network", v4({2, 0, 0xF2, 0x7E}, 12), std::nullopt,
       "IPv4 address is less than 16 bytes"},
      {"len 16 other family", "Network", v4({16, 30}, 16), unknown("Network 1E"),
       "Expected IPv4 family (02) but got 1E for length 0x10"},
      {"bare family 23", "Network", v6({23}, 28), network("fe80::1"), ""},
      {"len 28 family 23", "Network", v6({28, 23}, 28), network("fe80::1"), ""},
      {"ipv6 cut to 27", "Network", v6({28, 23}, 27), std::nullopt,
       "IPv6 address is less than 28 bytes"},
      {"len 28 other family", "Network", v6({28, 2}, 28), unknown("Network 02"),
       "Expected IPv6 family (17) but got 02 for length 0x1C"},
      {"unlisted family", "Network", bytes_with({30}, 16), unknown("Network 1E"),
       "Unknown IP address protocol: 1E"},
      {"shorter than 8", "Network", bytes_with({2}, 7), std::nullopt,
       "Device address bytes len < 8"},
      {"no address", "Network", std::nullopt, std::nullopt,
       "Device is network attached, but has no network info"},
      {"lower-case usb", "usb", std::nullopt, unknown("usb"), ""},
      {"other type", "Bluetooth", std::nullopt, unknown("Bluetooth"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto device = mux_device_from_record({7, c.connection_type, c.address, "SERIAL"});
    ASSERT_EQ(device.has_value(), c.expected.has_value());
    if (device) {
      EXPECT_EQ(device->connection_type, *c.expected) << debug_string(device->connection_type);
      EXPECT_EQ(device->udid, "SERIAL");
      EXPECT_EQ(device->device_id, 7u);
    }
    bool warned = c.warning.empty();
    for (const auto& line : capture.lines()) {
      if (!c.warning.empty() && line.find(c.warning) != std::string::npos &&
          line.find("WARN") != std::string::npos) {
        warned = true;
      }
    }
    EXPECT_TRUE(warned) << "missing warning: " << c.warning;
  }
}

TEST(MuxDeviceRecords, DebugTextsOfConnectionTypes) {
  EXPECT_EQ(debug_string(usb()), "Usb");
  EXPECT_EQ(debug_string(network("192.168.1.20")), "Network(192.168.1.20)");
  EXPECT_EQ(debug_string(unknown("usb")), "Unknown(\"usb\")");
}

plist::Dict entry(plist::Value id, plist::Dict props) {
  plist::Dict e;
  e.set("DeviceID", std::move(id));
  e.set("Properties", plist::Value(std::move(props)));
  return e;
}
plist::Dict props(std::string type, std::string serial) {
  plist::Dict p;
  p.set("ConnectionType", plist::Value(std::move(type)));
  p.set("SerialNumber", plist::Value(std::move(serial)));
  return p;
}
plist::Dict list_reply(plist::Array entries) {
  plist::Dict d;
  d.set("DeviceList", plist::Value(std::move(entries)));
  return d;
}

TEST(MuxDeviceRecords, ListRepliesParsedStrictly) {
  struct Case {
    std::string name;
    plist::Dict reply;
    std::optional<std::size_t> count;  // absent: the call fails with Plist
    std::string message;
  };
  plist::Dict no_serial;
  no_serial.set("ConnectionType", plist::Value("USB"));
  plist::Dict number_only;
  number_only.set("Number", plist::Value(0));
  plist::Dict network_no_addr = props("Network", "B");
  plist::Dict wrong_addr_type = props("Network", "B");
  wrong_addr_type.set("NetworkAddress", plist::Value("192.168.1.1"));
  const std::vector<Case> cases = {
      {"empty list", list_reply({}), 0, ""},
      {"only Number", number_only, std::nullopt, "missing field `DeviceList`"},
      {"two good, one rejected",
       list_reply({plist::Value(entry(1, props("USB", "A"))),
                   plist::Value(entry(2, network_no_addr)),
                   plist::Value(entry(3, props("USB", "A")))}),
       2, ""},
      {"missing serial", list_reply({plist::Value(entry(1, no_serial))}), std::nullopt,
       "missing field `SerialNumber`"},
      {"device id over 32 bits",
       list_reply({plist::Value(entry(std::int64_t{1} << 32, props("USB", "A")))}), std::nullopt,
       "DeviceID"},
      {"negative device id", list_reply({plist::Value(entry(-1, props("USB", "A")))}), std::nullopt,
       "DeviceID"},
      {"device id as string", list_reply({plist::Value(entry("1", props("USB", "A")))}),
       std::nullopt, "DeviceID"},
      {"address not data", list_reply({plist::Value(entry(1, wrong_addr_type))}), std::nullopt,
       "NetworkAddress"},
      {"DeviceList not an array",
       [] {
         plist::Dict d;
         d.set("DeviceList", plist::Value("x"));
         return d;
       }(),
       std::nullopt, "DeviceList"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = mux_parse_device_list(c.reply);
    if (!c.count) {
      ASSERT_FALSE(records.has_value());
      const auto& m = mobrix_of(records.error());
      EXPECT_EQ(m.kind, K::Plist);
      EXPECT_NE(m.text.find(c.message), std::string::npos) << m.text;
      continue;
    }
    ASSERT_TRUE(records.has_value()) << records.error().full_text();
    std::size_t kept = 0;
    for (auto& r : *records) kept += mux_device_from_record(r).has_value();
    EXPECT_EQ(kept, *c.count);
  }
}

TEST(MuxRequests, ListsUsbAndNetworkEntriesInOrderWithoutDeduplication) {
  FakeMux mux;
  mux.add_phone({.udid = "A", .device_id = 1});
  mux.add_phone(
      {.udid = "A",
       .device_id = 2,
       .connection_type = "Network",
       .network_address = FakeMux::sockaddr_in_bytes(asio::ip::make_address_v4("10.0.0.7"))});
  mux.add_phone(
      {.udid = "B",
       .device_id = 3,
       .connection_type = "Network",
       .network_address = FakeMux::sockaddr_in6_bytes(asio::ip::make_address_v6("fe80::aa"))});
  auto devices = run_coro([&]() -> asio::awaitable<Result<std::vector<MuxDevice>>> {
    auto c = co_await open(mux.address());
    if (!c) co_return fail(std::move(c).error());
    co_return co_await mux_list_devices(*c);
  }());
  ASSERT_TRUE(devices.has_value()) << devices.error().full_text();
  const std::vector<MuxDevice> expected = {
      {usb(), "A", 1}, {network("10.0.0.7"), "A", 2}, {network("fe80::aa"), "B", 3}};
  EXPECT_EQ(*devices, expected);
}

// ---- replies of the other requests ----

plist::Dict number_reply(plist::Value n) {
  plist::Dict d;
  d.set("MessageType", plist::Value("Result"));
  d.set("Number", std::move(n));
  return d;
}

TEST(MuxRequests, SaveAndDeleteSucceedOnlyOnIntegerZero) {
  struct Case {
    std::optional<plist::Dict> reply;
    bool ok;
  };
  const std::vector<Case> cases = {
      {number_reply(0), true},   {number_reply("0"), false}, {number_reply(1), false},
      {number_reply(-1), false}, {plist::Dict{}, false},
  };
  for (const char* op : {"SavePairRecord", "DeletePairRecord"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(op) + " " + pretty_plist_dict(*c.reply));
      FakeMux mux;
      mux.script_reply(*c.reply);
      auto r = run_coro([&]() -> asio::awaitable<Status> {
        auto conn = co_await open(mux.address());
        if (!conn) co_return fail(std::move(conn).error());
        if (std::string(op) == "SavePairRecord") {
          const std::string_view tiny = "<plist version=\"1.0\"><dict/></plist>";
          std::vector<std::uint8_t> record(tiny.begin(), tiny.end());
          co_return co_await mux_save_pair_record(*conn, std::string("U"), record);
        }
        co_return co_await mux_delete_pair_record(*conn, std::string("U"));
      }());
      EXPECT_EQ(r.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(to_string(error_of(r)), "unexpected response from device: " + std::string(op) +
                                              " did not return success");
      }
    }
  }
}

TEST(MuxRequests, PairRecordsSaveReadDeleteAgainstTheMultiplexer) {
  FakeMux mux;
  const auto record = testing::sample_pairing_file();
  auto outcome = run_coro([&]() -> asio::awaitable<Result<PairingFile>> {
    auto c = co_await open(mux.address());
    if (!c) co_return fail(std::move(c).error());
    auto bytes = pairing_file_to_bytes(record);
    if (auto r = co_await mux_save_pair_record(*c, std::string(kUdid), *bytes); !r) {
      co_return fail(std::move(r).error());
    }
    co_return co_await mux_read_pair_record(*c, std::string(kUdid));
  }());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().full_text();
  EXPECT_EQ(*outcome, record);

  auto after_delete = run_coro([&]() -> asio::awaitable<Result<PairingFile>> {
    auto c = co_await open(mux.address());
    if (!c) co_return fail(std::move(c).error());
    if (auto r = co_await mux_delete_pair_record(*c, std::string(kUdid)); !r) {
      co_return fail(std::move(r).error());
    }
    co_return co_await mux_read_pair_record(*c, std::string(kUdid));
  }());
  ASSERT_FALSE(after_delete.has_value());
  EXPECT_EQ(to_string(error_of(after_delete)),
            "unexpected response from device: missing PairRecordData in pair record response");
  EXPECT_FALSE(mux.pair_record(std::string(kUdid)).has_value());
  EXPECT_TRUE(mux.violations().empty());
}

TEST(MuxRequests, ReadPairRecordAndBuidReplies) {
  struct Case {
    std::string name;
    plist::Dict reply;
    bool buid;          // ReadBUID, else ReadPairRecord
    std::string error;  // empty: success
  };
  plist::Dict record_as_string;
  record_as_string.set("PairRecordData", plist::Value("not data"));
  plist::Dict garbage_record;
  garbage_record.set("PairRecordData", plist::Value(plist::Data{'x', 'y'}));
  plist::Dict good_buid;
  good_buid.set("BUID", plist::Value("ABC"));
  plist::Dict buid_int;
  buid_int.set("BUID", plist::Value(5));
  const std::vector<Case> cases = {
      {"record as string", record_as_string, false,
       "unexpected response from device: missing PairRecordData in pair record response"},
      {"refusal", number_reply(2), false,
       "unexpected response from device: missing PairRecordData in pair record response"},
      {"record not a plist", garbage_record, false,
       "unexpected response from device: failed to parse raw pairing file from bytes"},
      {"buid", good_buid, true, ""},
      {"buid as integer", buid_int, true,
       "unexpected response from device: missing BUID string in ReadBUID response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMux mux;
    mux.script_reply(c.reply);
    auto error = run_coro([&]() -> asio::awaitable<std::string> {
      auto conn = co_await open(mux.address());
      if (!conn) co_return conn.error().full_text();
      if (c.buid) {
        auto r = co_await mux_read_buid(*conn);
        if (r) {
          EXPECT_EQ(*r, "ABC");
          co_return "";
        }
        co_return to_string(mobrix_of(r.error()));
      }
      auto r = co_await mux_read_pair_record(*conn, std::string("U"));
      co_return r ? std::string() : to_string(mobrix_of(r.error()));
    }());
    EXPECT_EQ(error, c.error);
  }
}

TEST(MuxRequests, ConnectResultNumbers) {
  struct Case {
    std::optional<plist::Dict> reply;  // absent: the fake's own answer
    std::uint32_t device_id;
    std::string error;  // display text; empty: success
  };
  const std::string unknown_code =
      "unexpected response from device: unknown usbmuxd connect error code";
  const std::vector<Case> cases = {
      {std::nullopt, 5, ""},
      {std::nullopt, 99, "bad device"},  // the fake does not know this device
      {number_reply(1), 5, "bad command"},
      {number_reply(2), 5, "bad device"},
      {number_reply(3), 5, "device refused connection"},
      {number_reply(6), 5, "usb bad version"},
      {number_reply(5), 5, unknown_code},
      {number_reply(4), 5, unknown_code},
      {number_reply(-3), 5, unknown_code},
      {number_reply(std::uint64_t{1} << 63), 5, unknown_code},
      {number_reply("0"), 5,
       "unexpected response from device: missing Number field in usbmuxd connect response"},
      {plist::Dict{}, 5,
       "unexpected response from device: missing Number field in usbmuxd connect response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply ? pretty_plist_dict(*c.reply) : "fake");
    FakeMux mux;
    mux.add_phone({.udid = "A", .device_id = 5});
    mux.serve_port("A", 62078, FakeMux::echo_handler());
    if (c.reply) mux.script_reply(*c.reply);
    auto outcome = run_coro([&]() -> asio::awaitable<std::string> {
      auto conn = co_await open(mux.address());
      if (!conn) co_return conn.error().full_text();
      auto dc = co_await mux_connect(std::move(*conn), c.device_id, 62078, std::string("my-label"));
      if (!dc) co_return to_string(mobrix_of(dc.error()));
      EXPECT_EQ(dc->label, "my-label");
      EXPECT_FALSE(dc->udid.has_value());
      // The stream now reaches the phone's port: the echo comes back.
      const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
      auto w = co_await dc->stream->write_all(ping);
      EXPECT_TRUE(w.has_value());
      auto back = co_await read_raw(*dc, 4);
      EXPECT_TRUE(back.has_value());
      if (back) {
        EXPECT_EQ(*back, ping);
      }
      co_return "";
    }());
    EXPECT_EQ(outcome, c.error);
  }
}

TEST(MuxRequests, ConnectToAPortNobodyServesIsRefused) {
  FakeMux mux;
  mux.add_phone({.udid = "A", .device_id = 5});
  auto r = run_coro([&]() -> asio::awaitable<Result<DeviceConnection>> {
    auto conn = co_await open(mux.address());
    if (!conn) co_return fail(std::move(conn).error());
    co_return co_await mux_connect(std::move(*conn), 5, 1234, std::string("l"));
  }());
  const auto e = error_of(r);
  ASSERT_NE(e.muxd(), nullptr);
  EXPECT_EQ(e.muxd()->kind, MuxdError::Kind::ConnectionRefused);
}

// ---- transport ----

TEST(MuxTransport, RepliesInOtherFormsAreAccepted) {
  FakeMux mux;
  plist::Dict d;
  d.set("BUID", plist::Value("BIN"));
  const auto binary = plist::to_binary(plist::Value(d)).value();
  mux.script_reply_body(binary);
  mux.script_reply(number_reply(7));
  auto r = run_coro([&]() -> asio::awaitable<Status> {
    auto conn = co_await open(mux.address(), 42);
    if (!conn) co_return fail(std::move(conn).error());
    auto buid = co_await mux_read_buid(*conn);
    EXPECT_TRUE(buid.has_value());
    if (buid) {
      EXPECT_EQ(*buid, "BIN");
    }
    // A non-zero Number is still a dictionary to the reader.
    if (auto s = co_await mux_send_plist(*conn, mux_read_buid_request()); !s) co_return s;
    auto reply = co_await mux_read_plist(*conn);
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(reply->get_int("Number"), 7);
    }
    co_return Status{};
  }());
  EXPECT_TRUE(r.has_value());
}

TEST(MuxTransport, ReplyTagAndVersionAreNotChecked) {
  // A raw peer that answers with another version, message type and tag.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto address =
      MuxAddress::tcp(asio::ip::address_v4::loopback(), acceptor.local_endpoint().port());
  plist::Dict d;
  d.set("BUID", plist::Value("X"));
  const std::string body = plist::to_xml(plist::Value(d)).value();
  auto peer = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::vector<std::uint8_t> header(16);
    co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
    std::vector<std::uint8_t> rest(header[0] | header[1] << 8 | header[2] << 16);
    rest.resize(rest.size() - 16);
    co_await asio::async_read(socket, asio::buffer(rest), asio::use_awaitable);
    std::vector<std::uint8_t> reply;
    for (std::uint32_t v : {static_cast<std::uint32_t>(body.size() + 16), 0u, 1u, 999u}) {
      for (int i = 0; i < 4; ++i) reply.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    reply.insert(reply.end(), body.begin(), body.end());
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
  };
  asio::co_spawn(io, peer(), asio::detached);
  // Named: a coroutine lambda's captures live in the closure, which must outlive the run.
  auto client = [&]() -> asio::awaitable<Result<std::string>> {
    auto conn = co_await open(address, 1);
    if (!conn) co_return fail(std::move(conn).error());
    co_return co_await mux_read_buid(*conn);
  };
  auto future = asio::co_spawn(io, client(), asio::use_future);
  io.run_for(std::chrono::seconds(30));
  auto r = future.get();
  ASSERT_TRUE(r.has_value()) << r.error().full_text();
  EXPECT_EQ(*r, "X");
}

TEST(MuxTransport, FaultsOnEveryRequestBecomeClearErrors) {
  struct FaultCase {
    FakeMux::Fault fault;
    K kind;
    std::string detail;  // in the chain's full text
  };
  const std::vector<FaultCase> faults = {
      {FakeMux::Fault::CloseWithoutReply, K::Socket, "early eof"},
      {FakeMux::Fault::HalfHeader, K::Socket, "early eof"},
      {FakeMux::Fault::HeaderOnly, K::Socket, "early eof"},
      {FakeMux::Fault::PartialBody, K::Socket, "early eof"},
      {FakeMux::Fault::LengthBelow16, K::UnexpectedResponse, "shorter than its 16-byte header"},
      {FakeMux::Fault::Oversized, K::UnexpectedResponse, "limit"},
      {FakeMux::Fault::GarbageBody, K::Plist, ""},
      {FakeMux::Fault::ArrayBody, K::Plist, "dictionary"},
  };
  struct Request {
    std::string name;
    std::function<asio::awaitable<std::optional<ErrorChain>>(MuxConnection)> run;
  };
  auto as_error = [](auto r) -> std::optional<ErrorChain> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Request> requests = {
      {"ListDevices",
       [&](MuxConnection c) -> asio::awaitable<std::optional<ErrorChain>> {
         co_return as_error(co_await mux_list_devices(c));
       }},
      {"ReadPairRecord",
       [&](MuxConnection c) -> asio::awaitable<std::optional<ErrorChain>> {
         co_return as_error(co_await mux_read_pair_record(c, std::string("A")));
       }},
      {"SavePairRecord",
       [&](MuxConnection c) -> asio::awaitable<std::optional<ErrorChain>> {
         std::vector<std::uint8_t> record(1, 1);
         co_return as_error(co_await mux_save_pair_record(c, std::string("A"), record));
       }},
      {"DeletePairRecord",
       [&](MuxConnection c) -> asio::awaitable<std::optional<ErrorChain>> {
         co_return as_error(co_await mux_delete_pair_record(c, std::string("A")));
       }},
      {"ReadBUID",
       [&](MuxConnection c) -> asio::awaitable<std::optional<ErrorChain>> {
         co_return as_error(co_await mux_read_buid(c));
       }},
      {"Connect",
       [&](MuxConnection c) -> asio::awaitable<std::optional<ErrorChain>> {
         co_return as_error(co_await mux_connect(std::move(c), 1, 62078, std::string("l")));
       }},
  };
  FakeMux mux;
  mux.add_phone({.udid = "A", .device_id = 1});
  mux.serve_port("A", 62078, FakeMux::echo_handler());
  for (const auto& req : requests) {
    for (const auto& f : faults) {
      SCOPED_TRACE(req.name + " fault " + std::to_string(static_cast<int>(f.fault)));
      mux.inject_fault(f.fault);
      auto error = run_coro([&]() -> asio::awaitable<std::optional<ErrorChain>> {
        auto conn = co_await open(mux.address());
        if (!conn) co_return conn.error();
        co_return co_await req.run(std::move(*conn));
      }());
      ASSERT_TRUE(error.has_value());
      const auto& m = mobrix_of(*error);
      EXPECT_EQ(m.kind, f.kind) << error->full_text();
      EXPECT_NE(error->full_text().find(f.detail), std::string::npos) << error->full_text();
    }
  }
  EXPECT_TRUE(mux.violations().empty());
}

TEST(MuxTransport, NothingListeningIsASocketError) {
  // Bind a port, then free it, so nothing listens there.
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  auto r = run_coro(mux_open(MuxAddress::tcp(asio::ip::address_v4::loopback(), port)));
  EXPECT_EQ(error_of(r).kind, K::Socket);
  auto u = run_coro(mux_open(MuxAddress::unix_socket("/nonexistent/dir/usbmuxd")));
  EXPECT_EQ(error_of(u).kind, K::Socket);
}

TEST(MuxTransport, UnixSocketMultiplexer) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv-mux-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    FakeMux mux(FakeMux::Options{.unix_path = dir / "usbmuxd"});
    mux.add_phone({.udid = "A", .device_id = 1});
    mux.serve_port("A", 62078, FakeMux::echo_handler());
    EXPECT_EQ(mux.address_text(), "UNIX:" + (dir / "usbmuxd").string());
    auto parsed = parse_mux_address(mux.address_text());
    ASSERT_TRUE(parsed.has_value());
    UsbmuxdProvider provider(*parsed, 0, "A", 1, "lbl");
    auto r = run_coro([&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
      auto dc = co_await provider.connect(62078);
      if (!dc) co_return fail(std::move(dc).error());
      const std::vector<std::uint8_t> hello = {'h', 'i'};
      if (auto w = co_await dc->stream->write_all(hello); !w) co_return fail(std::move(w).error());
      co_return co_await read_raw(*dc, 2);
    }());
    ASSERT_TRUE(r.has_value()) << r.error().full_text();
    EXPECT_EQ(*r, (std::vector<std::uint8_t>{'h', 'i'}));
  }
  std::filesystem::remove_all(dir);
}

// ---- addresses ----

// The longest path a socket address holds (sun_path less its terminating
// zero) and one byte more.
const std::string kLongestSocketPath = "/" + std::string(106, 'p');
const std::string kTooLongSocketPath = kLongestSocketPath + "p";

TEST(MuxAddresses, ParseForms) {
  struct Case {
    std::string text;
    std::optional<std::string> debug;
  };
  const std::vector<Case> cases = {
      {"UNIX:" + kLongestSocketPath, "UnixSocket(\"" + kLongestSocketPath + "\")"},
      {"UNIX:" + kTooLongSocketPath, std::nullopt},
      {"127.0.0.1:27015", "TcpSocket(127.0.0.1:27015)"},
      {"[::1]:27015", "TcpSocket([::1]:27015)"},
      {"UNIX:/var/run/usbmuxd", "UnixSocket(\"/var/run/usbmuxd\")"},
      {"10.1.2.3:0", "TcpSocket(10.1.2.3:0)"},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"::1:27015", std::nullopt},
      {"localhost:27015", std::nullopt},
      {"127.1:27015", std::nullopt},
      {"UNIX:", std::nullopt},
      {"unix:/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_mux_address(c.text);
    ASSERT_EQ(a.has_value(), c.debug.has_value());
    if (a) {
      EXPECT_EQ(debug_string(*a), *c.debug);
      EXPECT_EQ(parse_mux_address(address_text(*a)), a);
    }
  }
}

// USBMUXD_SOCKET_ADDRESS names a TCP address or a UNIX socket; anything
// else, like no value, means the system multiplexer's socket, never a
// loopback port that any local user could listen on.
TEST(MuxAddresses, EnvironmentNamesTheAddressElseTheSystemSocket) {
  const char* old = std::getenv("USBMUXD_SOCKET_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const std::string saved_path = system_mux_socket_path();
  set_system_mux_socket_path("/tmp/zv-test-no-such-mux");
  const auto system_socket = MuxAddress::unix_socket("/tmp/zv-test-no-such-mux");
  const std::string too_long = "UNIX:" + kTooLongSocketPath;
  struct Case {
    const char* env;  // nullptr: unset
    MuxAddress want;
  };
  const Case cases[] = {
      {"127.0.0.1:4242", MuxAddress::tcp(asio::ip::address_v4::loopback(), 4242)},
      {"127.0.0.1:27015", MuxAddress::tcp(asio::ip::address_v4::loopback(), 27015)},
      {"[::1]:5000", MuxAddress::tcp(asio::ip::address_v6::loopback(), 5000)},
      {"UNIX:/tmp/x", MuxAddress::unix_socket("/tmp/x")},
      {"garbage", system_socket},
      {"localhost:27015", system_socket},
      {"127.0.0.1", system_socket},
      {"UNIX:", system_socket},
      {"UNIX:/tmp/\xff", system_socket},
      {too_long.c_str(), system_socket},
      {"", system_socket},
      {nullptr, system_socket},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("USBMUXD_SOCKET_ADDRESS", c.env, 1);
    } else {
      ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    EXPECT_EQ(mux_address_from_env(), c.want) << (c.env ? c.env : "unset");
  }
  EXPECT_EQ(default_mux_address(), system_socket);
  EXPECT_TRUE(is_system_mux_address(system_socket));
  EXPECT_FALSE(is_system_mux_address(MuxAddress::unix_socket("/tmp/x")));
  set_system_mux_socket_path(saved_path);
  if (saved) {
    ::setenv("USBMUXD_SOCKET_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }
}

// A path that leads to the system socket's place names the system
// multiplexer, whichever linked folder it goes through, and whether the
// socket is there or not (it comes and goes with the cable).
TEST(MuxAddresses, APathToTheSystemSocketsPlaceIsTheSystemMultiplexer) {
  namespace fs = std::filesystem;
  const std::string saved_path = system_mux_socket_path();
  const fs::path root = fs::temp_directory_path() / ("zv-mux-place-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "run");
  fs::create_directories(root / "var");
  fs::create_directory_symlink("../run", root / "var" / "run");
  set_system_mux_socket_path((root / "var/run/usbmuxd").string());
  struct Case {
    MuxAddress address;
    bool system;
  };
  const Case cases[] = {
      {MuxAddress::unix_socket((root / "var/run/usbmuxd").string()), true},
      {MuxAddress::unix_socket((root / "run/usbmuxd").string()), true},
      {MuxAddress::unix_socket((root / "var/run/../run/./usbmuxd").string()), true},
      {MuxAddress::unix_socket((root / "run/other").string()), false},
      {MuxAddress::unix_socket((root / "var/usbmuxd").string()), false},
      {MuxAddress::tcp(asio::ip::address_v4::loopback(), 27015), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_system_mux_address(c.address), c.system) << debug_string(c.address);
  // As Debian lays the folders out, with the socket's own default path.
  set_system_mux_socket_path(std::string(kSystemMuxSocketPath));
  if (fs::is_symlink("/var/run") && fs::equivalent("/var/run", "/run")) {
    EXPECT_TRUE(is_system_mux_address(*parse_mux_address("UNIX:/run/usbmuxd")));
  }
  set_system_mux_socket_path(saved_path);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zovazizor::device::usbmux_tests
