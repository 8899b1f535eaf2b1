#include "device/pairing_file.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/log.hpp"
#include "device/mobrix_error.hpp"
#include "device/sample_pairing.hpp"

namespace zovazizor::device {
namespace {

using testing::fake_der;
using testing::sample_pairing_file;
using testing::text_bytes;

std::string as_string(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

std::string b64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                                static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The dictionary of a stored pair record, certificates in whatever form given.
plist::Dict record_dict(const Bytes& device_cert, const Bytes& host_cert, const Bytes& root_cert) {
  const auto p = sample_pairing_file();
  plist::Dict d;
  d.set("DeviceCertificate", plist::Value(plist::Data(device_cert)));
  d.set("HostPrivateKey", plist::Value(plist::Data(p.host_private_key)));
  d.set("HostCertificate", plist::Value(plist::Data(host_cert)));
  d.set("RootPrivateKey", plist::Value(plist::Data(p.root_private_key)));
  d.set("RootCertificate", plist::Value(plist::Data(root_cert)));
  d.set("SystemBUID", plist::Value(p.system_buid));
  d.set("HostID", plist::Value(p.host_id));
  d.set("EscrowBag", plist::Value(plist::Data(*p.escrow_bag)));
  d.set("WiFiMACAddress", plist::Value(p.wifi_mac_address));
  d.set("UDID", plist::Value(*p.udid));
  return d;
}

Bytes xml_of(const plist::Dict& d) {
  const std::string s = plist::to_xml(plist::Value(d)).value();
  return Bytes(s.begin(), s.end());
}

Bytes xml_of_array() {
  const std::string s = plist::to_xml(plist::Value(plist::Array{plist::Value(1)})).value();
  return Bytes(s.begin(), s.end());
}

std::string failure_text(const Result<PairingFile>& r) {
  if (r) return "";
  const auto* m = r.error().find<MobrixError>();
  return m ? to_string(*m) : r.error().full_text();
}

TEST(PairingFile, RoundTripKeepsEverythingAndWritesKeysInOrder) {
  const PairingFile p = sample_pairing_file();
  auto bytes = pairing_file_to_bytes(p);
  ASSERT_TRUE(bytes.has_value());
  const std::string xml = as_string(*bytes);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  std::size_t at = 0;
  for (const char* key :
       {"DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey",
        "RootCertificate", "SystemBUID", "HostID", "EscrowBag", "WiFiMACAddress", "UDID"}) {
    const auto pos = xml.find(std::string("<key>") + key + "</key>");
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GT(pos, at) << key << " out of order";
    at = pos;
  }
  auto back = pairing_file_from_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().full_text();
  EXPECT_EQ(*back, p);  // keys stored as PEM come back byte for byte
}

// A record the writer cannot encode fails instead of becoming empty bytes
// that would be saved as the phone's pair record.
TEST(PairingFile, WriterFailuresAreErrorsNotEmptyBytes) {
  for (const std::string& bad : {std::string("\xFF\xFE"), std::string("a\0b", 3)}) {
    PairingFile p = sample_pairing_file();
    p.host_id = bad;
    auto bytes = pairing_file_to_bytes(p);
    ASSERT_FALSE(bytes) << "wrote " << bytes->size() << " bytes";
    ASSERT_NE(find_mobrix(bytes.error()), nullptr);
    EXPECT_EQ(find_mobrix(bytes.error())->kind, MobrixError::Kind::Plist);
  }
}

TEST(PairingFile, OptionalKeysAbsentStayAbsent) {
  PairingFile p = sample_pairing_file();
  p.escrow_bag.reset();
  p.udid.reset();
  auto bytes = pairing_file_to_bytes(p);
  ASSERT_TRUE(bytes.has_value());
  const std::string xml = as_string(*bytes);
  EXPECT_EQ(xml.find("EscrowBag"), std::string::npos);
  EXPECT_EQ(xml.find("UDID"), std::string::npos);
  auto back = pairing_file_from_bytes(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->escrow_bag.has_value());
  EXPECT_FALSE(back->udid.has_value());
}

TEST(PairingFile, ExtraKeysLoadAndAreNotWrittenBack) {
  const auto p = sample_pairing_file();
  auto d = record_dict(p.device_certificate, p.host_certificate, p.root_certificate);
  d.set("SomethingNew", plist::Value("x"));
  auto loaded = pairing_file_from_bytes(xml_of(d));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().full_text();
  EXPECT_EQ(*loaded, p);
  EXPECT_EQ(as_string(*pairing_file_to_bytes(*loaded)).find("SomethingNew"), std::string::npos);
}

TEST(PairingFile, CertificateFormsAllLoadTheSame) {
  const Bytes der = fake_der(9, 200);
  const std::string base64 = b64(der);
  std::string wrapped;
  for (std::size_t i = 0; i < base64.size(); i += 64) wrapped += base64.substr(i, 64) + "\r\n";
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + wrapped + "-----END CERTIFICATE-----\n";
  const std::string key_then_cert = std::string(testing::kHostKeyPem) + pem;
  struct Case {
    std::string name;
    Bytes stored;
  };
  const std::vector<Case> cases = {
      {"raw DER", der},
      {"bare base64, one line", text_bytes(base64)},
      {"bare base64 with line breaks", text_bytes(wrapped)},
      {"PEM", text_bytes(pem)},
      {"a key section before the certificate", text_bytes(key_then_cert)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = pairing_file_from_bytes(xml_of(record_dict(c.stored, c.stored, c.stored)));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().full_text();
    EXPECT_EQ(loaded->device_certificate, der);
    EXPECT_EQ(loaded->host_certificate, der);
    EXPECT_EQ(loaded->root_certificate, der);
  }
}

TEST(PairingFile, BinaryPropertyListIsAccepted) {
  const auto p = sample_pairing_file();
  const auto binary =
      plist::to_binary(
          plist::Value(record_dict(p.device_certificate, p.host_certificate, p.root_certificate)))
          .value();
  auto loaded = pairing_file_from_bytes(binary);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().full_text();
  EXPECT_EQ(*loaded, p);
  EXPECT_TRUE(as_string(*pairing_file_to_bytes(*loaded)).starts_with("<?xml"));
}

TEST(PairingFile, BadRecordsFailWithTheirTexts) {
  const auto p = sample_pairing_file();
  const std::string parse_fail =
      "unexpected response from device: failed to parse raw pairing file from bytes";
  const std::string convert_fail =
      "unexpected response from device: failed to convert raw pairing file into pairing file";
  auto without = [&](const char* key) {
    auto d = record_dict(p.device_certificate, p.host_certificate, p.root_certificate);
    d.erase(key);
    return xml_of(d);
  };
  auto with = [&](const char* key, plist::Value v) {
    auto d = record_dict(p.device_certificate, p.host_certificate, p.root_certificate);
    d.set(key, std::move(v));
    return xml_of(d);
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"not a plist", text_bytes("hello"), parse_fail,
       "Unable to convert bytes to raw pairing file: "},
      {"array root", xml_of_array(), parse_fail, "Unable to convert bytes to raw pairing file: "},
      {"no WiFiMACAddress", without("WiFiMACAddress"), parse_fail,
       "missing field `WiFiMACAddress`"},
      {"no HostID", without("HostID"), parse_fail, "missing field `HostID`"},
      {"no DeviceCertificate", without("DeviceCertificate"), parse_fail,
       "missing field `DeviceCertificate`"},
      {"certificate as string", with("HostCertificate", plist::Value("MIIB")), parse_fail,
       "HostCertificate"},
      {"HostID as data", with("HostID", plist::Value(plist::Data{1})), parse_fail, "HostID"},
      {"EscrowBag as string", with("EscrowBag", plist::Value("x")), parse_fail, "EscrowBag"},
      {"certificate holding only a key",
       with("RootCertificate", plist::Value(plist::Data(text_bytes(testing::kHostKeyPem)))),
       convert_fail, "Unable to convert raw pairing file into pairing file: "},
      {"certificate PEM without end line",
       with("DeviceCertificate",
            plist::Value(plist::Data(text_bytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END")))),
       convert_fail, "Unable to convert raw pairing file into pairing file: "},
      {"certificate PEM with bad base64",
       with("DeviceCertificate",
            plist::Value(plist::Data(
                text_bytes("-----BEGIN CERTIFICATE-----\nA*AA\n-----END CERTIFICATE-----")))),
       convert_fail, "Unable to convert raw pairing file into pairing file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto r = pairing_file_from_bytes(c.bytes);
    EXPECT_EQ(failure_text(r), c.error);
    bool warned = false;
    for (const auto& line : capture.lines()) {
      warned = warned || (line.find("WARN") != std::string::npos &&
                          line.find(c.warning) != std::string::npos);
    }
    EXPECT_TRUE(warned) << c.warning;
  }
}

TEST(PairingFile, EnsurePemForms) {
  struct Case {
    std::string name;
    Bytes in;
    std::string label;
    std::string out;
  };
  const std::string long_b64(100, 'A');
  const std::vector<Case> cases = {
      {"empty", {}, "CERTIFICATE", "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"},
      {"already PEM, kept byte for byte", text_bytes(testing::kHostKeyPem), "PRIVATE KEY",
       std::string(testing::kHostKeyPem)},
      {"markers in any order count", text_bytes("-----END x -----BEGIN y"), "CERTIFICATE",
       "-----END x -----BEGIN y"},
      {"DER is base64 encoded", Bytes{0x30, 0x82, 0x01}, "CERTIFICATE",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"base64 text loses line feeds, returns and spaces, keeps tabs",
       text_bytes("MI\r\nIB CC\tDD"), "PRIVATE KEY",
       "-----BEGIN PRIVATE KEY-----\nMIIBCC\tDD\n-----END PRIVATE KEY-----"},
      {"64-character lines", text_bytes(long_b64), "CERTIFICATE",
       "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n" + std::string(36, 'A') +
           "\n-----END CERTIFICATE-----"},
      {"text with other characters is encoded", text_bytes("a-b"), "CERTIFICATE",
       "-----BEGIN CERTIFICATE-----\nYS1i\n-----END CERTIFICATE-----"},
      {"invalid UTF-8 is encoded", Bytes{0xC3, 0x28}, "CERTIFICATE",
       "-----BEGIN CERTIFICATE-----\nwyg=\n-----END CERTIFICATE-----"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_string(ensure_pem(c.in, c.label)), c.out);
  }
}

TEST(PairingFile, DebugTextNeverShowsKeyMaterial) {
  const auto text = debug_string(sample_pairing_file());
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
  EXPECT_NE(text.find("host_private_key: <redacted"), std::string::npos);
  EXPECT_NE(text.find("host_id: \"5E2B1C4D-0000-4000-8000-123456789ABC\""), std::string::npos);
  EXPECT_NE(text.find("udid: Some(\"00008030-001A2B3C4D5E6F70\")"), std::string::npos);
}

// Reference check: OpenSSL reads back a real certificate written through
// ensure_pem, and our PEM reader gives OpenSSL's DER.
TEST(PairingFile, OpenSslReadsTheCertificatePemWeWrite) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  unsigned char* der_ptr = nullptr;
  const int der_len = i2d_X509(cert.get(), &der_ptr);
  ASSERT_GT(der_len, 0);
  const Bytes der(der_ptr, der_ptr + der_len);
  OPENSSL_free(der_ptr);

  const Bytes pem = ensure_pem(der, "CERTIFICATE");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> read(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_TRUE(read) << as_string(pem);
  EXPECT_EQ(X509_cmp(read.get(), cert.get()), 0);

  std::string error;
  auto section = pem_first_section(as_string(pem), "CERTIFICATE", &error);
  ASSERT_TRUE(section.has_value()) << error;
  EXPECT_EQ(*section, der);
}

}  // namespace
}  // namespace zovazizor::device
