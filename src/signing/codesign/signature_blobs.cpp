/*
 * Packs entitlements, requirements, CodeDirectories and CMS bytes into the big-endian,
 * length-prefixed blobs of a code signature. A dictionary becomes DER by mutual recursion between
 * encode_entries and encode_value, with der_tlv framing the elements, and blob() then puts a magic
 * and a length in front. build_signature_superblob comes last: it takes the requirement and
 * entitlement blobs ready-made from its input, has the CodeDirectories built and signed, and
 * copies everything behind an index. Failures travel up through Result, and no state is kept
 * between calls.
 */
#include "signing/codesign/signature_blobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "signing/codesign/byte_io.hpp"
#include "signing/codesign/code_sign_error.hpp"

namespace zovazizor::signing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length field counts its own 8-byte header, so 4 bytes of content give a length of 12.
Bytes blob(std::uint32_t magic, std::span<const std::uint8_t> content) {
  Bytes out(8 + content.size());
  ByteWriter w(out);
  w.be32(0, magic);
  w.be32(4, static_cast<std::uint32_t>(out.size()));
  if (!content.empty()) std::memcpy(out.data() + 8, content.data(), content.size());
  return out;
}

Bytes utf8_string(std::string_view s) {
  return der_tlv(0x0c, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Goes from the top byte down and skips leading zeros, as DER wants the shortest form. DER
// integers are signed, so a first byte of 0x80 or more gets a zero before it: 127 is 02 01 7f, but
// 128 is 02 02 00 80.
Bytes der_uint(std::uint64_t v) {
  Bytes content;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto b = static_cast<std::uint8_t>(v >> shift);
    if (content.empty() && b == 0) continue;
    if (content.empty() && (b & 0x80)) content.push_back(0);
    content.push_back(b);
  }
  // Zero had all eight of its bytes skipped, yet an INTEGER needs one content byte.
  if (content.empty()) content.push_back(0);
  return der_tlv(0x02, content);
}

Result<Bytes> encode_value(const plist::Value& v, const std::string& path);

// Entries of a dictionary in DER order (by key bytes), concatenated.
Result<Bytes> encode_entries(const plist::Dict& d, const std::string& path) {
  // The keys are views into `d`, kept only to sort by.
  std::vector<std::pair<std::string_view, Bytes>> entries;
  entries.reserve(d.size());
  for (const auto& [key, value] : d) {
    Bytes val = ZV_TRY(encode_value(value, fmt::format("{}.{}", path, key)));
    Bytes seq = utf8_string(key);
    seq.insert(seq.end(), val.begin(), val.end());
    entries.emplace_back(key, der_tlv(0x30, seq));
  }
  // string_view compares bytes as unsigned, so a UTF-8 key starting with 0xc3 sorts after all
  // ASCII keys.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes out;
  for (const auto& e : entries) out.insert(out.end(), e.second.begin(), e.second.end());
  return out;
}

// `path` grows with the recursion, so a refused value is reported as, say, "$.groups[1]". Breaking
// out of the switch leads to that refusal.
Result<Bytes> encode_value(const plist::Value& v, const std::string& path) {
  using K = plist::Value::Kind;
  switch (v.kind()) {
    case K::Bool:
      return der_tlv(0x01, std::array<std::uint8_t, 1>{*v.boolean() ? std::uint8_t{0xff}
                                                                    : std::uint8_t{0x00}});
    case K::Integer: {
      const auto& i = *v.integer();
      // Only signed values can be negative; an unsigned one with its top bit set is encoded in
      // full.
      if (!i.is_unsigned && i.as_signed() < 0) break;
      return der_uint(i.bits);
    }
    case K::String:
      return utf8_string(*v.string());
    case K::Array: {
      Bytes content;
      std::size_t index = 0;
      for (const auto& item : *v.array()) {
        Bytes e = ZV_TRY(encode_value(item, fmt::format("{}[{}]", path, index++)));
        content.insert(content.end(), e.begin(), e.end());
      }
      return der_tlv(0x30, content);
    }
    case K::Dict: {
      Bytes content = ZV_TRY(encode_entries(*v.dict(), path));
      return der_tlv(0x31, content);
    }
    case K::Real:
    case K::Date:
    case K::Data:
    case K::Uid:
      break;
  }
  return sign_fail(CodeSignError::UnsupportedEntitlement{path});
}

}  // namespace

// Below 128 the length is a single byte. Above, a byte of 0x80 plus the count of length bytes
// comes first: 300 (0x012c) becomes 82 01 2c. The loop collects the lowest byte first, so the
// bytes are written out in reverse.
static void append_der_length(Bytes& out, std::size_t len) {
  if (len < 128) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  std::uint8_t be[sizeof(std::size_t)];
  int k = 0;
  for (std::size_t v = len; v != 0; v >>= 8) be[k++] = static_cast<std::uint8_t>(v);
  out.push_back(static_cast<std::uint8_t>(0x80 + k));
  while (k > 0) out.push_back(be[--k]);
}

Bytes der_tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out;
  // Room for the tag and up to nine length bytes, so the appends don't reallocate.
  out.reserve(content.size() + 10);
  out.push_back(tag);
  append_der_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<std::uint8_t> build_requirements_blob() {
  // An empty requirement set: the header and a count of zero.
  return {0xfa, 0xde, 0x0c, 0x01, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00};
}

Result<std::string> entitlements_to_xml(const plist::Dict& entitlements) {
  auto xml = plist::to_xml(plist::Value(entitlements));
  if (!xml) return sign_fail(CodeSignError::Plist{std::move(xml).error()});
  return std::move(*xml);
}

std::vector<std::uint8_t> build_entitlements_blob(std::string_view xml) {
  return blob(kEntitlementsMagic, {reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()});
}

// The outermost dictionary is tagged 0xb0 where nested ones get 0x31, and it follows the integer 1
// inside a 0x70 element. An empty dictionary gives 70 05 02 01 01 b0 00.
Result<std::vector<std::uint8_t>> entitlements_to_der(const plist::Dict& entitlements) {
  Bytes entries = ZV_TRY(encode_entries(entitlements, "$"));
  Bytes content = {0x02, 0x01, 0x01};
  const Bytes dict = der_tlv(0xb0, entries);
  content.insert(content.end(), dict.begin(), dict.end());
  return der_tlv(0x70, content);
}

Result<std::vector<std::uint8_t>> build_der_entitlements_blob(const plist::Dict& entitlements) {
  const Bytes der = ZV_TRY(entitlements_to_der(entitlements));
  return blob(kDerEntitlementsMagic, der);
}

Result<std::vector<std::uint8_t>> wrap_cms_blob(std::span<const std::uint8_t> cms,
                                                std::uint64_t reservation) {
  // The header counts against the reservation too: 16384 bytes leave 16376 for the CMS, and an
  // exact fit passes.
  const std::uint64_t len = 8 + std::uint64_t{cms.size()};
  if (len > reservation) return sign_fail(CodeSignError::SignatureTooLarge{len, reservation});
  return blob(kSignatureMagic, cms);
}

Result<std::vector<std::uint8_t>> build_signature_superblob(const CodeDirectoryInput& input,
                                                            const CmsSigner& signer,
                                                            std::uint64_t reservation) {
  // Filled only when the caller brought no page hashes, which saves hashing the slice again.
  std::optional<PageHashTable> hashed;
  if (!input.pages) hashed = ZV_TRY(hash_code_pages(input.slice, input.code_limit));
  auto cds = ZV_TRY(build_code_directories(input, input.pages ? *input.pages : *hashed));
  std::array<CodeDirectory, 2> dirs = {CodeDirectory{std::move(cds[0]), DigestKind::Sha1},
                                       CodeDirectory{std::move(cds[1]), DigestKind::Sha256}};
  std::optional<Bytes> signature;
  // Without a signer the SuperBlob simply has no 0x10000 entry.
  if (signer) {
    const Bytes cms = ZV_TRY(signer(dirs));
    signature = ZV_TRY(wrap_cms_blob(cms, reservation));
  }

  struct Entry {
    std::uint32_t type;
    std::span<const std::uint8_t> bytes;
  };
  // The entries are views into `dirs`, `signature` and `input`, which must stay unchanged until
  // the copy below. They are added in ascending order of type.
  std::vector<Entry> index;
  index.push_back({0, dirs[0].bytes});
  index.push_back({2, input.requirements});
  index.push_back({5, input.entitlements});
  if (input.executable && input.der_entitlements) index.push_back({7, *input.der_entitlements});
  index.push_back({0x1000, dirs[1].bytes});
  if (signature) index.push_back({0x10000, *signature});

  // A 12-byte header, 8 bytes per index entry, then the blobs: with six entries the first blob
  // starts at 60.
  std::size_t total = 12 + 8 * index.size();
  for (const auto& e : index) total += e.bytes.size();
  Bytes out(total);
  ByteWriter w(out);
  w.be32(0, kSuperBlobMagic);
  w.be32(4, static_cast<std::uint32_t>(total));
  w.be32(8, static_cast<std::uint32_t>(index.size()));
  std::size_t at = 12 + 8 * index.size();
  for (std::size_t i = 0; i < index.size(); ++i) {
    w.be32(12 + 8 * i, index[i].type);
    // Offsets count from the start of the SuperBlob, not from the end of the index.
    w.be32(16 + 8 * i, static_cast<std::uint32_t>(at));
    if (!index[i].bytes.empty())
      std::memcpy(&out[at], index[i].bytes.data(), index[i].bytes.size());
    at += index[i].bytes.size();
  }
  return out;
}

}  // namespace zovazizor::signing
