// Any bytes as what the device multiplexer sends back over one connection:
// the replies of a list, pair-record reads, a save, a delete, the BUID and a
// connect, then whatever is left packet by packet. Also any text as a
// multiplexer address (USBMUXD_SOCKET_ADDRESS). The program's requests go to
// the other end of a socket pair and are left unread; the multiplexer's side
// ends where the input ends.
#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "device/mobrix_error.hpp"
#include "device/usbmux.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace zovazizor;
using namespace zovazizor::device;
namespace asio = boost::asio;
using Unix = asio::local::stream_protocol::socket;

namespace {

template <class T>
bool ended(const Result<T>& r) {
  if (r) return false;
  const auto* e = r.error().template find<MobrixError>();
  return e && e->kind == MobrixError::Kind::Socket;
}

asio::awaitable<bool> mux_talk(MuxConnection mux, std::string udid,
                               std::vector<std::uint8_t> record, std::string label) {
  auto listed = co_await mux_list_devices(mux);
  if (ended(listed)) co_return true;
  if (listed)
    for (const auto& d : *listed) (void)debug_string(d.connection_type);
  if (ended(co_await mux_read_pair_record(mux, udid))) co_return true;
  if (ended(co_await mux_save_pair_record(mux, udid, record))) co_return true;
  if (ended(co_await mux_delete_pair_record(mux, udid))) co_return true;
  if (ended(co_await mux_read_buid(mux))) co_return true;
  for (int i = 0; i < 64; ++i)
    if (ended(co_await mux_read_plist(mux))) co_return true;
  // Last: a connect hands the stream on to the phone.
  auto connected = co_await mux_connect(std::move(mux), 1, 62078, std::move(label));
  (void)connected;
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept below a socket pair's buffer, so the multiplexer's side is written
  // whole before the program reads.
  if (size > 64 * 1024) return -1;
  (void)parse_mux_address(std::string_view(reinterpret_cast<const char*>(data), size));
  asio::io_context io;
  Unix ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  boost::system::error_code ec;
  asio::write(theirs, asio::buffer(data, size), ec);
  theirs.shutdown(Unix::shutdown_send, ec);
  fuzz::run(io, mux_talk(MuxConnection(PlainStream(std::move(ours)), 7), "00008030-0001",
                         std::vector<std::uint8_t>(3, 1), "fuzz"));
  return 0;
}
