// Readers for the signer's output, written independently of the signer so a
// test compares against the format, not against the code under test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zovazizor::signing::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(ZV_SIGNING_FIXTURES) / name;
}

// A file that cannot be opened reads as an empty vector, not as an error, so a missing file shows
// up later as a failed comparison or as a throwing at().
inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A text file, with its folders made first.
inline void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  write_bytes(p, Bytes(text.begin(), text.end()));
}

// Each byte is widened before its shift: a plain byte promotes to int, where 0xfa << 24 would not
// fit. The bytes fa de 0c c0 give 0xfade0cc0. Reading past the end throws through at().
inline std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 |
         std::uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}
inline std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b.at(at) | std::uint32_t{b.at(at + 1)} << 8 | std::uint32_t{b.at(at + 2)} << 16 |
         std::uint32_t{b.at(at + 3)} << 24;
}
inline std::uint64_t le64(const Bytes& b, std::size_t at) {
  return le32(b, at) | std::uint64_t{le32(b, at + 4)} << 32;
}
// Patches four bytes in place, lowest first. The vector does not grow, so the field must already
// lie inside it or at() throws.
inline void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le64(Bytes& b, std::size_t at, std::uint64_t v) {
  put_le32(b, at, static_cast<std::uint32_t>(v));
  put_le32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The buffer starts at the largest digest size OpenSSL knows and is cut to what was written: 20
// bytes for SHA1, 32 for SHA256.
inline Bytes sha(const char* name, const std::uint8_t* data, std::size_t len) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data, len, out.data(), &n, EVP_get_digestbyname(name), nullptr);
  out.resize(n);
  return out;
}

// The facts of a thin 64-bit or 32-bit image that the tests look at.
struct ThinFacts {
  bool is64 = false;
  std::uint32_t ncmds = 0, sizeofcmds = 0, filetype = 0;
  std::size_t lc_end = 0;
  // Offset of the code signature command, empty when the image has none.
  std::optional<std::size_t> cs_cmd;
  std::uint32_t dataoff = 0, datasize = 0;
  // Stays 0 when no __LINKEDIT segment is found; no load command can start there, since the header
  // does.
  std::size_t linkedit_cmd = 0;
  std::uint64_t linkedit_fileoff = 0, linkedit_filesize = 0, linkedit_vmsize = 0;
  std::uint64_t text_fileoff = 0, text_filesize = 0;
};

// Walks the load commands once. The caller must pass a thin little-endian image: a magic other
// than the 64-bit one is read as 32-bit. The __TEXT fields are filled only for 64-bit images and
// stay 0 otherwise.
inline ThinFacts thin_facts(const Bytes& b) {
  ThinFacts f;
  f.is64 = le32(b, 0) == 0xfeedfacf;
  // The 64-bit header has one more word at its end, so the fields read below sit at the same
  // offsets in both kinds.
  const std::size_t hs = f.is64 ? 32 : 28;
  f.filetype = le32(b, 12);
  f.ncmds = le32(b, 16);
  f.sizeofcmds = le32(b, 20);
  f.lc_end = hs + f.sizeofcmds;
  std::size_t at = hs;
  for (std::uint32_t i = 0; i < f.ncmds; ++i) {
    const std::uint32_t cmd = le32(b, at), size = le32(b, at + 4);
    // Ten bytes are exactly the length of "__LINKEDIT". The __TEXT test below includes the
    // terminating zero, so a longer name that merely begins with __TEXT does not match.
    const std::string name(reinterpret_cast<const char*>(&b.at(at + 8)), 10);
    if (cmd == 0x1d) {
      f.cs_cmd = at;
      f.dataoff = le32(b, at + 8);
      f.datasize = le32(b, at + 12);
    } else if (cmd == 0x19 && name == "__LINKEDIT") {
      f.linkedit_cmd = at;
      f.linkedit_vmsize = le64(b, at + 32);
      f.linkedit_fileoff = le64(b, at + 40);
      f.linkedit_filesize = le64(b, at + 48);
    } else if (cmd == 0x19 && name.starts_with(std::string_view("__TEXT\0", 7))) {
      f.text_fileoff = le64(b, at + 40);
      f.text_filesize = le64(b, at + 48);
    } else if (cmd == 0x1 && name == "__LINKEDIT") {
      f.linkedit_cmd = at;
      // The 32-bit segment command has four-byte addresses and sizes, so its fields lie closer
      // together than those read above.
      f.linkedit_vmsize = le32(b, at + 28);
      f.linkedit_fileoff = le32(b, at + 32);
      f.linkedit_filesize = le32(b, at + 36);
    }
    at += size;
  }
  return f;
}

// SuperBlob index: type -> blob bytes.
struct SuperBlob {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> index;  // (type, offset)
  std::map<std::uint32_t, Bytes> blobs;
  std::uint32_t length = 0;
};

// `at` is where the SuperBlob starts in `b`, and the offsets in its index count from there. The
// index follows a 12-byte header in 8-byte entries, so entry 1 has its type at 20 and its offset
// at 24.
inline SuperBlob parse_superblob(const Bytes& b, std::size_t at) {
  SuperBlob s;
  EXPECT_EQ(be32(b, at), 0xfade0cc0u);
  s.length = be32(b, at + 4);
  const std::uint32_t n = be32(b, at + 8);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t type = be32(b, at + 12 + 8 * i), off = be32(b, at + 16 + 8 * i);
    // The index keeps order and duplicates, while the map keeps just the last blob of a type; a
    // test for repeated types must look at the index.
    s.index.emplace_back(type, off);
    // A blob's length counts its own 8-byte header, so the copy is the whole blob, ready to be
    // hashed or parsed.
    const std::uint32_t len = be32(b, at + off + 4);
    s.blobs[type] = Bytes(b.begin() + at + off, b.begin() + at + off + len);
  }
  return s;
}

// Checks every code slot of a CodeDirectory against SHA over the image's
// pages below the code limit, recomputed here.
inline void expect_code_slots_match(const Bytes& image, const Bytes& cd) {
  // Points at code slot 0. The special slots lie before it and are not checked here.
  const std::uint32_t hash_off = be32(cd, 16);
  const std::uint32_t slots = be32(cd, 28);
  const std::uint32_t limit = be32(cd, 32);
  const std::uint8_t size = cd.at(36);
  const char* name = cd.at(37) == 1 ? "SHA1" : "SHA256";
  // Rounds up to whole pages: a limit of 8193 needs 3 slots. A failed assertion leaves this helper
  // only; the calling test goes on.
  ASSERT_EQ(slots, (limit + 4095) / 4096);
  for (std::uint32_t i = 0; i < slots; ++i) {
    const std::size_t begin = std::size_t{i} * 4096;
    // The last page is hashed at its real length, without padding: with a limit of 8193 it is 1
    // byte.
    const std::size_t len = std::min<std::size_t>(4096, limit - begin);
    const Bytes want = sha(name, image.data() + begin, len);
    const Bytes got(cd.begin() + hash_off + i * size, cd.begin() + hash_off + (i + 1) * size);
    ASSERT_EQ(got, want) << name << " page " << i;
  }
}

// Gives standard output only and drops the exit status. The shell runs the command, so a caller
// can add "2>&1" or echo the status when it needs them.
inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace zovazizor::signing::testing
