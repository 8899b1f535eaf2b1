// phone-probe: a small command-line driver over the device layer, for tests
// and manual checks. Talks to the multiplexer named by USBMUXD_SOCKET_ADDRESS
// (or the default one), prints JSON on standard output and exits 0; on
// failure prints the error's display text on standard error and exits 1.
//
//   phone-probe list      the phones the multiplexer sees
#include <cstdio>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "device/mobrix_error.hpp"
#include "device/usbmux.hpp"

namespace {

namespace asio = boost::asio;
using namespace zovazizor;
using namespace zovazizor::device;

asio::awaitable<Result<nlohmann::json>> list_phones(MuxAddress address) {
  auto stream = co_await mux_open(address);
  if (!stream) co_return fail(std::move(stream).error());
  MuxConnection connection(std::move(*stream), 0);
  auto devices = co_await mux_list_devices(connection);
  if (!devices) co_return fail(std::move(devices).error());
  auto out = nlohmann::json::array();
  for (const auto& d : *devices) {
    nlohmann::json entry = {{"udid", d.udid}, {"device_id", d.device_id}};
    switch (d.connection_type.kind) {
      case MuxConnectionType::Kind::Usb:
        entry["connection_type"] = "usb";
        break;
      case MuxConnectionType::Kind::Network:
        entry["connection_type"] = "network";
        entry["network_address"] = d.connection_type.address.to_string();
        break;
      case MuxConnectionType::Kind::Unknown:
        entry["connection_type"] = "unknown";
        entry["connection_detail"] = d.connection_type.text;
        break;
    }
    out.push_back(std::move(entry));
  }
  co_return out;
}

// The display text of the device error when there is one, else the chain's.
std::string error_text(const ErrorChain& chain) {
  if (const auto* m = chain.find<MobrixError>()) {
    std::string text = to_string(*m);
    if (m->kind == MobrixError::Kind::Socket) text += ": " + m->text;
    return text;
  }
  return chain.one_line();
}

int usage() {
  std::cerr << "usage: phone-probe list\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  const std::string command = argv[1];
  if (command != "list") return usage();

  const MuxAddress address = mux_address_from_env();
  asio::io_context io;
  auto future = asio::co_spawn(io, list_phones(address), asio::use_future);
  io.run();
  auto result = future.get();
  if (!result) {
    std::cerr << error_text(result.error()) << "\n";
    return 1;
  }
  std::cout << result->dump(2) << std::endl;
  return 0;
}
