/*
 * Converts pairing records between property-list bytes and the PairingFile used in memory. Reading
 * goes from bytes to a dictionary, then to PairingFilePlist with its fields checked for presence
 * and type, then to PairingFile with the certificates decoded to DER. Writing goes the other way
 * and wraps the certificates as PEM again. Private keys are not decoded on the way in; they keep
 * the bytes they came with. The PEM helpers here are also what the certificate code uses to read
 * the phone's public key.
 */
#include "device/pairing_file.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "device/mobrix_error.hpp"

namespace zovazizor::device {

namespace {

auto device_log() {
  return log::module("device");
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict standard base64 with "=" padding; no white space inside.
std::optional<Bytes> base64_decode(std::string_view text) {
  // The checks come before OpenSSL's decoder because that one skips white space at the ends, which
  // would upset the length arithmetic below.
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "=" may stand only in the last two positions. The test further down also refuses "ab=c",
    // where data follows it.
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
                    (c == '=' && i + 2 >= text.size());
    if (!ok) return std::nullopt;
  }
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') {
    if (pad == 0) return std::nullopt;  // "=" followed by data
    ++pad;
  }
  Bytes out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ==" decodes
  // to 3 bytes, minus 2 for padding, leaving 1.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The view does not own the bytes; they must outlive it.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A section body larger than this is not a certificate.
constexpr std::size_t kMaxPemSection = 1 << 20;

}  // namespace

// Accepts three forms: PEM text, returned unchanged; bare base64 text, which is rewrapped; and
// anything else, which is taken as binary and encoded. `label` is used only when wrapping and is
// not compared with the label of existing PEM. Empty input counts as base64 text and gives a block
// with an empty body.
Bytes ensure_pem(std::span<const std::uint8_t> bytes, std::string_view label) {
  const bool utf8 = text::is_valid_utf8(as_text(bytes));
  const std::string_view text = as_text(bytes);
  if (utf8 && text.find("-----BEGIN") != std::string_view::npos &&
      text.find("-----END") != std::string_view::npos) {
    return Bytes(bytes.begin(), bytes.end());
  }
  std::string body;
  // DER that starts with the bytes 30 82 fails the UTF-8 test, since 82 cannot follow an ASCII
  // byte there, and so takes the encoding branch.
  const bool base64_text =
      utf8 && std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '+' || c == '/' || c == '=' || std::isspace(c);
      });
  if (base64_text) {
    for (char c : text) {
      if (c != '\n' && c != '\r' && c != ' ') body += c;
    }
  } else {
    body = base64_encode(bytes);
  }
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // Lines hold 64 characters, and a break is added only when more follows. A body of 130 gives
  // lines of 64, 64 and 2; one of 128 gives two lines and no blank third.
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    if (i + 64 < body.size()) out += '\n';
  }
  out += '\n';
  out += fmt::format("-----END {}-----", label);
  return Bytes(out.begin(), out.end());
}

// Scans line by line and returns the decoded body of the first section with the wanted label.
// Sections with other labels are skipped, but they still need a matching end line and must keep to
// the size limit; their base64 is not checked. `error` may be null, and is written only on
// failure.
std::optional<Bytes> pem_first_section(std::string_view text, std::string_view label,
                                       std::string* error) {
  auto set_error = [&](std::string e) {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  // Lines end at a line feed or a carriage return.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The index runs one past the last character so that a final line without a line break is also
  // taken. A CR LF pair yields an extra empty line, which adds nothing to a body.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with(kBegin)) {
      // A marker that does not begin its line, for example an indented one, is an error. Other
      // text outside sections is ignored.
      if (line.find("-----BEGIN") != std::string_view::npos) {
        return set_error("malformed PEM section start");
      }
      continue;
    }
    std::string_view rest = line.substr(kBegin.size());
    if (!rest.ends_with(kDashes) || rest.size() < kDashes.size()) {
      return set_error("malformed PEM section start");
    }
    const std::string_view section_label = rest.substr(0, rest.size() - kDashes.size());
    std::string body;
    bool ended = false;
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      std::string_view l = lines[j];
      if (l.starts_with(kEnd)) {
        // The end line must match in full, so trailing characters after the dashes are refused
        // too.
        if (l != fmt::format("-----END {}-----", section_label)) {
          return set_error(fmt::format("PEM end line does not match label {}", section_label));
        }
        ended = true;
        break;
      }
      for (char c : l) {
        if (c != ' ' && c != '\t') body += c;
      }
      // Checked after each line, so the body cannot grow far beyond the limit. The limit counts
      // base64 characters, not decoded bytes.
      if (body.size() > kMaxPemSection) return set_error("PEM section too large");
    }
    if (!ended) return set_error(fmt::format("missing end line of PEM section {}", section_label));
    // Continues from the end line; the loop's own increment then steps past it.
    i = j;
    if (section_label != label) continue;
    auto decoded = base64_decode(body);
    if (!decoded) return set_error("invalid base64 in PEM section");
    return decoded;
  }
  return set_error(fmt::format("no PEM section labelled {}", label));
}

namespace {}  // namespace

// Copies the known keys into a PairingFilePlist and ignores others. The first missing or wrongly
// typed key decides the error, in the order of the tables below. Contents are not examined here,
// so a certificate field may still hold bad PEM.
Result<PairingFilePlist> pairing_file_plist_from_dict(const plist::Dict& dict) {
  auto missing = [](std::string_view key) {
    return fail(PlistError{fmt::format("missing field `{}`", key)});
  };
  auto wrong = [](std::string_view key, const plist::Value& v, std::string_view expected) {
    return fail(PlistError{fmt::format("invalid type: {} for `{}`, expected {}",
                                       plist::kind_name(v.kind()), key, expected)});
  };
  PairingFilePlist raw;
  struct DataKey {
    std::string_view key;
    Bytes* out;
  };
  // The tables pair each key with a pointer into `raw`, so a new required field needs one entry
  // here and no further code.
  const DataKey data_keys[] = {
      {"DeviceCertificate", &raw.device_certificate}, {"HostPrivateKey", &raw.host_private_key},
      {"HostCertificate", &raw.host_certificate},     {"RootPrivateKey", &raw.root_private_key},
      {"RootCertificate", &raw.root_certificate},
  };
  for (const auto& k : data_keys) {
    const plist::Value* v = dict.find(k.key);
    if (!v) return missing(k.key);
    if (!v->data()) return wrong(k.key, *v, "data");
    *k.out = *v->data();
  }
  struct TextKey {
    std::string_view key;
    std::string* out;
  };
  const TextKey text_keys[] = {
      {"SystemBUID", &raw.system_buid},
      {"HostID", &raw.host_id},
      {"WiFiMACAddress", &raw.wifi_mac_address},
  };
  for (const auto& k : text_keys) {
    const plist::Value* v = dict.find(k.key);
    if (!v) return missing(k.key);
    if (!v->string()) return wrong(k.key, *v, "a string");
    *k.out = *v->string();
  }
  // EscrowBag and UDID may be absent, but a present one of the wrong type is an error and is not
  // treated as absent.
  if (const plist::Value* v = dict.find("EscrowBag")) {
    if (!v->data()) return wrong("EscrowBag", *v, "data");
    raw.escrow_bag = *v->data();
  }
  if (const plist::Value* v = dict.find("UDID")) {
    if (!v->string()) return wrong("UDID", *v, "a string");
    raw.udid = *v->string();
  }
  return raw;
}

// Takes the raw form by value because its fields are moved into the result. Only the certificates
// are transformed.
Result<PairingFile> pairing_file_from_plist(PairingFilePlist raw) {
  PairingFile p;
  struct Cert {
    Bytes* in;
    Bytes* out;
  };
  const Cert certs[] = {
      {&raw.device_certificate, &p.device_certificate},
      {&raw.host_certificate, &p.host_certificate},
      {&raw.root_certificate, &p.root_certificate},
  };
  for (const auto& c : certs) {
    // Passing through PEM first lets one decoder handle certificates stored as PEM, bare base64 or
    // DER. The result is the decoded bytes; whether they form a valid X.509 certificate is not
    // checked here.
    const Bytes pem = ensure_pem(*c.in, "CERTIFICATE");
    std::string error;
    auto der = pem_first_section(as_text(pem), "CERTIFICATE", &error);
    if (!der) return mobrix_fail(MobrixError::with_text(MobrixError::Kind::PemParseFailed, error));
    *c.out = std::move(*der);
  }
  p.host_private_key = std::move(raw.host_private_key);
  p.root_private_key = std::move(raw.root_private_key);
  p.system_buid = std::move(raw.system_buid);
  p.host_id = std::move(raw.host_id);
  p.escrow_bag = std::move(raw.escrow_bag);
  p.wifi_mac_address = std::move(raw.wifi_mac_address);
  p.udid = std::move(raw.udid);
  return p;
}

Result<PairingFile> pairing_file_from_bytes(std::span<const std::uint8_t> bytes) {
  auto parsed = plist::parse(bytes);
  // Brings parse failures, a top level that is not a dictionary, and field errors into one result,
  // so they share the reporting below.
  Result<PairingFilePlist> raw = [&]() -> Result<PairingFilePlist> {
    if (!parsed) return fail(std::move(parsed).error());
    const plist::Dict* dict = parsed->dict();
    if (!dict) return fail(PlistError{"expected a dictionary at the top level"});
    return pairing_file_plist_from_dict(*dict);
  }();
  if (!raw) {
    device_log()->warn("Unable to convert bytes to raw pairing file: {}", raw.error().one_line());
    // The reader's text rides along as plain context, not as a typed
    // property-list failure: the fault is the multiplexer's record, not ours.
    auto chain =
        to_chain(MobrixError::unexpected_response("failed to parse raw pairing file from bytes"));
    chain.add_cause(ErrorChain::message(raw.error().one_line()));
    return fail(std::move(chain));
  }
  auto file = pairing_file_from_plist(std::move(*raw));
  if (!file) {
    const auto* m = file.error().find<MobrixError>();
    // For a typed error the log gets just its payload text, such as "invalid base64 in PEM
    // section"; otherwise the chain on one line.
    device_log()->warn("Unable to convert raw pairing file into pairing file: {}",
                       m ? m->text : file.error().one_line());
    auto chain = to_chain(
        MobrixError::unexpected_response("failed to convert raw pairing file into pairing file"));
    // Unlike the branch above, the original error is kept as a typed cause, so its PemParseFailed
    // stays in the chain.
    chain.add_cause(std::move(file).error());
    return fail(std::move(chain));
  }
  return file;
}

// Certificates held as DER are wrapped as PEM, and private keys that are already PEM pass through
// unchanged. The optional EscrowBag and UDID are written only when set, which matches what the
// reader accepts. The argument is taken by value so that its strings can be moved into the
// dictionary.
Result<Bytes> pairing_file_to_bytes(PairingFile p) {
  auto data = [](Bytes b) { return plist::Value(plist::Data(std::move(b))); };
  plist::Dict d;
  d.set("DeviceCertificate", data(ensure_pem(p.device_certificate, "CERTIFICATE")));
  d.set("HostPrivateKey", data(ensure_pem(p.host_private_key, "PRIVATE KEY")));
  d.set("HostCertificate", data(ensure_pem(p.host_certificate, "CERTIFICATE")));
  d.set("RootPrivateKey", data(ensure_pem(p.root_private_key, "PRIVATE KEY")));
  d.set("RootCertificate", data(ensure_pem(p.root_certificate, "CERTIFICATE")));
  d.set("SystemBUID", plist::Value(std::move(p.system_buid)));
  d.set("HostID", plist::Value(std::move(p.host_id)));
  if (p.escrow_bag) d.set("EscrowBag", data(std::move(*p.escrow_bag)));
  d.set("WiFiMACAddress", plist::Value(std::move(p.wifi_mac_address)));
  if (p.udid) d.set("UDID", plist::Value(std::move(*p.udid)));
  auto xml = plist::to_xml(plist::Value(std::move(d)));
  if (!xml) {
    // Prefers the bare message of a PlistError, so the new error's text carries no surrounding
    // context; other failures use the whole chain on one line.
    const auto* e = xml.error().find<PlistError>();
    return mobrix_fail(MobrixError::plist(e ? e->message : xml.error().one_line()));
  }
  return Bytes(xml->begin(), xml->end());
}

// Private keys and the escrow bag appear only as their sizes, so a new secret field should go
// through `secret` as well. The identifiers, the Wi-Fi address and the UDID are printed in full.
std::string debug_string(const PairingFile& p) {
  auto cert = [](const Bytes& b) { return fmt::format("Certificate({} bytes DER)", b.size()); };
  auto secret = [](const Bytes& b) { return fmt::format("<redacted, {} bytes>", b.size()); };
  return fmt::format(
      "PairingFile {{ device_certificate: {}, host_private_key: {}, host_certificate: {}, "
      "root_private_key: {}, root_certificate: {}, system_buid: {}, host_id: {}, escrow_bag: {}, "
      "wifi_mac_address: {}, udid: {} }}",
      cert(p.device_certificate), secret(p.host_private_key), cert(p.host_certificate),
      secret(p.root_private_key), cert(p.root_certificate), debug_quote(p.system_buid),
      debug_quote(p.host_id), p.escrow_bag ? "Some(" + secret(*p.escrow_bag) + ")" : "None",
      debug_quote(p.wifi_mac_address), p.udid ? "Some(" + debug_quote(*p.udid) + ")" : "None");
}

}  // namespace zovazizor::device
