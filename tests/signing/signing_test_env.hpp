// A throw-away test certificate authority and signing identity made with the
// openssl command line, and readers for signed files, for the CMS, profile
// and bundle tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "macho_test_util.hpp"

namespace zovazizor::signing::testing {

namespace fs = std::filesystem;

// Owns one temporary directory and deletes it with all its contents on destruction. Copying is off
// because two owners would both remove the same path.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs this
    // writable string and not the path itself.
    std::string t = (fs::temp_directory_path() / "zv-cms-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~ScratchDir() { fs::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// Returns the status from std::system, 0 when the command succeeded. The redirection hides the
// output, so a failing openssl call shows up only through this number.
inline int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Quotes a path for the shell, so spaces in it are harmless. The path must hold no single quote,
// which would end the quoting early.
inline std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

// CA -> intermediate -> leaf, each RSA 2048; made once per test process.
struct TestPki {
  fs::path dir, ca_cert, inter_cert, leaf_key, leaf_cert;
  Bytes leaf_key_pem, leaf_cert_pem, ca_pem, inter_pem;

  static const TestPki& get() {
    // A function-local static is built on the first call only, so the slow key generation is paid
    // once however many tests ask.
    static const TestPki pki = make();
    return pki;
  }

 private:
  static TestPki make() {
    TestPki p;
    // The process id keeps test programs that run at the same time out of each other's folder.
    p.dir = fs::temp_directory_path() / ("zv-cms-pki-" + std::to_string(::getpid()));
    fs::create_directories(p.dir);
    const auto d = p.dir;
    p.ca_cert = d / "ca.pem";
    p.inter_cert = d / "inter.pem";
    p.leaf_key = d / "leaf.key";
    p.leaf_cert = d / "leaf.pem";
    const fs::path ext = d / "ext.cnf";
    {
      // The inner block closes the stream, which flushes the file before openssl reads it below.
      std::ofstream e(ext);
      e << "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
        << "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=codeSigning\n";
    }
    // The order of the commands is fixed: each certificate is signed with the key and certificate
    // of the step before. EXPECT is used since ASSERT needs a function returning void.
    EXPECT_EQ(0, run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + q(d / "ca.key") +
                     " -out " + q(p.ca_cert) +
                     " -subj '/CN=Zv Test Root' -days 3 -addext basicConstraints=critical,CA:TRUE"
                     " -addext keyUsage=critical,keyCertSign,cRLSign"));
    EXPECT_EQ(0, run("openssl req -newkey rsa:2048 -nodes -keyout " + q(d / "inter.key") +
                     " -out " + q(d / "inter.csr") + " -subj '/CN=Zv Test Intermediate'"));
    // The extensions come from the [ca] section of ext.cnf, not from the request; the leaf below
    // takes [leaf] in the same way.
    EXPECT_EQ(0, run("openssl x509 -req -in " + q(d / "inter.csr") + " -CA " + q(p.ca_cert) +
                     " -CAkey " + q(d / "ca.key") + " -CAcreateserial -days 3 -extfile " + q(ext) +
                     " -extensions ca -out " + q(p.inter_cert)));
    EXPECT_EQ(0, run("openssl req -newkey rsa:2048 -nodes -keyout " + q(p.leaf_key) + " -out " +
                     q(d / "leaf.csr") + " -subj '/CN=Zv Test Developer/OU=TEAM123456'"));
    EXPECT_EQ(0, run("openssl x509 -req -in " + q(d / "leaf.csr") + " -CA " + q(p.inter_cert) +
                     " -CAkey " + q(d / "inter.key") + " -CAcreateserial -days 3 -extfile " +
                     q(ext) + " -extensions leaf -out " + q(p.leaf_cert)));
    p.leaf_key_pem = read_bytes(p.leaf_key);
    p.leaf_cert_pem = read_bytes(p.leaf_cert);
    p.ca_pem = read_bytes(p.ca_cert);
    p.inter_pem = read_bytes(p.inter_cert);
    // atexit takes a plain function pointer, so the lambda can't capture p.dir and builds the same
    // name again from the process id.
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() / ("zv-cms-pki-" + std::to_string(::getpid())));
    });
    return p;
  }
};

// The primary CodeDirectory and the CMS bytes of a thin signed image.
struct SignedParts {
  Bytes primary_cd, alternate_cd, cms;
  SuperBlob blob;
};

inline SignedParts signed_parts(const Bytes& image) {
  SignedParts out;
  const ThinFacts f = thin_facts(image);
  out.blob = parse_superblob(image, f.dataoff);
  out.primary_cd = out.blob.blobs[0];
  out.alternate_cd = out.blob.blobs[0x1000];
  const Bytes& sig = out.blob.blobs[0x10000];
  // Skips the first 8 bytes of the blob. One of 8 bytes or fewer leaves cms empty, so callers see
  // missing CMS bytes as an empty vector and not as an error.
  if (sig.size() > 8) out.cms.assign(sig.begin() + 8, sig.end());
  return out;
}

// openssl cms -verify over the detached content, against the test root.
inline bool openssl_verifies(const Bytes& cms, const Bytes& content, const fs::path& work) {
  write_bytes(work / "sig.der", cms);
  write_bytes(work / "content.bin", content);
  // Only the root is passed as trusted, so the intermediate has to come from the CMS itself. The
  // leaf is limited to code signing, which the default S/MIME purpose check would refuse, hence
  // -purpose any. -binary keeps openssl from converting line ends in the content.
  return run("openssl cms -verify -binary -inform DER -in " + q(work / "sig.der") + " -content " +
             q(work / "content.bin") + " -CAfile " + q(TestPki::get().ca_cert) +
             " -purpose any -out /dev/null") == 0;
}

}  // namespace zovazizor::signing::testing
