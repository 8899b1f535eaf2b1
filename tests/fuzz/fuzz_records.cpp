// Any bytes as an answer of Apple's developer services: read as the
// requests read it (XML property list, a repeated key keeping its last
// value), then the whole answer and each value in it through the reader of
// every record the program takes from those answers, alone and as a list.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/plist.hpp"
#include "developer/record_reader.hpp"
#include "developer/records.hpp"

using namespace zovazizor;
using namespace zovazizor::developer;

namespace {

template <class T>
void read_as(const plist::Value& v) {
  (void)read_value<T>(v);
  (void)read_value<std::vector<T>>(v);
}

void read_all(const plist::Value& v) {
  read_as<DeveloperTeam>(v);
  read_as<DeveloperDevice>(v);
  read_as<CertificateType>(v);
  read_as<DevelopmentCertificate>(v);
  read_as<AppId>(v);
  read_as<ListAppIdsResponse>(v);
  read_as<ApplicationGroup>(v);
  read_as<ProvisioningProfile>(v);
  read_as<CertRequest>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return -1;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = plist::parse_xml(body, plist::RepeatedKeys::KeepLast);
  if (!parsed) return 0;
  read_all(*parsed);
  if (const plist::Dict* answer = parsed->dict())
    for (const auto& [key, value] : *answer) read_all(value);
  return 0;
}
