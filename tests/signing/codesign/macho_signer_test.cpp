#include "signing/codesign/macho_signer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include "base/errors.hpp"
#include "fakes/peak_memory.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/macho_test_util.hpp"

namespace zovazizor::signing {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr const char* kPath = "/apps/Example.app/Example";

MachoSignRequest request(CmsSigner signer = {}) {
  MachoSignRequest r;
  r.identifier = "com.example.app";
  r.team_id = "TEAM123456";
  r.entitlements = plist::Dict{{"application-identifier", "TEAM123456.com.example.app"},
                               {"get-task-allow", true}};
  r.info_plist = Bytes{'i', 'n', 'f', 'o'};
  r.signer = std::move(signer);
  return r;
}

// Stands in for the CMS signer: returns `size` bytes and counts its calls.
CmsSigner fixed_signer(std::size_t size, std::atomic<int>* calls = nullptr) {
  return [=](std::span<const CodeDirectory> dirs) -> Result<Bytes> {
    if (calls) ++*calls;
    EXPECT_EQ(dirs.size(), 2u);
    return Bytes(size, 0x30);
  };
}

std::string error_text(const Result<Bytes>& r) {
  return r ? "<success>" : r.error().text();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zv-macho-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Checks one signed thin image: the region sits at the end of __LINKEDIT,
// the SuperBlob is well-formed and its code slots hash the image's pages.
void expect_well_signed(const Bytes& image, bool with_signer) {
  const ThinFacts f = thin_facts(image);
  ASSERT_TRUE(f.cs_cmd);
  EXPECT_EQ(f.dataoff % 16, 0u);
  EXPECT_EQ(std::uint64_t{f.dataoff} + f.datasize, image.size());
  EXPECT_EQ(f.linkedit_fileoff + f.linkedit_filesize, image.size());
  EXPECT_GE(f.linkedit_vmsize, f.linkedit_filesize);
  const SuperBlob sb = parse_superblob(image, f.dataoff);
  EXPECT_LE(sb.length, f.datasize);
  for (std::size_t i = f.dataoff + sb.length; i < image.size(); ++i) ASSERT_EQ(image[i], 0) << i;
  const bool exec = f.filetype == 2;
  EXPECT_EQ(sb.index.size(), 4u + (exec ? 1 : 0) + (with_signer ? 1 : 0));
  for (std::uint32_t type : {0u, 0x1000u}) {
    const Bytes& cd = sb.blobs.at(type);
    EXPECT_EQ(be32(cd, 32), f.dataoff);  // code limit
    expect_code_slots_match(image, cd);
  }
  EXPECT_EQ(sb.blobs.count(0x10000), with_signer ? 1u : 0u);
}

TEST(SignMacho, ThinExecutableGainsACodeSignatureCommandInItsPadding) {
  const Bytes original = read_bytes(fixture_path("exec_arm64"));
  const ThinFacts before = thin_facts(original);
  ASSERT_FALSE(before.cs_cmd);
  auto signed_bytes = sign_macho_bytes(kPath, original, request(fixed_signer(3000)));
  ASSERT_TRUE(signed_bytes) << signed_bytes.error().full_text();
  const ThinFacts after = thin_facts(*signed_bytes);
  EXPECT_EQ(after.ncmds, before.ncmds + 1);
  EXPECT_EQ(after.sizeofcmds, before.sizeofcmds + 16);
  EXPECT_EQ(*after.cs_cmd, before.lc_end);
  const std::uint64_t end = before.linkedit_fileoff + before.linkedit_filesize;
  EXPECT_EQ(after.dataoff, (end + 15) / 16 * 16);
  EXPECT_EQ(after.linkedit_filesize,
            before.linkedit_filesize + (after.dataoff - end) + after.datasize);
  EXPECT_EQ(after.linkedit_fileoff, before.linkedit_fileoff);
  // Bytes before the region are the original ones apart from the header and
  // the new command.
  EXPECT_TRUE(std::equal(original.begin() + before.lc_end + 16, original.begin() + end,
                         signed_bytes->begin() + before.lc_end + 16));
  expect_well_signed(*signed_bytes, true);
  // The executable's SuperBlob: DER entitlements and the flags for get-task-allow.
  const SuperBlob sb = parse_superblob(*signed_bytes, after.dataoff);
  EXPECT_EQ(be32(sb.blobs.at(7), 0), 0xfade7172u);
  EXPECT_EQ(be32(sb.blobs.at(0x1000), 84), 0x11u);
  EXPECT_EQ(be32(sb.blobs.at(0x1000), 68), before.text_fileoff);
  EXPECT_EQ(be32(sb.blobs.at(0x1000), 76), before.text_fileoff + before.text_filesize);
}

TEST(SignMacho, ObjdumpSeesTheSignatureInsideLinkedit) {
  TempDir dir;
  const fs::path file = dir.path / "exec";
  fs::copy_file(fixture_path("exec_arm64"), file);
  ASSERT_TRUE(sign_macho(file, request(fixed_signer(500))));
  const std::string out =
      run_capture(std::string(ZV_LLVM_OBJDUMP) + " --macho --private-headers " + file.string());
  auto field = [&](std::string_view after, std::string_view name) {
    const std::size_t at = out.find(std::string(name), out.find(std::string(after)));
    EXPECT_NE(at, std::string::npos) << name;
    return std::strtoull(out.c_str() + at + name.size(), nullptr, 0);
  };
  const auto dataoff = field("cmd LC_CODE_SIGNATURE", "dataoff ");
  const auto datasize = field("cmd LC_CODE_SIGNATURE", "datasize ");
  const auto fileoff = field("segname __LINKEDIT", "fileoff ");
  const auto filesize = field("segname __LINKEDIT", "filesize ");
  EXPECT_GE(dataoff, fileoff);
  EXPECT_EQ(dataoff + datasize, fileoff + filesize);
  EXPECT_EQ(fs::file_size(file), dataoff + datasize);
}

TEST(SignMacho, NonZeroPaddingByteRefusesWithTheEstimateAndLeavesTheFile) {
  Bytes original = read_bytes(fixture_path("exec_arm64"));
  // The estimate equals the region that a successful signing reserves.
  auto good = sign_macho_bytes(kPath, original, request(fixed_signer(100)));
  ASSERT_TRUE(good);
  const std::uint32_t estimate = thin_facts(*good).datasize;

  original[thin_facts(original).lc_end + 15] = 1;
  TempDir dir;
  const fs::path file = dir.path / "exec";
  write_bytes(file, original);
  auto r = sign_macho(file, request(fixed_signer(100)));
  ASSERT_FALSE(r);
  const auto* e = code_sign_error(r.error());
  ASSERT_NE(e, nullptr);
  const auto* need = e->get<CodeSignError::NeedsCodeSignatureAllocation>();
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->signature_len, estimate);
  EXPECT_EQ(read_bytes(file), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(SignMacho, ResigningReusesTheRegionAndClearsTheOldSignature) {
  auto once =
      sign_macho_bytes(kPath, read_bytes(fixture_path("exec_arm64")), request(fixed_signer(2000)));
  ASSERT_TRUE(once);
  // A smaller signature the second time: the tail of the old one must be zero.
  auto twice = sign_macho_bytes(kPath, *once, request(fixed_signer(10)));
  ASSERT_TRUE(twice);
  const ThinFacts a = thin_facts(*once), b = thin_facts(*twice);
  EXPECT_EQ(twice->size(), once->size());
  EXPECT_EQ(a.dataoff, b.dataoff);
  EXPECT_EQ(a.datasize, b.datasize);
  EXPECT_EQ(a.linkedit_filesize, b.linkedit_filesize);
  EXPECT_EQ(a.linkedit_vmsize, b.linkedit_vmsize);
  expect_well_signed(*twice, true);
}

TEST(SignMacho, AdHocSignedFileGrowsItsRegionAtTheEnd) {
  const Bytes original = read_bytes(fixture_path("exec_arm64_adhoc"));
  const ThinFacts before = thin_facts(original);
  ASSERT_TRUE(before.cs_cmd);
  ASSERT_GT(before.datasize, 0u);
  auto r = sign_macho_bytes(kPath, original, request(fixed_signer(4000)));
  ASSERT_TRUE(r) << r.error().full_text();
  const ThinFacts after = thin_facts(*r);
  EXPECT_EQ(after.dataoff, before.dataoff);
  EXPECT_GT(after.datasize, before.datasize);
  EXPECT_EQ(after.linkedit_filesize, before.linkedit_filesize + after.datasize - before.datasize);
  EXPECT_EQ(after.ncmds, before.ncmds);
  expect_well_signed(*r, true);
}

TEST(SignMacho, EmptyRegionIsPlacedAfterLinkedit) {
  // A signature command whose region is empty: the region is made at the end
  // of __LINKEDIT, which here still holds the old ad-hoc signature bytes.
  Bytes original = read_bytes(fixture_path("exec_arm64_adhoc"));
  const ThinFacts before = thin_facts(original);
  put_le32(original, *before.cs_cmd + 12, 0);
  auto r = sign_macho_bytes(kPath, original, request(fixed_signer(4000)));
  ASSERT_TRUE(r) << r.error().full_text();
  const ThinFacts after = thin_facts(*r);
  const std::uint64_t end = before.linkedit_fileoff + before.linkedit_filesize;
  EXPECT_EQ(after.dataoff, (end + 15) / 16 * 16);
  EXPECT_EQ(after.ncmds, before.ncmds);
  expect_well_signed(*r, true);
}

TEST(SignMacho, TooSmallRegionFollowedByDataCannotGrow) {
  Bytes original = read_bytes(fixture_path("exec_arm64_adhoc"));
  original.resize(original.size() + 32, 0xee);
  auto r = sign_macho_bytes(kPath, original, request(fixed_signer(4000)));
  EXPECT_EQ(error_text(r), std::string("Mach-O error in ") + kPath +
                               ": cannot grow a code signature that is not at the end of the "
                               "Mach-O slice");
}

TEST(SignMacho, BytesAfterLinkeditAreDroppedWhenARegionIsMade) {
  const Bytes original = read_bytes(fixture_path("exec_arm64"));
  Bytes junk = original;
  junk.resize(junk.size() + 1000, 0xab);
  auto a = sign_macho_bytes(kPath, original, request());
  auto b = sign_macho_bytes(kPath, junk, request());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  expect_well_signed(*b, false);
}

TEST(SignMacho, LibraryAndThirtyTwoBitImagesSign) {
  for (const char* name : {"dylib_arm64", "exec_armv7"}) {
    SCOPED_TRACE(name);
    auto r = sign_macho_bytes(kPath, read_bytes(fixture_path(name)), request(fixed_signer(700)));
    ASSERT_TRUE(r) << r.error().full_text();
    expect_well_signed(*r, true);
  }
  // A library gets no DER entitlements, so values DER cannot hold are fine there.
  auto lib_req = request();
  lib_req.entitlements.set("ratio", 0.5);
  EXPECT_TRUE(sign_macho_bytes(kPath, read_bytes(fixture_path("dylib_arm64")), lib_req));
  auto r = sign_macho_bytes(kPath, read_bytes(fixture_path("exec_arm64")), lib_req);
  EXPECT_EQ(error_text(r), "unsupported entitlement value for key $.ratio");
}

TEST(SignMacho, FatFileSlicesAreSignedAndLaidOutOnTheirAlignment) {
  const Bytes original = read_bytes(fixture_path("fat"));
  ASSERT_EQ(be32(original, 4), 2u);
  auto r = sign_macho_bytes(kPath, original, request(fixed_signer(900)));
  ASSERT_TRUE(r) << r.error().full_text();
  const Bytes& out = *r;
  EXPECT_EQ(be32(out, 0), 0xcafebabeu);
  ASSERT_EQ(be32(out, 4), 2u);
  std::uint64_t end = 48;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t e = 8 + 20 * i;
    EXPECT_EQ(be32(out, e), be32(original, e));          // cputype
    EXPECT_EQ(be32(out, e + 4), be32(original, e + 4));  // cpusubtype
    EXPECT_EQ(be32(out, e + 16), 14u);
    const std::uint32_t off = be32(out, e + 8), size = be32(out, e + 12);
    EXPECT_EQ(off, (end + 16383) / 16384 * 16384);
    for (std::size_t k = end; k < off; ++k) ASSERT_EQ(out[k], 0);
    const Bytes slice(out.begin() + off, out.begin() + off + size);
    expect_well_signed(slice, true);
    end = off + size;
  }
  EXPECT_EQ(out.size(), end);
}

TEST(SignMacho, CmsLargerThanTheReservationIsBuiltAgainWithTwiceTheRoom) {
  std::atomic<int> calls = 0;
  auto small =
      sign_macho_bytes(kPath, read_bytes(fixture_path("dylib_arm64")), request(fixed_signer(100)));
  auto r = sign_macho_bytes(kPath, read_bytes(fixture_path("dylib_arm64")),
                            request(fixed_signer(20000, &calls)));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(calls.load(), 2);
  // Estimated with 32,768 bytes for the CMS the second time instead of 16,384.
  EXPECT_EQ(thin_facts(*r).datasize, thin_facts(*small).datasize + 16384);
  expect_well_signed(*r, true);
}

TEST(SignMacho, GivesUpAfterEightAttempts) {
  std::atomic<int> calls = 0;
  CmsSigner doubling = [&](std::span<const CodeDirectory>) -> Result<Bytes> {
    return Bytes(std::size_t{32768} << calls++, 0x30);
  };
  auto r = sign_macho_bytes(kPath, read_bytes(fixture_path("dylib_arm64")), request(doubling));
  EXPECT_EQ(error_text(r), std::string("Mach-O error in ") + kPath +
                               ": CMS signature did not fit after repeated reservation growth");
  EXPECT_EQ(calls.load(), 8);
}

TEST(SignMacho, SignerErrorsEndTheSliceUnchanged) {
  CmsSigner broken = [](std::span<const CodeDirectory>) -> Result<Bytes> {
    return sign_fail(CodeSignError::Cms{"cannot build CMS without a primary CodeDirectory"});
  };
  auto r = sign_macho_bytes(kPath, read_bytes(fixture_path("fat")), request(broken));
  EXPECT_EQ(error_text(r), "CMS signing error: cannot build CMS without a primary CodeDirectory");
}

TEST(SignMacho, FileIsReplacedKeepingItsModeAndMissingFilesAreIoErrors) {
  TempDir dir;
  const fs::path file = dir.path / "exec";
  fs::copy_file(fixture_path("exec_arm64"), file);
  ::chmod(file.c_str(), 0750);
  ASSERT_TRUE(sign_macho(file, request()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  expect_well_signed(read_bytes(file), false);

  auto missing = sign_macho(dir.path / "nope", request());
  ASSERT_FALSE(missing);
  const auto* e = code_sign_error(missing.error());
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->get<CodeSignError::Io>(), nullptr);
  EXPECT_EQ(e->get<CodeSignError::Io>()->source, std::errc::no_such_file_or_directory);
  EXPECT_NE(missing.error().find<IoError>(), nullptr);
}

// ---- Hand-built images for the error table ----

// A 64-bit image: header, the given load commands, then `tail` bytes of zero.
Bytes image64(std::vector<Bytes> cmds, std::size_t tail = 64, std::uint32_t filetype = 6) {
  Bytes b(32, 0);
  put_le32(b, 0, 0xfeedfacf);
  put_le32(b, 12, filetype);
  std::uint32_t size = 0;
  for (const auto& c : cmds) {
    b.insert(b.end(), c.begin(), c.end());
    size += static_cast<std::uint32_t>(c.size());
  }
  put_le32(b, 16, static_cast<std::uint32_t>(cmds.size()));
  put_le32(b, 20, size);
  b.resize(b.size() + tail, 0);
  return b;
}

Bytes command(std::uint32_t cmd, std::uint32_t cmdsize, std::size_t real_size = 0) {
  Bytes c(real_size ? real_size : cmdsize, 0);
  put_le32(c, 0, cmd);
  put_le32(c, 4, cmdsize);
  return c;
}

Bytes segment64(const char* name, std::uint64_t fileoff, std::uint64_t filesize,
                std::uint32_t nsects = 0, std::uint32_t cmdsize = 0) {
  Bytes c = command(0x19, cmdsize ? cmdsize : 72 + 80 * nsects);
  std::copy(name, name + std::strlen(name), c.begin() + 8);
  put_le64(c, 32, filesize);
  put_le64(c, 40, fileoff);
  put_le64(c, 48, filesize);
  put_le32(c, 64, nsects);
  return c;
}

Bytes segment32(const char* name, std::uint32_t fileoff, std::uint32_t filesize,
                std::uint32_t nsects = 0, std::uint32_t cmdsize = 0) {
  Bytes c = command(0x1, cmdsize ? cmdsize : 56 + 68 * nsects);
  std::copy(name, name + std::strlen(name), c.begin() + 8);
  put_le32(c, 32, fileoff);
  put_le32(c, 36, filesize);
  put_le32(c, 48, nsects);
  return c;
}

Bytes code_signature(std::uint32_t dataoff, std::uint32_t datasize) {
  Bytes c = command(0x1d, 16);
  put_le32(c, 8, dataoff);
  put_le32(c, 12, datasize);
  return c;
}

Bytes fat(std::vector<std::array<std::uint32_t, 5>> arches, std::size_t total) {
  Bytes b(std::max(total, 8 + 20 * arches.size()), 0);
  put_be32(b, 0, 0xcafebabe);
  put_be32(b, 4, static_cast<std::uint32_t>(arches.size()));
  for (std::size_t i = 0; i < arches.size(); ++i)
    for (std::size_t k = 0; k < 5; ++k) put_be32(b, 8 + 20 * i + 4 * k, arches[i][k]);
  return b;
}

TEST(SignMacho, MalformedInputsGiveTheirErrors) {
  Bytes big_ncmds = image64({segment64("__LINKEDIT", 0, 8)}, 0);
  put_le32(big_ncmds, 16, 0xffffffff);
  Bytes swapped = image64({});
  put_be32(swapped, 0, 0xfeedfacf);
  Bytes sizeofcmds_past_end = image64({}, 0);
  put_le32(sizeofcmds_past_end, 20, 100);
  const Bytes thin = image64({segment64("__LINKEDIT", 0, 200)}, 200);
  Bytes fat64 = fat({}, 8);
  fat64[3] = 0xbf;
  // The load-command area claims what no command fills: nearly the whole
  // file, or a few bytes past its one command.
  Bytes no_commands = image64({}, 4096);
  put_le32(no_commands, 20, 4000);
  Bytes slack = image64({segment64("__LINKEDIT", 0, 200)}, 200);
  put_le32(slack, 20, le32(slack, 20) + 8);
  // One command that fills an area far larger than any image's.
  const Bytes huge_command = image64({command(0x2, 2u << 20)}, 0);

  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {"3 bytes", Bytes{0xcf, 0xfa, 0xed}, "file is too small"},
      {"4 bytes", Bytes{0xcf, 0xfa, 0xed, 0xfe},
       "Mach-O header requires 28 bytes, file only has 4"},
      {"swapped magic", swapped, "unsupported Mach-O magic 0xcffaedfe"},
      {"64-bit header cut", Bytes{0xcf, 0xfa, 0xed, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "Mach-O header requires 32 bytes, file only has 30"},
      {"sizeofcmds past end", sizeofcmds_past_end,
       "load commands requires 132 bytes, file only has 32"},
      {"command smaller than 8", image64({command(0x2, 4, 8)}),
       "load command is smaller than 8 bytes"},
      {"command beyond sizeofcmds", image64({command(0x2, 24, 16)}),
       "load command extends beyond sizeofcmds"},
      {"absurd ncmds", big_ncmds, "load command requires 112 bytes, file only has 104"},
      {"no command in a 4000-byte area", no_commands, "load commands do not fill sizeofcmds"},
      {"8 bytes past the last command", slack, "load commands do not fill sizeofcmds"},
      {"a command of 2 MiB", huge_command,
       "load commands take 2097152 bytes, more than the 1048576 a Mach-O image needs"},
      {"small LC_CODE_SIGNATURE", image64({command(0x1d, 8)}), "LC_CODE_SIGNATURE is too small"},
      {"small LC_SEGMENT_64", image64({command(0x19, 64)}), "LC_SEGMENT_64 is too small"},
      {"LC_SEGMENT_64 sections", image64({segment64("__TEXT", 0, 0, 2, 100)}),
       "LC_SEGMENT_64 sections exceed cmdsize"},
      {"small LC_SEGMENT", image64({command(0x1, 48)}), "LC_SEGMENT is too small"},
      {"LC_SEGMENT sections", image64({segment32("__TEXT", 0, 0, 1, 60)}),
       "LC_SEGMENT sections exceed cmdsize"},
      {"no __LINKEDIT", image64({segment64("__TEXT", 0, 100)}),
       "missing __LINKEDIT segment for code signature"},
      {"__LINKEDIT past the end", image64({segment64("__LINKEDIT", 100, 1000)}),
       "__LINKEDIT extends beyond the Mach-O slice"},
      {"__LINKEDIT end overflow", image64({segment64("__LINKEDIT", ~0ull, 2)}),
       "__LINKEDIT end overflow"},
      {"__LINKEDIT inside the load commands", image64({segment64("__LINKEDIT", 0, 16)}),
       "__LINKEDIT ends inside the load commands"},
      {"region past the end",
       image64({segment64("__LINKEDIT", 0, 200), code_signature(150, 60000)}, 200),
       "code signature requires 60150 bytes, file only has 320"},
      {"region over the load commands",
       image64({segment64("__LINKEDIT", 0, 200), code_signature(8, 60000)}, 60000),
       "code signature overlaps the load commands"},
      {"grown region starting past the end",
       image64({segment64("__LINKEDIT", 0, 200), code_signature(400, 16)}, 200),
       "code signature requires 400 bytes, file only has 320"},
      {"64-bit fat", fat64, "64-bit fat Mach-O headers are not supported yet"},
      {"fat header cut", Bytes{0xca, 0xfe, 0xba, 0xbe, 0, 0},
       "fat header requires 8 bytes, file only has 6"},
      {"fat table cut",
       fat({{0, 0, 0, 0, 0}}, 0).size() > 0 ? Bytes{0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 1} : Bytes{},
       "fat architecture table requires 28 bytes, file only has 8"},
      {"fat slice past end", fat({{12, 0, 28, 100, 0}}, 64),
       "fat architecture slice requires 128 bytes, file only has 64"},
      {"fat slices overlap", fat({{12, 0, 48, 100, 0}, {12, 1, 100, 100, 0}}, 300),
       "fat architecture slices overlap"},
      {"fat slice over the table", fat({{12, 0, 0, 100, 0}}, 300),
       "fat architecture slices overlap"},
  };
  (void)thin;
  for (const auto& c : cases) {
    auto r = sign_macho_bytes(kPath, c.bytes, request(fixed_signer(10)));
    EXPECT_EQ(error_text(r), std::string("Mach-O error in ") + kPath + ": " + c.message) << c.what;
  }
}

TEST(SignMacho, FatEdgeCases) {
  // No entries: just the header.
  auto empty = sign_macho_bytes(kPath, fat({}, 8), request());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, fat({}, 8));
}

// A thin image of 120 bytes that signs: a header, __LINKEDIT over the whole
// image, and room for the new command.
Bytes tiny_slice(std::uint32_t cputype, std::uint32_t cpusubtype) {
  Bytes b = image64({segment64("__LINKEDIT", 0, 120)}, 16);
  put_le32(b, 4, cputype);
  put_le32(b, 8, cpusubtype);
  return b;
}

// A fat file of `slices`, each at the next multiple of 16 past the one
// before, its table entry saying alignment `align`.
Bytes fat_of(const std::vector<Bytes>& slices, std::uint32_t align = 4) {
  Bytes b = fat(std::vector<std::array<std::uint32_t, 5>>(slices.size()), 0);
  for (std::size_t i = 0; i < slices.size(); ++i) {
    b.resize((b.size() + 15) / 16 * 16, 0);
    const std::size_t e = 8 + 20 * i;
    put_be32(b, e, le32(slices[i], 4));
    put_be32(b, e + 4, le32(slices[i], 8));
    put_be32(b, e + 8, static_cast<std::uint32_t>(b.size()));
    put_be32(b, e + 12, static_cast<std::uint32_t>(slices[i].size()));
    put_be32(b, e + 16, align);
    b.insert(b.end(), slices[i].begin(), slices[i].end());
  }
  return b;
}

// A real fat file holds one slice per kind of processor, a few at most:
// more, or one kind twice, is refused from the table alone, before any
// slice is read (each one signed costs its own signature room).
TEST(SignMacho, FatFilesBeyondWhatARealOneHoldsAreRefusedFromTheTable) {
  std::vector<Bytes> sixteen, seventeen;
  for (std::uint32_t k = 0; k < 17; ++k) {
    seventeen.push_back(tiny_slice(12, k));
    if (k < 16) sixteen.push_back(tiny_slice(12, k));
  }
  // Slices that are no Mach-O at all: the table's refusal comes first.
  const std::vector<Bytes> junk(17, Bytes(64, 0xee));
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;  // empty: signs
  };
  const Case cases[] = {
      {"16 kinds", fat_of(sixteen), ""},
      {"17 kinds", fat_of(seventeen),
       "fat Mach-O lists 17 architectures, more than the 16 a fat file holds"},
      {"17 slices of junk", fat_of(junk),
       "fat Mach-O lists 17 architectures, more than the 16 a fat file holds"},
      {"one kind twice", fat_of({tiny_slice(12, 9), tiny_slice(7, 3), tiny_slice(12, 9)}),
       "fat Mach-O lists architecture 0xc/0x9 twice"},
      {"one kind twice, its capability bits apart",
       fat_of({tiny_slice(0x0100000c, 0x80000002), tiny_slice(0x0100000c, 2)}),
       "fat Mach-O lists architecture 0x100000c/0x2 twice"},
      {"one kind twice, junk slices", fat_of({Bytes(64, 0xee), Bytes(64, 0xee)}),
       "fat Mach-O lists architecture 0xeeeeeeee/0xeeeeee twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = sign_macho_bytes(kPath, c.bytes, request(fixed_signer(10)));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(be32(*r, 4), 16u);
    } else {
      EXPECT_EQ(error_text(r), std::string("Mach-O error in ") + kPath + ": " + c.message);
    }
  }
}

// A slice is laid out at no coarser alignment than the phones' 16 KiB pages,
// whatever the table asks: the signed file stays the build's size plus the
// signature, never gigabytes of padding before a slice.
TEST(SignMacho, FatSliceAlignmentIsCappedAtTheDevicesPageSize) {
  TempDir dir;
  const Bytes slice = tiny_slice(12, 9);
  for (const std::uint32_t align : {15u, 31u, 64u, 200u}) {
    SCOPED_TRACE(align);
    const fs::path file = dir.path / "fat";
    const Bytes original = fat_of({slice}, align);
    write_bytes(file, original);
    ASSERT_TRUE(sign_macho(file, request(fixed_signer(10))));
    const std::uint64_t size = fs::file_size(file);
    EXPECT_LT(size, original.size() + 2 * 16384 + 4096);
    if (size > (64u << 20)) continue;  // not read into memory
    const Bytes out = read_bytes(file);
    EXPECT_EQ(be32(out, 16), 16384u);  // the slice's offset
    EXPECT_EQ(be32(out, 24), 14u);     // its alignment
    expect_well_signed(Bytes(out.begin() + 16384, out.end()), true);
  }
  // Alignments up to the page size are the build's own.
  auto r = sign_macho_bytes(kPath, fat_of({slice}, 12), request());
  ASSERT_TRUE(r);
  EXPECT_EQ(be32(*r, 16), 4096u);
  EXPECT_EQ(be32(*r, 24), 12u);
}

// What signing adds to a file (each slice's signature region, a fat file's
// padding before each slice, a reservation grown for a larger CMS) is taken
// from the build's growth account before it is laid out: what was taken
// covers what the file grew by, and an account one byte short refuses the
// file, left as it was. (Slices packed tight at a declared 2^14 once grew by
// 32 KiB each, uncounted.)
TEST(SignMacho, WhatSigningAddsIsTakenFromTheGrowthAccountFirst) {
  TempDir dir;
  std::vector<Bytes> packed;
  for (std::uint32_t k = 0; k < 16; ++k) packed.push_back(tiny_slice(0x0100000c, k));
  struct Case {
    const char* what;
    Bytes original;
    std::size_t cms = 900;
  };
  const Case cases[] = {
      {"a thin executable", read_bytes(fixture_path("exec_arm64"))},
      {"a thin library", read_bytes(fixture_path("dylib_arm64"))},
      {"a fat file", read_bytes(fixture_path("fat"))},
      {"16 slices packed, declaring 2^14", fat_of(packed, 14)},
      {"a CMS past its room", read_bytes(fixture_path("exec_arm64")), 20000},
  };
  constexpr std::uint64_t kRoomy = 64u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path / "f";
    write_bytes(file, c.original);
    plist::ReadBudget roomy(kRoomy);
    MachoSignRequest req = request(fixed_signer(c.cms));
    req.growth = &roomy;
    ASSERT_TRUE(sign_macho(file, req));
    const std::uint64_t taken = kRoomy - roomy.left();
    EXPECT_LE(fs::file_size(file), c.original.size() + taken);

    write_bytes(file, c.original);
    plist::ReadBudget short_by_one(taken - 1);
    req.growth = &short_by_one;
    const Status refused = sign_macho(file, req);
    ASSERT_FALSE(refused);
    const CodeSignError* e = code_sign_error(refused.error());
    ASSERT_TRUE(e && e->get<CodeSignError::GrowthRefused>()) << refused.error().text();
    EXPECT_EQ(read_bytes(file), c.original);
  }
}

// A file of `size` bytes on disk, holes past `image`'s bytes.
void write_sparse(const fs::path& file, const Bytes& image, std::uint64_t size) {
  write_bytes(file, image);
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
}

// A signature region far larger than the signature (here to the end of a
// 256 MiB file) is never held in memory, zeroed or written whole: at the end
// of the image it is cut to the estimate, as a first signing lays it out;
// followed by other bytes it stays, its excess zeroed on disk.
TEST(SignMacho, AnOversizedSignatureRegionIsNeverHeldWhole) {
  TempDir dir;
  constexpr std::uint64_t kSize = 256u << 20;
  constexpr std::uint32_t kDataoff = 8192;
  const Bytes head =
      image64({segment64("__LINKEDIT", 0, kSize),
               code_signature(kDataoff, static_cast<std::uint32_t>(kSize - kDataoff))},
              kDataoff - 32 - 72 - 16);
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "new file");
    MachoSignRequest req = request(fixed_signer(10));
    req.overwrite_in_place = in_place;

    const fs::path file = dir.path / "exec";
    write_sparse(file, head, kSize);
    {
      zovazizor::testing::PeakMemory meter;
      ASSERT_TRUE(sign_macho(file, req));
      if (zovazizor::testing::PeakMemory::available()) {
        EXPECT_LT(meter.peak(), std::int64_t{4} << 20);
      }
    }
    ASSERT_LT(fs::file_size(file), std::uint64_t{1} << 20);
    const Bytes out = read_bytes(file);
    const ThinFacts f = thin_facts(out);
    EXPECT_EQ(f.dataoff, kDataoff);
    EXPECT_EQ(out.size(), std::uint64_t{kDataoff} + f.datasize);
    expect_well_signed(out, true);

    // The same region with bytes after it.
    Bytes followed_head = head;
    put_le64(followed_head, 32 + 48, kSize + 4096);  // __LINKEDIT's file size
    const fs::path followed = dir.path / "followed";
    write_sparse(followed, followed_head, kSize + 4096);
    {
      int fd = ::open(followed.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const Bytes mark(4096, 0xee);
      ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), kSize), 4096);
      ::close(fd);
    }
    {
      zovazizor::testing::PeakMemory meter;
      ASSERT_TRUE(sign_macho(followed, req));
      if (zovazizor::testing::PeakMemory::available()) {
        EXPECT_LT(meter.peak(), std::int64_t{4} << 20);
      }
    }
    ASSERT_EQ(fs::file_size(followed), kSize + 4096);
    std::ifstream in(followed, std::ios::binary);
    Bytes start(kDataoff + 65536);
    in.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
    const ThinFacts g = thin_facts(start);
    EXPECT_EQ(g.dataoff, kDataoff);
    EXPECT_EQ(g.datasize, kSize - kDataoff);
    const SuperBlob sb = parse_superblob(start, kDataoff);
    for (std::size_t i = kDataoff + sb.length; i < start.size(); ++i) ASSERT_EQ(start[i], 0) << i;
    in.seekg(static_cast<std::streamoff>(kSize));
    Bytes tail(4096);
    in.read(reinterpret_cast<char*>(tail.data()), 4096);
    EXPECT_EQ(tail, Bytes(4096, 0xee));
  }
}

// The step's stop is seen before each slice is begun: a stop already
// requested signs nothing, and one requested while a slice is signed (here
// from the signer of the first) is seen at the next slice, on one worker the
// slices taking their turns.
TEST(SignMacho, AStopRequestedEndsTheSigningAtTheNextSlice) {
  TempDir dir;
  const fs::path file = dir.path / "fat";
  const Bytes original = read_bytes(fixture_path("fat"));
  auto is_cut_short = [](const Status& r) {
    if (r) return false;
    const CodeSignError* e = code_sign_error(r.error());
    return e && e->get<CodeSignError::CutShort>() && r.error().text() == "signing was stopped";
  };

  std::stop_source already;
  already.request_stop();
  std::atomic<int> calls = 0;
  MachoSignRequest stopped = request(fixed_signer(10, &calls));
  stopped.stop = already.get_token();
  write_bytes(file, original);
  EXPECT_TRUE(is_cut_short(sign_macho(file, stopped)));
  auto in_memory = sign_macho_bytes(kPath, original, stopped);
  ASSERT_FALSE(in_memory);
  EXPECT_EQ(in_memory.error().text(), "signing was stopped");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(read_bytes(file), original);

  // Prepared, then stopped before it is finished.
  std::stop_source later;
  MachoSignRequest req = request(fixed_signer(10, &calls));
  req.stop = later.get_token();
  auto signing = MachoSigning::prepare(file, req);
  ASSERT_TRUE(signing);
  later.request_stop();
  EXPECT_TRUE(is_cut_short(signing->finish(req)));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(read_bytes(file), original);

  // Stopped while the first slice is signed.
  std::stop_source midway;
  MachoSignRequest mid = request([&](std::span<const CodeDirectory>) -> Result<Bytes> {
    ++calls;
    midway.request_stop();
    return Bytes(10, 0x30);
  });
  mid.stop = midway.get_token();
  Status r;
  tbb::task_arena one(1);
  one.execute([&] { r = sign_macho(file, mid); });
  EXPECT_TRUE(is_cut_short(r));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(read_bytes(file), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// On disk the signed file is built from the original's bytes where they lie
// (copied by the kernel) and the new pieces only; it must come out exactly as
// the same signing done in memory, whatever the layout: a new command, a
// region grown at the end, a region reused in place with data after it, fat
// slices at new offsets, 32-bit and library images.
TEST(SignMacho, OnDiskSigningWritesExactlyTheBytesSignedInMemory) {
  TempDir dir;
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const char* name : {"exec_arm64", "exec_arm64_adhoc", "dylib_arm64", "exec_armv7", "fat"}) {
    inputs.emplace_back(name, read_bytes(fixture_path(name)));
  }
  auto once =
      sign_macho_bytes(kPath, read_bytes(fixture_path("exec_arm64")), request(fixed_signer(2000)));
  ASSERT_TRUE(once);
  Bytes followed = *once;
  followed.resize(followed.size() + 32, 0xee);
  inputs.emplace_back("signed, then data after the region", followed);

  // A fat file with stray bytes between its table and its first slice, and
  // one signed before with a larger signature: written over in place, the
  // stray bytes and the old signature's tail must still end up zero.
  auto fat_once =
      sign_macho_bytes(kPath, read_bytes(fixture_path("fat")), request(fixed_signer(2000)));
  ASSERT_TRUE(fat_once);
  inputs.emplace_back("fat signed before", *fat_once);
  Bytes stray = *fat_once;
  std::fill(stray.begin() + 48, stray.begin() + be32(stray, 8 + 8), 0xcc);
  inputs.emplace_back("fat signed before, stray bytes before its slice", stray);

  for (const bool in_place : {false, true}) {
    for (const auto& [name, original] : inputs) {
      SCOPED_TRACE(name + (in_place ? ", in place" : ", new file"));
      const fs::path file = dir.path / "f";
      write_bytes(file, original);
      auto expected = sign_macho_bytes(kPath, original, request(fixed_signer(10)));
      ASSERT_TRUE(expected) << expected.error().one_line();
      MachoSignRequest req = request(fixed_signer(10));
      req.overwrite_in_place = in_place;
      ASSERT_TRUE(sign_macho(file, req));
      EXPECT_EQ(read_bytes(file), *expected);
      // The region reused in place kept the bytes after it.
      if (original.back() == 0xee) {
        EXPECT_EQ(read_bytes(file).back(), 0xee);
      }
    }
  }
}

// Written in place, the signed file stays the same file where the layout
// keeps the original bytes where they were, and is a new one where it moves
// them; a link at the path is replaced, never written through.
TEST(SignMacho, InPlaceSigningWritesIntoTheFileOnlyWhereItCan) {
  TempDir dir;
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_ino;
  };
  MachoSignRequest req = request(fixed_signer(10));
  req.overwrite_in_place = true;

  const fs::path resigned = dir.path / "resigned";
  auto once =
      sign_macho_bytes(kPath, read_bytes(fixture_path("exec_arm64")), request(fixed_signer(2000)));
  ASSERT_TRUE(once);
  write_bytes(resigned, *once);
  const auto before = inode(resigned);
  ASSERT_TRUE(sign_macho(resigned, req));
  EXPECT_EQ(inode(resigned), before);

  // No room for the signature: the region goes after __LINKEDIT, moving
  // nothing, so this one too is written in place (and grows).
  const fs::path grown = dir.path / "grown";
  write_bytes(grown, read_bytes(fixture_path("exec_arm64")));
  const auto grown_before = inode(grown);
  ASSERT_TRUE(sign_macho(grown, req));
  EXPECT_EQ(inode(grown), grown_before);
  EXPECT_GT(fs::file_size(grown), fs::file_size(fixture_path("exec_arm64")));

  const fs::path target = dir.path / "target";
  const fs::path link = dir.path / "link";
  const Bytes original = read_bytes(fixture_path("exec_arm64"));
  write_bytes(target, original);
  fs::create_symlink(target, link);
  ASSERT_TRUE(sign_macho(link, req));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(target), original);
  auto expected = sign_macho_bytes(kPath, original, request(fixed_signer(10)));
  ASSERT_TRUE(expected);
  EXPECT_EQ(read_bytes(link), *expected);
}

TEST(SignMacho, TwoStepSigningFillsTheSealSlotLastAndLeavesTheFileUntilFinished) {
  TempDir dir;
  const fs::path file = dir.path / "exec";
  const Bytes original = read_bytes(fixture_path("fat"));
  write_bytes(file, original);
  MachoSignRequest early = request(fixed_signer(300));
  early.code_resources.reset();
  MachoSignRequest full = early;
  full.code_resources = Bytes{'s', 'e', 'a', 'l'};
  {
    auto unfinished = MachoSigning::prepare(file, early);
    ASSERT_TRUE(unfinished);
  }
  EXPECT_EQ(read_bytes(file), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  auto signing = MachoSigning::prepare(file, early);
  ASSERT_TRUE(signing);
  ASSERT_TRUE(signing->finish(full));
  auto expected = sign_macho_bytes(kPath, original, full);
  ASSERT_TRUE(expected);
  EXPECT_EQ(read_bytes(file), *expected);
  auto without_seal = sign_macho_bytes(kPath, original, early);
  ASSERT_TRUE(without_seal);
  EXPECT_NE(read_bytes(file), *without_seal);
}

}  // namespace
}  // namespace zovazizor::signing
