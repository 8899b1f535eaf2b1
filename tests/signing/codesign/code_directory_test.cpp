/*
 * Checks the page hashes and the CodeDirectory blobs made from them against digests worked out
 * separately. Synthetic bytes go through hash_code_pages, whose table holds SHA-1 and SHA-256 side
 * by side; build_code_directory then combines that table with the fixture's input for one digest
 * kind. The result is read back at fixed big-endian offsets, so a shifted field fails here even if
 * the builder agrees with itself. The paired builder must give the same bytes as two single
 * builds, and the entitlement flags are tested on their own, without a blob.
 */
#include "signing/codesign/code_directory.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "signing/codesign/code_sign_error.hpp"
#include "signing/macho_test_util.hpp"

namespace zovazizor::signing {
namespace {

using testing::be32;
using testing::Bytes;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // i * 131 alone repeats every 256 bytes, which would make all 4096-byte pages alike. Adding the
  // page number i >> 12 makes them differ, so hashes stored in the wrong order are noticed.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return b;
}

// Limits around the page size and the sequential/parallel boundary (7 pages),
// and one past a 64-page chunk; every table is checked against an
// independent per-page hash.
TEST(PageHashes, EveryPageHashedShortAtTheEndOnBothSidesOfTheParallelThreshold) {
  const Bytes data = pattern(70 * 4096 + 100);
  for (std::uint64_t limit :
       {0ull, 1ull, 4096ull, 4097ull, 28672ull, 28673ull, 65ull * 4096 + 1, 70ull * 4096 + 100}) {
    SCOPED_TRACE(limit);
    auto table = hash_code_pages(data, limit);
    ASSERT_TRUE(table) << table.error().full_text();
    // Rounds up: limit 4097 gives 8192 / 4096 = 2 pages, and limit 0 gives none.
    ASSERT_EQ(table->pages, (limit + 4095) / 4096);
    for (std::size_t i = 0; i < table->pages; ++i) {
      // The last page is hashed at its real length, without padding: for limit 4097, page 1 is a
      // single byte.
      const std::size_t len = std::min<std::size_t>(4096, limit - i * 4096);
      EXPECT_EQ(Bytes(table->sha1.begin() + i * 20, table->sha1.begin() + i * 20 + 20),
                testing::sha("SHA1", data.data() + i * 4096, len));
      EXPECT_EQ(Bytes(table->sha256.begin() + i * 32, table->sha256.begin() + i * 32 + 32),
                testing::sha("SHA256", data.data() + i * 4096, len));
    }
  }
}

TEST(PageHashes, CodeLimitBeyondTheSliceIsRefused) {
  const Bytes data(100);
  auto r = hash_code_pages(data, 101);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Mach-O error in <memory>: code limit 101 exceeds Mach-O length 100");
}

struct CdFixture {
  // One byte past a page, so the directory needs two code slots and the second covers a short
  // page.
  Bytes slice = pattern(4097);
  Bytes req = {0xfa, 0xde, 0x0c, 0x01, 0, 0, 0, 12, 0, 0, 0, 0};
  Bytes ent = {1, 2, 3};
  Bytes der = {4, 5};
  Bytes info = {6};
  // The executable flag decides whether DER entitlements are present, and with them whether the
  // directory has seven special slots or five.
  CodeDirectoryInput input(bool executable) const {
    CodeDirectoryInput in;
    in.identifier = "com.example.app.name";  // 20 bytes
    in.team_id = "ABCDE12345";               // 10 bytes
    in.slice = slice;
    in.code_limit = slice.size();
    in.requirements = req;
    in.entitlements = ent;
    if (executable) in.der_entitlements = der;
    in.info_plist = info;
    in.exec_seg_base = 0;
    in.exec_seg_limit = 0x4000;
    in.exec_seg_flags = executable ? 0x11 : 0;
    in.executable = executable;
    return in;
  }
};

TEST(CodeDirectory, HeaderAndSlotsOfAnExecutable) {
  CdFixture f;
  const auto in = f.input(true);
  auto pages = hash_code_pages(f.slice, in.code_limit);
  ASSERT_TRUE(pages);
  for (DigestKind kind : {DigestKind::Sha1, DigestKind::Sha256}) {
    const std::size_t n = digest_size(kind);
    const char* name = n == 20 ? "SHA1" : "SHA256";
    auto cd = build_code_directory(in, kind, *pages);
    ASSERT_TRUE(cd);
    const Bytes& b = *cd;
    // Header, identifier and team ID each with their NUL, then seven special slots. For SHA-1 this
    // is 120 + 140 = 260.
    const std::size_t hash_off = 88 + 21 + 11 + 7 * n;  // 344 for SHA-256
    ASSERT_EQ(b.size(), hash_off + 2 * n);
    EXPECT_EQ(be32(b, 0), 0xfade0c02u);
    EXPECT_EQ(be32(b, 4), b.size());
    EXPECT_EQ(be32(b, 8), 0x20400u);
    EXPECT_EQ(be32(b, 12), 0u);
    // The hash offset points at code slot 0, not at the start of the hashes; the special slots lie
    // just before it.
    EXPECT_EQ(be32(b, 16), hash_off);
    EXPECT_EQ(be32(b, 20), 88u);
    EXPECT_EQ(be32(b, 24), 7u);
    EXPECT_EQ(be32(b, 28), 2u);
    EXPECT_EQ(be32(b, 32), 4097u);
    EXPECT_EQ(b[36], n);
    EXPECT_EQ(b[37], kind == DigestKind::Sha1 ? 1 : 2);
    EXPECT_EQ(b[38], 0);
    // The page size is stored as a power of two: 2^12 = 4096.
    EXPECT_EQ(b[39], 12);
    EXPECT_EQ(be32(b, 48), 88u + 21);
    EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 72), Bytes(16, 0));  // 64-bit limit, base
    // The low half of a 64-bit big-endian field that starts at 72; the flags at 84 are likewise
    // the low half of the one at 80.
    EXPECT_EQ(be32(b, 76), 0x4000u);
    EXPECT_EQ(be32(b, 84), 0x11u);
    EXPECT_EQ(std::string(b.begin() + 88, b.begin() + 109),
              std::string("com.example.app.name\0", 21));
    EXPECT_EQ(std::string(b.begin() + 109, b.begin() + 120), std::string("ABCDE12345\0", 11));
    // Slots 7 down to 1: DER, zero, entitlements, zero, no CodeResources, requirements, Info.plist.
    const Bytes zero(n, 0);
    // The lengths 2, 3, 12 and 1 are the sizes of the fixture's buffers and must change with them.
    const Bytes want[] = {testing::sha(name, f.der.data(), 2),
                          zero,
                          testing::sha(name, f.ent.data(), 3),
                          zero,
                          zero,
                          testing::sha(name, f.req.data(), 12),
                          testing::sha(name, f.info.data(), 1)};
    for (std::size_t s = 0; s < 7; ++s) {
      EXPECT_EQ(Bytes(b.begin() + 120 + s * n, b.begin() + 120 + (s + 1) * n), want[s]) << s;
    }
    testing::expect_code_slots_match(f.slice, b);
  }
}

TEST(CodeDirectory, LibraryHasFiveSpecialSlotsAndBigLimitsGoToTheWideField) {
  CdFixture f;
  auto in = f.input(false);
  in.info_plist.reset();
  // An empty table yields no code slots whatever code_limit says, so a limit above 4 GiB can be
  // tested without that much data.
  PageHashTable none;
  // 2^32 + 5 does not fit the 32-bit field, which must then read 0, while the 64-bit field at 56
  // holds 1 in its high half and 5 in its low half.
  in.code_limit = (std::uint64_t{1} << 32) + 5;
  auto cd = build_code_directory(in, DigestKind::Sha1, none);
  ASSERT_TRUE(cd);
  EXPECT_EQ(be32(*cd, 24), 5u);
  EXPECT_EQ(be32(*cd, 32), 0u);
  EXPECT_EQ(testing::be32(*cd, 56), 1u);
  EXPECT_EQ(testing::be32(*cd, 60), 5u);
  // Slot 1 (Info.plist absent) is the last special slot and all zero.
  const std::size_t hash_off = be32(*cd, 16);
  EXPECT_EQ(Bytes(cd->end() - 20, cd->end()), Bytes(20, 0));
  EXPECT_EQ(hash_off, cd->size());
}

TEST(CodeDirectory, ExecutableWithoutDerEntitlementsIsRefused) {
  CdFixture f;
  auto in = f.input(true);
  in.der_entitlements.reset();
  auto pages = hash_code_pages(f.slice, in.code_limit);
  auto cd = build_code_directory(in, DigestKind::Sha256, *pages);
  ASSERT_FALSE(cd);
  EXPECT_EQ(cd.error().text(),
            "Mach-O error in <memory>: executable signatures require DER entitlements");
}

TEST(CodeDirectory, PairIsTheSameBuiltInParallelOrNot) {
  CdFixture f;
  f.slice = pattern(9 * 4096);  // more than 7 pages: built concurrently
  // Fills slot 3, which the header test leaves zero.
  Bytes big_resources(70000, 7);
  auto in = f.input(true);
  in.slice = f.slice;
  in.code_limit = f.slice.size();
  in.code_resources = big_resources;
  auto pages = hash_code_pages(f.slice, in.code_limit);
  auto both = build_code_directories(in, *pages);
  ASSERT_TRUE(both);
  // The order of the pair is fixed: SHA-1 first, SHA-256 second.
  EXPECT_EQ((*both)[0], *build_code_directory(in, DigestKind::Sha1, *pages));
  EXPECT_EQ((*both)[1], *build_code_directory(in, DigestKind::Sha256, *pages));
}

TEST(ExecSegFlags, OnlyBooleanTrueEntitlementsAddFlags) {
  struct Case {
    plist::Dict ents;
    bool executable;
    std::uint64_t flags;
  };
  // Flags add up by bit: in the last case the four entitlements give 0x3c0 and the executable 0x1.
  // The string "true" and the integer 1 add nothing, and entitlement flags are set for a
  // non-executable too, as 0x30 shows.
  const Case cases[] = {
      {{}, false, 0},
      {{}, true, 0x1},
      {{{"get-task-allow", true}}, true, 0x11},
      {{{"get-task-allow", "true"}}, true, 0x1},
      {{{"get-task-allow", 1}}, true, 0x1},
      {{{"get-task-allow", false}}, false, 0},
      {{{"run-unsigned-code", true}, {"com.apple.private.cs.debugger", true}}, false, 0x30},
      {{{"dynamic-codesigning", true},
        {"com.apple.private.skip-library-validation", true},
        {"com.apple.private.amfi.can-load-cdhash", true},
        {"com.apple.private.amfi.can-execute-cdhash", true}},
       true,
       0x3c1},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_seg_flags_for(c.ents, c.executable), c.flags);
}

}  // namespace
}  // namespace zovazizor::signing
