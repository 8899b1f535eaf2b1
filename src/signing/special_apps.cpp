/*
 * Recognises certain sideloading apps by bundle identifier and prepares the data they expect from
 * their signer. The detected kind steers the payload step, which changes Info.plist values in
 * memory but writes the certificate archive and pairing file to disk at once, so a later failure
 * does not undo what came before. Both files depend on the identity's machine id, as the archive
 * password and as the source of the pairing file's key. Keychain groups are a separate step on
 * entitlements, which the payload step does not call. Two identifiers come from a text table
 * embedded in the build, parsed on first use.
 */
#include "signing/special_apps.hpp"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/openssl.hpp"
#include "base/random.hpp"
#include "base/unicode_text.hpp"
#include "signing/vfs.hpp"

#include <cstddef>
#include <map>

// The length comes from the size symbol, so the text needs no terminating zero.
extern const unsigned char zv_sideloading_app_ids_txt[];
extern const std::size_t zv_sideloading_app_ids_txt_size;

namespace zovazizor::signing {

namespace {

constexpr std::string_view kSideStoreId = "com.SideStore.SideStore";
constexpr std::string_view kStikStoreId = "app.stik.store";

// "Name<TAB>identifier" lines.
const std::map<std::string, std::string>& known_ids() {
  // Built on the first call and kept until the program ends, which lets known() hand out views
  // into its strings. Lines without a tab are skipped, and the first of two lines with the same
  // name wins, since emplace does not overwrite.
  static const std::map<std::string, std::string> ids = [] {
    std::map<std::string, std::string> out;
    std::string_view text(reinterpret_cast<const char*>(zv_sideloading_app_ids_txt),
                          zv_sideloading_app_ids_txt_size);
    while (!text.empty()) {
      auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // A last line without a newline is still read: substr clamps the npos length, and the
      // emptied text then ends the loop.
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto tab = line.find('\t'); tab != std::string_view::npos)
        out.emplace(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    return out;
  }();
  return ids;
}

// An unlisted name gives an empty view, not an error, so callers that compare identifiers must
// rule out the empty one first.
std::string_view known(const char* name) {
  auto it = known_ids().find(name);
  return it == known_ids().end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string_view describe_special_app(SpecialApp app) {
  switch (app) {
    case SpecialApp::SideStore:
      return "SideStore";
    case SpecialApp::SideStoreLiveContainer:
      return "SideStore+LiveContainer";
    case SpecialApp::LiveContainer:
      return "LiveContainer";
    case SpecialApp::AltStore:
      return "AltStore";
    case SpecialApp::StikStore:
      return "StikStore";
  }
  return "";
}

std::string_view altstore_bundle_id() {
  return known("AltStore");
}
std::string_view livecontainer_bundle_id() {
  return known("LiveContainer");
}

// The order of the tests matters. A bundle that carries the SideStore framework is the combined
// app even when its own identifier is LiveContainer's, so the frameworks are searched before that
// identifier is tested.
std::optional<SpecialApp> detect_special_app(const Bundle& main_bundle) {
  const std::string id = bundle_identifier(main_bundle).value_or("");
  if (id == kStikStoreId) return SpecialApp::StikStore;
  if (id == kSideStoreId) return SpecialApp::SideStore;
  // A bundle without an identifier has become "" above and would equal an empty table entry, hence
  // the emptiness test here and for LiveContainer below.
  if (!altstore_bundle_id().empty() && id == altstore_bundle_id()) return SpecialApp::AltStore;
  for (const auto& framework : main_bundle.frameworks)
    if (bundle_identifier(framework) == kSideStoreId) return SpecialApp::SideStoreLiveContainer;
  if (!livecontainer_bundle_id().empty() && id == livecontainer_bundle_id())
    return SpecialApp::LiveContainer;
  return std::nullopt;
}

}  // namespace zovazizor::signing

namespace zovazizor::signing {

namespace {

constexpr int kPkcs12Iterations = 10000;

// Written to a fresh sibling and renamed over the name, so that a link
// planted in the app under that name is replaced, never written through.
Status write_payload(const std::filesystem::path& dir, const std::string& name,
                     std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target = dir / name;
  const std::filesystem::path temp =
      dir / ("." + name + "." + uuid_v4().to_hex32().substr(0, 12) + ".tmp");
  // create_new refuses a name that already exists, so the write cannot land in a file or link that
  // was there before.
  auto file = vfs_open_file(temp, VfsOpenOptions{.write = true, .create_new = true});
  if (!file) return fail(std::move(file).error().context(fmt::format("Failed to create {}", name)));
  if (auto ok = (*file)->write(bytes); !ok) {
    (void)vfs_remove_file(temp);
    return fail(std::move(ok).error().context(fmt::format("Failed to write {}", name)));
  }
  // Closes the file before the rename. Until the rename succeeds the final name keeps its earlier
  // content, so a failed write leaves no partial payload there.
  file->reset();
  if (auto ok = vfs_rename(temp, target); !ok) {
    (void)vfs_remove_file(temp);
    return fail(std::move(ok).error().context(fmt::format("Failed to write {}", name)));
  }
  return {};
}

std::string name_text(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Without the MSB escape flag, non-ASCII characters stay as UTF-8 instead of turning into
  // backslash escapes. The code point listing in identity_pkcs12 relies on this.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::string certificate_serial_id(const developer::CertificateIdentity& identity) {
  const ASN1_INTEGER* sn = X509_get0_serialNumber(identity.certificate.get());
  std::string hex;
  // The integer's data holds the magnitude, most significant byte first; a sign would be kept in
  // its type field.
  for (int i = 0; i < sn->length; ++i) hex += fmt::format("{:02x}", sn->data[i]);
  // Zeros are dropped by digit, not by byte, so the result may have odd length: bytes 0A 1B give
  // "0a1b", then "A1B". A serial of zero gives an empty string.
  const auto first = hex.find_first_not_of('0');
  hex = first == std::string::npos ? std::string() : hex.substr(first);
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

Result<std::vector<std::uint8_t>> identity_pkcs12(const developer::CertificateIdentity& identity) {
  const auto key_der = identity.private_key_pkcs8_der();
  const auto cert_der = identity.certificate_der();
  static constexpr const char* kEncodeFailed = "Failed to encode cert as p12";
  if (key_der.empty() || cert_der.empty())
    return fail(ErrorChain::message("cannot encode the identity").context(kEncodeFailed));
  const unsigned char* p = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert)
    return fail(ErrorChain::message(fmt::format("Failed to parse certificate: {}", openssl_error()))
                    .context(kEncodeFailed));
  unsigned char key_id[SHA_DIGEST_LENGTH];
  SHA1(key_der.data(), key_der.size(), key_id);
  const std::string& password = identity.machine_id;
  const int pbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;

  // Shared exit for the archive steps below. It logs the names, the subject's code points and the
  // lengths, but of the password just its character count, and returns the error under the same
  // context as the early checks.
  auto failure = [&](std::string_view what) {
    const std::string subject = name_text(X509_get_subject_name(cert.get()));
    std::string codepoints;
    bool non_bmp = false;
    for (auto ch : text::split_chars(subject)) {
      char32_t cp = 0;
      const auto* b = reinterpret_cast<const unsigned char*>(ch.data());
      // Rebuilds the code point from its UTF-8 bytes by masking off the length and continuation
      // bits. For E2 82 AC: 2 << 12, 2 << 6 and 2C combine to U+20AC. A piece of any other length
      // stays 0.
      if (ch.size() == 1)
        cp = b[0];
      else if (ch.size() == 2)
        cp = ((b[0] & 0x1F) << 6) | (b[1] & 0x3F);
      else if (ch.size() == 3)
        cp = ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
      else if (ch.size() == 4)
        cp = ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
      non_bmp |= cp > 0xFFFF;
      codepoints +=
          fmt::format("{}U+{:04X}", codepoints.empty() ? "" : " ", static_cast<std::uint32_t>(cp));
    }
    log::module("signing")->error(
        "Failed to write PKCS#12 archive cert_subject={} cert_issuer={} cert_subject_codepoints={} "
        "has_non_bmp_subject_chars={} cert_der_len={} key_der_len={} password_char_len={}",
        subject, name_text(X509_get_issuer_name(cert.get())), codepoints, non_bmp, cert_der.size(),
        key_der.size(), text::split_chars(password).size());
    return fail(
        ErrorChain::message(fmt::format("Failed to write PKCS#12 archive: {}", openssl_error(what)))
            .context(kEncodeFailed));
  };

  // Both stacks are owned here and start null, which makes the PKCS12_add calls allocate them.
  // PKCS12_add_safe packs the bags into a safe without taking them over, so they still have to be
  // freed.
  STACK_OF(PKCS7)* safes = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  auto free_all = [&] {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    bags = nullptr;
    safes = nullptr;
  };
  PKCS12_SAFEBAG* cert_bag = PKCS12_add_cert(&bags, cert.get());
  if (!cert_bag || !PKCS12_add_localkeyid(cert_bag, key_id, 8) ||
      !PKCS12_add_safe(&safes, bags, pbe, kPkcs12Iterations, password.c_str())) {
    free_all();
    return failure("certificate bag");
  }
  // The certificate bag is already packed. Starting again from null keeps it out of the second
  // safe, which has no encryption of its own.
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  bags = nullptr;
  PKCS12_SAFEBAG* key_bag = PKCS12_add_key(&bags, identity.private_key.get(), 0, kPkcs12Iterations,
                                           pbe, password.c_str());
  // The -1 stores this safe as plain data, because PKCS12_add_key has already encrypted the key
  // inside its bag.
  if (!key_bag || !PKCS12_add_localkeyid(key_bag, key_id, 8) ||
      !PKCS12_add_safe(&safes, bags, -1, 0, nullptr)) {
    free_all();
    return failure("key bag");
  }
  // The safes are serialised into the archive, so the stacks can go before the result is checked.
  OpensslPtr<PKCS12, PKCS12_free> p12(PKCS12_add_safes(safes, 0));
  free_all();
  // Length -1 takes the password up to its terminating zero, and the null salt makes OpenSSL
  // generate one.
  if (!p12 ||
      !PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, kPkcs12Iterations, EVP_sha1()))
    return failure("MAC");
  // With a null pointer i2d_PKCS12 allocates the buffer itself, so it is copied and then released
  // with OPENSSL_free.
  unsigned char* out = nullptr;
  const int n = i2d_PKCS12(p12.get(), &out);
  if (n <= 0) return failure("encoding");
  std::vector<std::uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

Result<std::vector<std::uint8_t>> encrypt_pairing_file(std::span<const std::uint8_t> pairing_file,
                                                       const std::string& machine_id) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size(), key);
  // The random bytes become the nonce at the front, and resize keeps them while making room for
  // the rest. A 100-byte pairing file gives 128 bytes: nonce at 0 to 11, ciphertext at 12 to 111,
  // tag at 112 to 127.
  std::vector<std::uint8_t> out = random_bytes(12);
  out.resize(12 + pairing_file.size() + 16);
  OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  // Twelve bytes is the default GCM nonce length, so none is set. The tag can be fetched only
  // after the final call, which adds no ciphertext in this mode.
  if (!ctx || !EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, out.data()) ||
      !EVP_EncryptUpdate(ctx.get(), out.data() + 12, &len, pairing_file.data(),
                         static_cast<int>(pairing_file.size())) ||
      !EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + len, &tail) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                           out.data() + 12 + pairing_file.size()))
    return fail_msg(openssl_error("encrypting the pairing file"));
  return out;
}

Status apply_special_payloads(Bundle& main_bundle, std::optional<SpecialApp> special,
                              const std::string& group_identifier,
                              const developer::CertificateIdentity& identity,
                              const std::optional<std::vector<std::uint8_t>>& pairing_file,
                              const std::optional<std::string>& device_udid) {
  if (!special || *special == SpecialApp::LiveContainer) return {};
  auto log = log::module("signing");
  const SpecialApp app = *special;
  if (app != SpecialApp::StikStore) {
    auto groups = [&] { return plist::Value(plist::Array{plist::Value(group_identifier)}); };
    main_bundle.app_info.set("ALTAppGroups", groups());
    for (auto& extension : main_bundle.app_extensions)
      extension.app_info.set("ALTAppGroups", groups());
  }

  log->info("Injecting certificate for {}", describe_special_app(app));
  Bundle* target = &main_bundle;
  // In the combined app the certificate and its serial go into the SideStore framework, not the
  // main bundle, while the app groups above stay on the main bundle and its extensions. If no
  // framework matches, the certificate step is skipped and the call goes on.
  if (app == SpecialApp::SideStoreLiveContainer) {
    target = nullptr;
    for (auto& framework : main_bundle.frameworks)
      if (bundle_identifier(framework) == "com.SideStore.SideStore") {
        target = &framework;
        break;
      }
  }
  if (target) {
    target->app_info.set(app == SpecialApp::StikStore ? "MachineID" : "ALTCertificateID",
                         certificate_serial_id(identity));
    auto p12 = identity_pkcs12(identity);
    if (!p12) return fail(std::move(p12).error());
    ZV_TRY(write_payload(target->bundle_dir,
                         app == SpecialApp::StikStore ? "Certificate.p12" : "ALTCertificate.p12",
                         *p12));
  }

  // A missing pairing file or device UDID is just logged and signing continues, but a pairing file
  // that cannot be encrypted or written fails the call.
  if (app == SpecialApp::AltStore) {
    if (pairing_file) {
      log->info("Injecting pairing file for AltStore");
      auto sealed = ZV_TRY(encrypt_pairing_file(*pairing_file, identity.machine_id));
      ZV_TRY(write_payload(main_bundle.bundle_dir, "ALTPairingFile.dat", sealed));
    } else {
      log->warn(
          "Pairing file is required for AltStore remote AltServer setup, but was not provided");
    }
    if (device_udid)
      main_bundle.app_info.set("ALTDeviceId", *device_udid);
    else
      log->warn(
          "Device UDID is required for AltStore remote AltServer setup, but was not provided");
  }
  return {};
}

std::vector<std::string> keychain_groups(const std::string& team_id) {
  const std::string base = fmt::format("{}.{}.shared", team_id, livecontainer_bundle_id());
  std::vector<std::string> out{base};
  // The unnumbered base comes first, then suffixes .1 to .127, which makes 128 groups.
  for (int i = 1; i <= 127; ++i) out.push_back(fmt::format("{}.{}", base, i));
  return out;
}

void add_keychain_groups(const std::string& team_id, plist::Dict& main_entitlements,
                         std::vector<std::pair<std::string, plist::Dict*>>& others) {
  plist::Array groups;
  for (auto& g : keychain_groups(team_id)) groups.emplace_back(std::move(g));
  main_entitlements.set("keychain-access-groups", groups);
  // Matched by suffix, so whatever precedes "LiveProcess" in the identifier does not matter. The
  // first match ends the search; without one the main entitlements keep their groups and a warning
  // is logged.
  for (auto& [identifier, entitlements] : others)
    if (identifier.ends_with("LiveProcess")) {
      entitlements->set("keychain-access-groups", groups);
      return;
    }
  log::module("signing")->warn("Could not find LiveProcess profile");
}

}  // namespace zovazizor::signing
