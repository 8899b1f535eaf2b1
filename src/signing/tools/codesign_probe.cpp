// codesign-probe: signs one Mach-O file in place with a given identity.
//
//   codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...]
//                  --identifier ID [--team TEAM] [--entitlements FILE.plist] FILE
//
// The CMS here is a plain detached SignedData over the primary CodeDirectory,
// made by OpenSSL; the program's own CMS signer replaces it once it exists.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/plist.hpp"
#include "signing/code_sign_error.hpp"
#include "signing/macho_signer.hpp"

using namespace zovazizor;
using namespace zovazizor::signing;

namespace {

// Wraps a C free function as a deleter type, so the aliases below release their OpenSSL object on
// every return path. unique_ptr skips the deleter when it holds null, which is what a failed
// OpenSSL call leaves in it.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Takes the oldest entry off the calling thread's OpenSSL error queue. With an empty queue the
// buffer keeps its starting text, so callers get a printable reason either way.
std::string openssl_error() {
  char buf[256] = "unknown OpenSSL error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Refuses encrypted keys instead of prompting on the terminal.
int no_password(char*, int, int, void*) {
  return 0;
}

Result<Key> load_key(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return fail_msg("cannot open key " + path + ": " + openssl_error());
  // With a null callback OpenSSL would fall back to its own terminal prompt for an encrypted PEM.
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  if (!key) return fail_msg("cannot read key " + path + ": " + openssl_error());
  return key;
}

// Reads the first certificate of the file and no further ones, so each link of a chain needs its
// own --chain file.
Result<Cert> load_cert(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return fail_msg("cannot open certificate " + path + ": " + openssl_error());
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
  if (!cert) return fail_msg("cannot read certificate " + path + ": " + openssl_error());
  return cert;
}

// Owns the signing material. The unique_ptrs make it move-only, so main keeps it in a shared_ptr
// that a copyable signer callback can capture.
struct Identity {
  Key key;
  Cert cert;
  std::vector<Cert> chain;
};

// Signs the bytes of dirs.front() alone and returns the DER encoding; further directories do not
// enter the signature.
Result<std::vector<std::uint8_t>> plain_cms(const Identity& id,
                                            std::span<const CodeDirectory> dirs) {
  if (dirs.empty()) {
    return sign_fail(CodeSignError::Cms{"cannot build CMS without a primary CodeDirectory"});
  }
  struct StackFree {
    // Frees the stack but not its certificates, which stay owned by `id`.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
  // Each certificate once, even when the chain repeats the signing one.
  for (const auto& c : id.chain) {
    // X509_cmp gives 0 for equal certificates. CMS_sign adds the signing certificate itself, so
    // that one counts as seen from the start: with signer S, a chain of S, A, A, B leaves A, B.
    bool seen = X509_cmp(c.get(), id.cert.get()) == 0;
    for (int i = 0; !seen && i < sk_X509_num(chain.get()); ++i) {
      seen = X509_cmp(c.get(), sk_X509_value(chain.get(), i)) == 0;
    }
    if (!seen) sk_X509_push(chain.get(), c.get());
  }
  const auto& primary = dirs.front().bytes;
  // The BIO reads the vector's memory in place, so `primary` has to stay unchanged until CMS_sign
  // is done.
  Bio in(BIO_new_mem_buf(primary.data(), static_cast<int>(primary.size())));
  // CMS_DETACHED leaves the content out of the result, and CMS_BINARY prevents the line-ending
  // translation that would change the bytes being digested.
  std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>> cms(
      CMS_sign(id.cert.get(), id.key.get(), chain.get(), in.get(),
               CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return sign_fail(CodeSignError::Cms{openssl_error()});
  // A null pointer asks i2d to allocate the buffer, which then has to go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) return sign_fail(CodeSignError::Cms{openssl_error()});
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

int usage() {
  std::fputs(
      "usage: codesign-probe --key KEY.pem --cert CERT.pem [--chain CA.pem ...] --identifier ID\n"
      "                      [--team TEAM] [--entitlements FILE.plist] FILE\n",
      stderr);
  // Exit status 2 marks a bad command line; main returns 1 when loading or signing fails.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_path, cert_path, file, entitlements_path;
  std::vector<std::string> chain_paths;
  MachoSignRequest request;
  bool have_identifier = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Steps `i` onto the flag's value. When a flag comes last this gives null, its branch fails,
    // and the argument drops through to usage() because it starts with "--".
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--key" && (v = value())) {
      key_path = v;
    } else if (arg == "--cert" && (v = value())) {
      cert_path = v;
    } else if (arg == "--chain" && (v = value())) {
      chain_paths.emplace_back(v);
    } else if (arg == "--identifier" && (v = value())) {
      request.identifier = v;
      have_identifier = true;
    } else if (arg == "--team" && (v = value())) {
      request.team_id = v;
    } else if (arg == "--entitlements" && (v = value())) {
      entitlements_path = v;
    } else if (!arg.starts_with("--") && file.empty()) {
      // Takes the first bare argument; a second one finds `file` filled and ends in usage().
      file = arg;
    } else {
      return usage();
    }
  }
  // An empty path counts as missing, while the identifier only has to have been given, so an empty
  // one passes here.
  if (key_path.empty() || cert_path.empty() || !have_identifier || file.empty()) return usage();

  // ZV_TRY returns the error from the enclosing function, so the steps that can fail sit in a
  // lambda returning Status instead of in main, which returns int.
  auto run = [&]() -> Status {
    auto id = std::make_shared<Identity>();
    id->key = ZV_TRY(load_key(key_path));
    id->cert = ZV_TRY(load_cert(cert_path));
    for (const auto& p : chain_paths) id->chain.push_back(ZV_TRY(load_cert(p)));
    if (!entitlements_path.empty()) {
      std::ifstream in(entitlements_path, std::ios::binary);
      if (!in) return fail_msg("cannot open entitlements " + entitlements_path);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      plist::Value v = ZV_TRY_CTX(plist::parse(std::string_view(text)), "reading entitlements");
      if (!v.dict()) return fail_msg("entitlements must be a dictionary");
      request.entitlements = *v.dict();
    }
    // Capturing the shared_ptr by value keeps the key and certificates alive as long as any copy
    // of the callback.
    request.signer = [id](std::span<const CodeDirectory> dirs) { return plain_cms(*id, dirs); };
    // Keys, certificates and entitlements are loaded by now, so a bad input ends the run before
    // the signer gets the file.
    return sign_macho(file, request);
  };
  if (auto r = run(); !r) {
    std::fprintf(stderr, "codesign-probe: %s\n", r.error().one_line().c_str());
    return 1;
  }
  std::printf("signed %s\n", file.c_str());
  return 0;
}
