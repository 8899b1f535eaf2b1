// AFC packets, byte for byte, and the AFC client against the simulated
// phone's AFC service over a real folder.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/log.hpp"
#include "device/afc.hpp"
#include "device/lockdown.hpp"
#include "device/run_coro.hpp"
#include "device/tls.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::device {
namespace {

using fakes::FakeAfc;
using fakes::FakeMux;
using fakes::FakePhone;
using testing::run_coro;

constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";

Bytes le(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Afc, RequestGoldenBytes) {
  AfcConnection c;
  const std::string path = "/PublicStaging/a.ipa1";  // 21 bytes
  ASSERT_EQ(path.size(), 21u);
  Bytes hp = le(3);
  hp.insert(hp.end(), path.begin(), path.end());
  const AfcPacket open = afc_make_request(c, AfcOpcode::FileOpen, hp, {});
  EXPECT_EQ(afc_packet_to_bytes(open),
            concat({{'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'}, le(69), le(69), le(0), le(13), hp}));
  const AfcPacket write = afc_make_request(c, AfcOpcode::Write, le(7), {1, 2, 3});
  EXPECT_EQ(afc_packet_to_bytes(write), concat({{'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'},
                                                le(51),
                                                le(48),
                                                le(1),
                                                le(16),
                                                le(7),
                                                {1, 2, 3}}));
  EXPECT_EQ(c.packet_num, 2u);
}

// A port that answers any request with the given bytes.
struct RawRig {
  FakeMux mux;
  UsbmuxdProvider provider{mux.address(), 1, kUdid, 1, "t"};
  RawRig() { mux.add_phone({.udid = kUdid, .device_id = 1}); }
  // Runs `request` on a connection whose peer answers with `bytes`.
  template <class T>
  Result<T> answer_with(Bytes bytes,
                        std::function<asio::awaitable<Result<T>>(AfcConnection&)> request) {
    mux.serve_port(kUdid, 1000, [bytes](PlainStream s) -> asio::awaitable<void> {
      DeviceStream stream(std::move(s));
      std::array<std::uint8_t, 40> h{};
      if (!co_await stream.read_exact(h)) co_return;
      co_await stream.write_all(bytes);
      std::array<std::uint8_t, 1> more{};
      co_await stream.read_exact(more);
    });
    return run_coro([&]() -> asio::awaitable<Result<T>> {
      auto conn = co_await provider.connect(1000);
      AfcConnection afc{std::move(*conn)};
      co_return co_await request(afc);
    }());
  }
  Result<AfcPacket> reply_with(Bytes bytes) {
    return answer_with<AfcPacket>(std::move(bytes),
                                  [](AfcConnection& afc) { return afc_read_dir(afc, ""); });
  }
};

Bytes header(std::uint64_t magic, std::uint64_t entire, std::uint64_t hlen, std::uint64_t op) {
  return concat({le(magic), le(entire), le(hlen), le(0), le(op)});
}

TEST(Afc, ReplyHeadersAndStatusCodes) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::optional<AfcError> afc;
    std::string unexpected;
  };
  const std::uint64_t m = kAfcMagic;
  const std::vector<Case> cases = {
      {"op 31 with bad magic", header(1, 40, 40, 31), AfcError::UnknownOpcode, ""},
      {"status with bad magic", header(1, 48, 48, 1), AfcError::InvalidMagic, ""},
      {"status 8", concat({header(m, 48, 48, 1), le(8)}), AfcError::ObjectNotFound, ""},
      {"status 27", concat({header(m, 48, 48, 1), le(27)}), AfcError::UnknownError, ""},
      {"status 1", concat({header(m, 48, 48, 1), le(1)}), AfcError::UnknownError, ""},
      {"short status", concat({header(m, 44, 44, 1), {0, 0, 0, 0}}), std::nullopt,
       "AFC error status response too short for error code"},
      {"header length below 40", header(m, 40, 8, 2), std::nullopt, "lengths out of range"},
      {"entire below header", header(m, 40, 48, 2), std::nullopt, "lengths out of range"},
      {"huge payload", header(m, ~0ull, 40, 2), std::nullopt, "lengths out of range"},
  };
  for (const auto& c : cases) {
    RawRig rig;
    auto r = rig.reply_with(c.bytes);
    ASSERT_FALSE(r) << c.name;
    const auto* e = find_mobrix(r.error());
    if (c.afc) {
      EXPECT_EQ(e->afc_code(), c.afc) << c.name;
    } else {
      EXPECT_EQ(e->kind, MobrixError::Kind::UnexpectedResponse) << c.name;
      EXPECT_NE(e->text.find(c.unexpected), std::string::npos) << c.name << ": " << e->text;
    }
  }
  RawRig rig;
  auto not_found = rig.reply_with(concat({header(m, 48, 48, 1), le(8)}));
  EXPECT_EQ(to_string(*find_mobrix(not_found.error())), "afc error: Object not found");
  RawRig ok_rig;
  auto ok = ok_rig.reply_with(concat({header(m, 48, 48, 1), le(0)}));
  EXPECT_TRUE(ok);
  RawRig data_rig;
  auto data = data_rig.reply_with(concat({header(m, 45, 40, 2), {'a', 0, 'b', 'c', 0}}));
  EXPECT_EQ(afc_dir_names(data.value()), (std::vector<std::string>{"a", "bc"}));
}

// A listing reply of up to 64 MiB would otherwise keep a string per name.
TEST(Afc, DirNamesAreBoundedInCountAndInBytesCharged) {
  const auto listing = [](std::size_t count, const std::string& name) {
    AfcPacket reply;
    for (std::size_t i = 0; i < count; ++i) {
      reply.payload.insert(reply.payload.end(), name.begin(), name.end());
      reply.payload.push_back(0);
    }
    return reply;
  };
  const auto charged = [](const std::vector<std::string>& names) {
    std::size_t total = 0;
    for (const auto& n : names) total += n.size() + sizeof(std::string);
    return total;
  };
  struct Case {
    const char* what;
    AfcPacket reply;
    std::size_t kept;
    bool cut;
  };
  const std::string long_name(300 * 1024, 'n');
  const Case cases[] = {
      {"two megabytes of one-letter names", listing(1'000'000, "a"), kAfcMaxDirNames, true},
      {"ten names of 300 KiB", listing(10, long_name), 3, true},
      {"a real folder", listing(40, "App-2026-12-13-190642.ips"), 40, false},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    const auto names = afc_dir_names(c.reply);
    EXPECT_EQ(names.size(), c.kept) << c.what;
    EXPECT_LE(charged(names), kAfcMaxDirNameBytes) << c.what;
    const auto lines = capture.lines();
    if (c.cut) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_TRUE(lines[0].ends_with("afc: the phone's folder listing is cut after " +
                                     std::to_string(c.kept) + " names"))
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

// Each line the AFC client logs at error level before a failure, with its
// level and exact text.
TEST(Afc, ErrorLinesCarryTheirTextAtErrorLevel) {
  const std::uint64_t m = kAfcMagic;
  struct Case {
    std::string name;
    Bytes reply;
    bool open;  // a FileOpen, else a ReadDir
    std::string line;
  };
  const std::vector<Case> cases = {
      {"Status without a code", concat({header(m, 44, 44, 1), {0, 0, 0, 0}}), false,
       "ERROR afc: AFC returned error opcode, but not a code"},
      {"FileOpen reply without a descriptor", concat({header(m, 44, 44, 14), {1, 2, 3, 4}}), true,
       "ERROR afc: Header payload fd is less than 8 bytes"},
  };
  for (const auto& c : cases) {
    RawRig rig;
    log::Capture capture;
    auto r =
        rig.answer_with<bool>(c.reply, [&](AfcConnection& afc) -> asio::awaitable<Result<bool>> {
          if (c.open) {
            auto f = co_await afc_file_open(afc, "/PublicStaging/x");
            if (!f) co_return fail(std::move(f).error());
          } else {
            auto d = co_await afc_read_dir(afc, "/");
            if (!d) co_return fail(std::move(d).error());
          }
          co_return true;
        });
    EXPECT_FALSE(r) << c.name;
    std::vector<std::string> errors;
    for (const auto& line : capture.lines()) {
      if (line.find(" afc: ") == std::string::npos) continue;
      if (line.find("ERROR ") != std::string::npos)
        errors.push_back(line.substr(line.find("ERROR ")));
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.line}) << c.name;
  }
}

// A packet's bytes leave straight from its parts, in pieces of at most 64 KiB;
// on the wire they are exactly the serialised packet, whichever part a piece
// boundary falls in.
TEST(Afc, SentBytesAreTheSerialisedPacket) {
  struct Case {
    std::size_t header_payload, payload;
  };
  const std::vector<Case> cases = {
      {0, 0}, {8, 65488}, {8, 65489}, {8, 1048576}, {70000, 130000}, {65496, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.header_payload) + "+" + std::to_string(c.payload));
    Bytes hp(c.header_payload), payload(c.payload);
    for (std::size_t i = 0; i < hp.size(); ++i) hp[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    AfcConnection numbering;
    numbering.packet_num = 5;
    const AfcPacket packet = afc_make_request(numbering, AfcOpcode::Write, hp, payload);
    const Bytes expected = afc_packet_to_bytes(packet);
    auto received = std::make_shared<Bytes>();
    const Bytes ok = concat({header(kAfcMagic, 48, 48, 1), le(0)});
    FakeMux mux;
    mux.add_phone({.udid = kUdid, .device_id = 1});
    mux.serve_port(kUdid, 1000,
                   [received, ok, n = expected.size()](PlainStream s) -> asio::awaitable<void> {
                     DeviceStream stream(std::move(s));
                     received->resize(n);
                     if (!co_await stream.read_exact(*received)) co_return;
                     co_await stream.write_all(ok);
                     std::array<std::uint8_t, 1> more{};
                     co_await stream.read_exact(more);
                   });
    UsbmuxdProvider provider{mux.address(), 1, kUdid, 1, "t"};
    auto r = run_coro([&]() -> asio::awaitable<Result<AfcPacket>> {
      auto conn = co_await provider.connect(1000);
      if (!conn) co_return fail(std::move(conn).error());
      if (auto sent = co_await afc_send_packet(*conn, packet); !sent) {
        co_return fail(std::move(sent).error());
      }
      co_return co_await afc_read_packet(*conn);
    }());
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_TRUE(*received == expected);
  }
}

struct AfcRig {
  zovazizor::testing::TempDir dir;
  // The multiplexer goes first: its thread runs the fake services' handlers,
  // which must not outlive the fakes they belong to.
  std::unique_ptr<FakeMux> mux_owner = std::make_unique<FakeMux>();
  FakeMux& mux = *mux_owner;
  ~AfcRig() { mux_owner.reset(); }
  FakePhone phone;
  FakeAfc afc{dir.path()};
  UsbmuxdProvider provider{mux.address(), 1, kUdid, 1, "tolvo-companion"};
  PairingFile pairing;
  explicit AfcRig(bool tls = false)
      : phone((mux.add_phone({.udid = kUdid, .device_id = 1}), mux), kUdid) {
    pairing = phone.make_trusted_pairing("5E2B1C4D-0000-4000-8000-123456789ABC", "BUID");
    phone.serve_service("com.apple.afc", afc.handler(), tls);
  }
  asio::awaitable<Result<AfcConnection>> open() {
    auto lockdown = co_await lockdown_connect(provider);
    if (!lockdown) co_return fail(std::move(lockdown).error());
    auto legacy = co_await lockdown_start_session(*lockdown, pairing);
    if (!legacy) co_return fail(std::move(legacy).error());
    auto port = co_await lockdown_start_service(*lockdown, "com.apple.afc");
    if (!port) co_return fail(std::move(port).error());
    auto conn = co_await provider.connect(port->port);
    if (!conn) co_return fail(std::move(conn).error());
    if (port->tls) {
      if (auto t = co_await start_tls(*conn, pairing, *legacy); !t)
        co_return fail(std::move(t).error());
    }
    co_return AfcConnection{std::move(*conn)};
  }
};

TEST(Afc, WritesAFileInMegabytePiecesOverTls) {
  for (bool tls : {false, true}) {
    AfcRig rig(tls);
    Bytes data(2'500'000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::vector<std::string> listing;
    auto r = run_coro([&]() -> asio::awaitable<Status> {
      auto afc = co_await rig.open();
      if (!afc) co_return fail(std::move(afc).error());
      if (auto s = co_await afc_make_dir(*afc, "/PublicStaging/app"); !s) co_return s;
      auto file = co_await afc_file_open(*afc, "/PublicStaging/app/big.bin");
      if (!file) co_return fail(std::move(file).error());
      if (auto s = co_await afc_file_write(*file, data); !s) co_return s;
      if (auto s = co_await afc_file_close(*file); !s) co_return s;
      EXPECT_TRUE(file->closed());
      auto dir = co_await afc_read_dir(*afc, "/PublicStaging/app");
      if (!dir) co_return fail(std::move(dir).error());
      listing = afc_dir_names(*dir);
      co_return Status{};
    }());
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(rig.afc.write_sizes(), (std::vector<std::size_t>{1048576, 1048576, 402848}));
    EXPECT_EQ(listing, std::vector<std::string>{"big.bin"});
    std::ifstream in(rig.dir.path() / "PublicStaging/app/big.bin", std::ios::binary);
    Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, data);
    EXPECT_TRUE(rig.afc.violations().empty()) << rig.afc.violations().front();
    EXPECT_EQ(rig.afc.open_files(), 0u);
  }
}

TEST(Afc, FullDiskAndDroppedConnectionFailTheWrite) {
  for (int fault = 0; fault < 2; ++fault) {
    AfcRig rig;
    if (fault == 0) rig.afc.set_space(1'500'000);
    if (fault == 1) rig.afc.drop_at_request(3);
    Bytes data(2'500'000, 0x5A);
    auto r = run_coro([&]() -> asio::awaitable<Status> {
      auto afc = co_await rig.open();
      if (!afc) co_return fail(std::move(afc).error());
      auto file = co_await afc_file_open(*afc, "/f.bin");
      if (!file) co_return fail(std::move(file).error());
      auto w = co_await afc_file_write(*file, data);
      file->mark_closed();  // the connection is dropped with the test
      co_return w;
    }());
    ASSERT_FALSE(r);
    const auto* e = find_mobrix(r.error());
    if (fault == 0) {
      EXPECT_EQ(e->afc_code(), AfcError::NoSpaceLeft);
    } else {
      EXPECT_EQ(e->kind, MobrixError::Kind::Socket);
    }
  }
}

}  // namespace
}  // namespace zovazizor::device
