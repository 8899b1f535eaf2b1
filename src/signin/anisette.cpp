#include "signin/anisette.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/plist.hpp"
#include "base/random.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::signin {

namespace {

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace

AnisetteState AnisetteState::create() {
  AnisetteState s;
  auto bytes = random_bytes(s.keychain_identifier.size());
  std::copy(bytes.begin(), bytes.end(), s.keychain_identifier.begin());
  return s;
}

std::string AnisetteState::device_id() const {
  std::string hex = lower_hex(keychain_identifier);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

std::string AnisetteState::local_user_id() const {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(keychain_identifier.data(), keychain_identifier.size(), digest.data());
  return lower_hex(digest);
}

Result<std::string> encode_anisette_state(const AnisetteState& state) {
  plist::Dict root;
  root.set("keychain_identifier",
           plist::Data(state.keychain_identifier.begin(), state.keychain_identifier.end()));
  // Both keys always: the reader requires both.
  root.set("adi_pb", plist::Data(state.adi_pb.value_or(plist::Data{})));
  return plist::to_xml(plist::Value(std::move(root)));
}

Result<AnisetteState> decode_anisette_state(std::span<const std::uint8_t> bytes) {
  auto value = plist::parse(bytes);
  if (!value)
    return fail(std::move(value).error().context("Failed to read the stored anisette state"));
  const plist::Dict* root = value->dict();
  if (!root) return fail_msg("The stored anisette state is not a dictionary");
  const plist::Data* id = root->get_data("keychain_identifier");
  if (!id || id->size() != 16)
    return fail_msg("The stored anisette state has no 16-byte keychain_identifier");
  const plist::Data* adi = root->get_data("adi_pb");
  if (!adi) return fail_msg("The stored anisette state has no adi_pb");
  AnisetteState s;
  std::copy(id->begin(), id->end(), s.keychain_identifier.begin());
  s.adi_pb = *adi;
  return s;
}

Result<AnisetteClientInfo> parse_anisette_client_info(std::string_view json_text) {
  auto parsed = json::parse_strict(json_text, kAnisetteReadBudget);
  if (!parsed) return fail(std::move(parsed).error());
  const json::Json& j = *parsed;
  if (j.is_array()) {
    if (j.size() != 2 || !j[0].is_string() || !j[1].is_string())
      return fail(JsonError{"expected an array of two strings"});
    return AnisetteClientInfo{j[0].get<std::string>(), j[1].get<std::string>()};
  }
  if (!j.is_object()) return fail(JsonError{"expected an object"});
  auto client_info = json::required_string(j, "client_info");
  if (!client_info) return fail(std::move(client_info).error());
  auto user_agent = json::required_string(j, "user_agent");
  if (!user_agent) return fail(std::move(user_agent).error());
  return AnisetteClientInfo{std::move(*client_info), std::move(*user_agent)};
}

std::map<std::string, std::string> anisette_headers_for(const AnisetteData& data) {
  return {{"X-Mme-Device-Id", data.device_id},
          {"X-Apple-I-MD", data.one_time_password},
          {"X-Apple-I-MD-M", data.machine_id}};
}

Result<http::Headers> anisette_header_map(const AnisetteData& data) {
  http::Headers h;
  for (const auto& [name, value] : anisette_headers_for(data)) ZV_TRY(h.set(name, value));
  return h;
}

Result<http::Headers> anisette_request_headers(const AnisetteState& state) {
  http::Headers h;
  ZV_TRY(h.set("X-Apple-I-MD-LU", state.local_user_id()));
  ZV_TRY(h.set("X-Mme-Device-Id", state.device_id()));
  return h;
}

}  // namespace zovazizor::signin
