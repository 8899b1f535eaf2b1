// Checks of a signed bundle tree that recompute what a verifier on the phone
// recomputes: every page hash and special slot of each CodeDirectory, the
// CMS signature over the CodeDirectory (openssl), and every digest of a
// bundle's resource seal against the files as they are on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/plist.hpp"
#include "signing/signing_test_env.hpp"

namespace zovazizor::signing::testing {

// The hash a CodeDirectory holds in special slot `slot` (1 Info.plist,
// 2 requirements, 3 resources, 4 application, 5 entitlements).
inline Bytes special_slot(const Bytes& cd, std::uint32_t slot) {
  const std::uint32_t hash_off = be32(cd, 16);
  const std::uint8_t size = cd.at(36);
  return Bytes(cd.begin() + hash_off - slot * size, cd.begin() + hash_off - (slot - 1) * size);
}

inline std::string cd_identifier(const Bytes& cd) {
  return std::string(reinterpret_cast<const char*>(&cd.at(be32(cd, 20))));
}

inline Bytes digest_of(const Bytes& cd, const Bytes& content) {
  return sha(cd.at(37) == 1 ? "SHA1" : "SHA256", content.data(), content.size());
}

// openssl cms -verify of the CMS blob over the primary CodeDirectory, against
// `root` (PEM).
inline bool cms_verifies(const SignedParts& parts, const fs::path& root, const fs::path& work) {
  write_bytes(work / "sig.der", parts.cms);
  write_bytes(work / "content.bin", parts.primary_cd);
  return run("openssl cms -verify -binary -inform DER -in " + q(work / "sig.der") + " -content " +
             q(work / "content.bin") + " -CAfile " + q(root) + " -purpose any -out " +
             q(work / "verified.bin")) == 0;
}

// The entitlements a signed image carries (the XML blob), parsed.
inline plist::Dict signed_entitlements(const fs::path& file) {
  const Bytes blob = signed_parts(read_bytes(file)).blob.blobs[5];
  if (blob.size() <= 8) return {};
  auto v = plist::parse(std::span<const std::uint8_t>(blob.data() + 8, blob.size() - 8));
  return v && v->dict() ? *v->dict() : plist::Dict{};
}

// Everything a verifier would check of one signed Mach-O, recomputed from the
// files: the CMS signature chains to `root`, both CodeDirectories name
// `identifier`, every page hash, and the special slots (Info.plist and seal
// of `bundle` when the file is a bundle's executable, zero otherwise).
inline void expect_signed(const fs::path& file, const std::string& identifier,
                          const std::optional<fs::path>& bundle, const fs::path& root,
                          const fs::path& work) {
  SCOPED_TRACE(file.string());
  const Bytes image = read_bytes(file);
  const SignedParts parts = signed_parts(image);
  EXPECT_TRUE(cms_verifies(parts, root, work));
  for (const Bytes* cd : {&parts.primary_cd, &parts.alternate_cd}) {
    EXPECT_EQ(cd_identifier(*cd), identifier);
    expect_code_slots_match(image, *cd);
    const Bytes zero(cd->at(36), 0);
    EXPECT_EQ(special_slot(*cd, 2), digest_of(*cd, parts.blob.blobs.at(2)));
    EXPECT_EQ(special_slot(*cd, 4), zero);
    EXPECT_EQ(special_slot(*cd, 5), digest_of(*cd, parts.blob.blobs.at(5)));
    if (bundle) {
      EXPECT_EQ(special_slot(*cd, 1), digest_of(*cd, read_bytes(*bundle / "Info.plist")));
      EXPECT_EQ(special_slot(*cd, 3),
                digest_of(*cd, read_bytes(*bundle / "_CodeSignature/CodeResources")));
    } else {
      EXPECT_EQ(special_slot(*cd, 1), zero);
      EXPECT_EQ(special_slot(*cd, 3), zero);
    }
  }
}

// Every digest of a bundle's seal matches the file it names, as it is now on
// disk; `must_list` are sealed, `must_not_list` are not.
inline void expect_seal_matches(const fs::path& bundle, const std::vector<std::string>& must_list,
                                const std::vector<std::string>& must_not_list) {
  SCOPED_TRACE(bundle.string());
  const Bytes bytes = read_bytes(bundle / "_CodeSignature/CodeResources");
  auto parsed = plist::parse(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(parsed);
  const plist::Dict* files2 = parsed->dict()->get_dict("files2");
  const plist::Dict* files = parsed->dict()->get_dict("files");
  ASSERT_TRUE(files && files2);
  for (const auto& [path, v] : *files2) {
    const Bytes content = read_bytes(bundle / path);
    EXPECT_EQ(*v.dict()->get_data("hash"), sha("SHA1", content.data(), content.size())) << path;
    EXPECT_EQ(*v.dict()->get_data("hash2"), sha("SHA256", content.data(), content.size())) << path;
  }
  for (const auto& p : must_list) EXPECT_TRUE(files2->contains(p)) << p;
  for (const auto& p : must_not_list) {
    EXPECT_FALSE(files->contains(p)) << p;
    EXPECT_FALSE(files2->contains(p)) << p;
  }
}

}  // namespace zovazizor::signing::testing
