/*
 * Decodes a CMS-wrapped property list into a team ID, an entitlements dictionary, DER certificates
 * and the plist itself. The input must parse as a CMS ContentInfo of type SignedData with content
 * embedded in it; that content is then parsed as a plist, and the certificates come from the CMS
 * structure rather than from the plist. Failure at any step returns an error and no partial
 * result. When OpenSSL cannot decode the input, a second, shallow look at its outer bytes picks
 * the message.
 */
#include "signing/codesign/provisioning_profile.hpp"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "base/openssl.hpp"
#include "signing/codesign/code_sign_error.hpp"

namespace zovazizor::signing {
namespace {

std::unexpected<ErrorChain> profile_fail(std::string message) {
  return sign_fail(CodeSignError::ProvisioningProfile{std::move(message)});
}

// OpenSSL decodes the ContentInfo and its SignedData in one pass. When that
// fails, the outer SEQUENCE { OID, [0] ... } tells whether the ContentInfo
// itself or the SignedData inside it is at fault.
enum class Outer { NotContentInfo, SignedData, OtherType };

// Reads just the outer header and the OID after it. For example, 30 03 02 01 05 is a SEQUENCE
// holding an INTEGER, so no OID decodes and the answer is NotContentInfo.
Outer classify_outer(std::span<const std::uint8_t> bytes) {
  const unsigned char* p = bytes.data();
  long len = 0;
  int tag = 0, cls = 0;
  const long total = static_cast<long>(bytes.size());
  // Bit 0x80 of the return value signals a bad header, empty input included; on success p has
  // moved past the header to the contents.
  if (ASN1_get_object(&p, &len, &tag, &cls, total) & 0x80 || tag != V_ASN1_SEQUENCE) {
    return Outer::NotContentInfo;
  }
  const unsigned char* q = p;
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(d2i_ASN1_OBJECT(nullptr, &q, len),
                                                                ASN1_OBJECT_free);
  ERR_clear_error();
  if (!oid) return Outer::NotContentInfo;
  return OBJ_obj2nid(oid.get()) == NID_pkcs7_signed ? Outer::SignedData : Outer::OtherType;
}

// The result is borrowed from the dictionary, so copy the string if it must outlive it.
const std::string* first_string(const plist::Dict& d, std::string_view key) {
  const plist::Array* a = d.get_array(key);
  if (!a || a->empty()) return nullptr;
  return a->front().string();
}

}  // namespace

Result<DecodedProfile> decode_provisioning_profile(std::span<const std::uint8_t> bytes) {
  const unsigned char* p = bytes.data();
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(bytes.size())), CMS_ContentInfo_free);
  if (!cms) {
    // Take the error text first: classify_outer clears OpenSSL's error queue.
    const std::string why = openssl_error();
    switch (classify_outer(bytes)) {
      case Outer::SignedData:
        return profile_fail("failed to decode CMS SignedData: " + why);
      case Outer::OtherType:
        return profile_fail("CMS ContentInfo is not SignedData");
      case Outer::NotContentInfo:
        break;
    }
    return profile_fail("failed to decode CMS ContentInfo: " + why);
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return profile_fail("CMS ContentInfo is not SignedData");
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  // A detached signature has a content slot holding null, hence the second test.
  if (!content || !*content) return profile_fail("CMS SignedData has no embedded plist");

  const std::span<const std::uint8_t> embedded(
      ASN1_STRING_get0_data(*content), static_cast<std::size_t>(ASN1_STRING_length(*content)));
  auto parsed = plist::parse(embedded, plist::RepeatedKeys::KeepLast);
  if (!parsed) return sign_fail(CodeSignError::Plist{std::move(parsed).error()});
  const plist::Dict* dict = parsed->dict();
  if (!dict) return profile_fail("embedded plist is not a dictionary");

  DecodedProfile out;
  const std::string* team = first_string(*dict, "TeamIdentifier");
  // An empty TeamIdentifier array also leads here, not just an absent one.
  if (!team) team = first_string(*dict, "ApplicationIdentifierPrefix");
  if (!team) return profile_fail("profile is missing TeamIdentifier/ApplicationIdentifierPrefix");
  out.team_id = *team;
  const plist::Dict* entitlements = dict->get_dict("Entitlements");
  if (!entitlements) return profile_fail("profile is missing Entitlements dictionary");
  out.entitlements = *entitlements;

  // CMS_get1_certs returns only the plain X.509 choices, in the set's order.
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  // The stack is null when there are no certificates; that leaves the list empty and is not an
  // error.
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer, which is freed once its bytes are copied.
    const int len = i2d_X509(sk_X509_value(certs, i), &der);
    if (len <= 0) {
      sk_X509_pop_free(certs, X509_free);
      return profile_fail("failed to encode CMS certificate: " + openssl_error());
    }
    out.certificates.emplace_back(der, der + len);
    OPENSSL_free(der);
  }
  if (certs) sk_X509_pop_free(certs, X509_free);
  out.plist = std::move(*dict);
  return out;
}

}  // namespace zovazizor::signing
