// Any bytes as an answer of Apple's authentication service and of an
// anisette server, through the readers the sign-in uses: the GrandSlam
// property list with its Status record and the numbers of the SRP exchange,
// the two-factor JSON records, and the anisette server's client info,
// headers answer and provisioning messages, and a stored identity.
#include <cstdint>
#include <string_view>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "signin/anisette.hpp"
#include "signin/grandslam.hpp"
#include "signin/login_records.hpp"
#include "signin/password_login.hpp"
#include "signin/plist_getters.hpp"
#include "signin/remote_v3.hpp"
#include "signin/srp.hpp"

using namespace zovazizor;
using namespace zovazizor::signin;

namespace {

// The login's two steps over Apple's numbers, with a fixed client secret.
void srp_exchange(const plist::Dict& answer) {
  auto salt = plist_get_data(answer, "s");
  auto b_pub = plist_get_data(answer, "B");
  auto iterations = plist_get_signed_integer(answer, "i");
  auto sp = plist_get_str(answer, "sp");
  if (!salt || !b_pub || !iterations || !sp) return;
  const SrpParams srp{srp_group_2048(), "SHA256"};
  const crypto::Bytes a_bytes(32, 0x5a);
  const auto a = crypto::BigNum::from_bytes(a_bytes);
  const crypto::Bytes a_pub = srp_a_pub(srp, a);
  // Counts are bounded before any derivation; one round shows the rest.
  auto key = srp_password_key("password", *sp, *salt, 1);
  if (!key) return;
  auto proof = srp_client_proof(srp, a, a_pub, *b_pub, *salt, crypto::bytes_of("a@b.c"), {}, *key);
  if (!proof) return;
  if (auto spd = plist_get_data(answer, "spd")) (void)decrypt_spd(proof->k_session, *spd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto answer = read_grandslam_answer(text)) {
    (void)url_bag_endpoint(*answer, "gsService");
    if (auto checked = check_grandslam_status(*answer)) srp_exchange(*checked);
  }
  (void)read_service_error(text);
  if (auto j = json::parse_strict(text)) {
    (void)read_trusted_numbers(*j);
    (void)read_sms_challenge(*j);
    (void)read_sms_security_code(*j);
    if (j->is_object() && j->contains("trustedPhoneNumbers"))
      (void)read_trusted_numbers(j->at("trustedPhoneNumbers"));
  }

  (void)parse_anisette_client_info(text);
  (void)parse_headers_answer(text);
  if (auto m = parse_provisioning_message(text)) (void)base64_decode(m->field);
  (void)decode_anisette_state(std::span(data, size));
  return 0;
}
