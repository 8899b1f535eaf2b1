// libFuzzer entry: any bytes as a Mach-O file (thin or fat) through the whole
// in-memory signing path, with a signer whose output size the input picks so
// the reservation retry runs too. Only CodeSignError results are allowed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "signing/codesign/code_sign_error.hpp"
#include "signing/codesign/macho_signer.hpp"

using namespace zovazizor;
using namespace zovazizor::signing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Large images only repeat what small ones show and slow the search down.
  if (size > (1u << 20)) return -1;
  MachoSignRequest request;
  request.identifier = "fuzz.id";
  request.team_id = "TEAM";
  request.entitlements = plist::Dict{{"get-task-allow", true}};
  const std::size_t cms_size = size > 0 ? std::size_t{data[size - 1]} * 300 : 10;
  request.signer = [cms_size](std::span<const CodeDirectory>) -> Result<std::vector<std::uint8_t>> {
    return std::vector<std::uint8_t>(cms_size, 0x30);
  };
  request.reservation = 4096;
  std::vector<std::uint8_t> bytes(data, data + size);
  auto r = sign_macho_bytes("fuzz", std::move(bytes), request);
  if (!r && code_sign_error(r.error()) == nullptr) std::abort();
  return 0;
}
