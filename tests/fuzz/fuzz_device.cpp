// Any bytes as what a phone sends back: once as the replies of a lockdown
// conversation (length-prefixed property lists), once as the replies of an
// AFC conversation (AFC packets). The program's requests go to the other end
// of a socket pair and are left unread; the phone's side ends where the
// input ends.
#include <csignal>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "device/afc.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace zovazizor;
using namespace zovazizor::device;
namespace asio = boost::asio;
using Unix = asio::local::stream_protocol::socket;

namespace {

// A connection whose phone side has already said `bytes` and stopped
// talking (but still takes what is written to it).
DeviceConnection connection_over(asio::io_context& io, std::span<const std::uint8_t> bytes,
                                 Unix& phone) {
  Unix ours(io);
  asio::local::connect_pair(ours, phone);
  boost::system::error_code ec;
  asio::write(phone, asio::buffer(bytes.data(), bytes.size()), ec);
  phone.shutdown(Unix::shutdown_send, ec);
  DeviceConnection c;
  c.stream.emplace(PlainStream(std::move(ours)));
  c.label = "fuzz";
  return c;
}

// The phone's side has ended: nothing more will come (a socket whose
// peer stopped sending is not read again).
template <class T>
bool ended(const Result<T>& r) {
  if (r) return false;
  const auto* e = r.error().template find<MobrixError>();
  return e && e->kind == MobrixError::Kind::Socket;
}

asio::awaitable<bool> lockdown_talk(LockdownConnection lockdown) {
  if (ended(co_await lockdown_query_type(lockdown))) co_return true;
  auto all = co_await lockdown_get_value(lockdown, std::nullopt, std::nullopt);
  if (ended(all)) co_return true;
  if (all && all->dict()) (void)legacy_from_product_version(all->dict()->find("ProductVersion"));
  if (ended(co_await lockdown_get_value(lockdown, "ProductVersion", std::nullopt))) co_return true;
  if (ended(co_await lockdown_start_service(lockdown, "com.apple.afc"))) co_return true;
  if (ended(co_await lockdown_set_value(lockdown, "EnableWifiDebugging", true,
                                        "com.apple.mobile.wireless_lockdown")))
    co_return true;
  // Whatever is left, message by message.
  for (int i = 0; i < 64; ++i)
    if (ended(co_await read_plist(lockdown.connection))) break;
  co_return true;
}

asio::awaitable<bool> afc_talk(AfcConnection afc) {
  auto listing = co_await afc_read_dir(afc, "/");
  if (ended(listing)) co_return true;
  if (listing) (void)afc_dir_names(*listing);
  if (ended(co_await afc_make_dir(afc, "/PublicStaging"))) co_return true;
  auto file = co_await afc_file_open(afc, "/PublicStaging/a.ipa");
  if (ended(file)) co_return true;
  if (file) {
    const std::vector<std::uint8_t> data(100, 1);
    auto written = co_await afc_file_write(*file, data);
    if (ended(written)) {
      file->mark_closed();
      co_return true;
    }
    auto closed = co_await afc_file_close(*file);
    if (!closed) file->mark_closed();
    if (ended(closed)) co_return true;
  }
  for (int i = 0; i < 64; ++i)
    if (ended(co_await afc_read_packet(afc.connection))) break;
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept below a socket pair's buffer, so the phone's side is written whole
  // before the program reads.
  if (size > 64 * 1024) return -1;
  const std::span<const std::uint8_t> bytes(data, size);
  asio::io_context io;
  {
    Unix phone(io);
    LockdownConnection lockdown{connection_over(io, bytes, phone), std::nullopt};
    fuzz::run(io, lockdown_talk(std::move(lockdown)));
  }
  {
    Unix phone(io);
    AfcConnection afc{connection_over(io, bytes, phone), 0};
    fuzz::run(io, afc_talk(std::move(afc)));
  }
  return 0;
}
