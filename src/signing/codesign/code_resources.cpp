#include "signing/codesign/code_resources.hpp"
#include "base/unicode_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tbb/parallel_invoke.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/errors.hpp"
#include "base/plist_text_size.hpp"
#include "signin/sideload_error.hpp"
#include "signing/codesign/bundle_walk.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/codesign/parallel.hpp"

namespace zovazizor::signing {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

plist::Value data_value(std::span<const std::uint8_t> b) {
  return plist::Value(plist::Data(b.begin(), b.end()));
}

plist::Value rule(std::initializer_list<plist::Dict::Item> items) {
  return plist::Value(plist::Dict(items));
}

plist::Dict fixed_rules() {
  return plist::Dict{
      {"^.*", true},
      {"^.*\\.lproj/", rule({{"optional", true}, {"weight", 1000.0}})},
      {"^.*\\.lproj/locversion.plist$", rule({{"omit", true}, {"weight", 1100.0}})},
      {"^Base\\.lproj/", rule({{"weight", 1010.0}})},
      {"^version.plist$", true},
  };
}

plist::Dict fixed_rules2() {
  return plist::Dict{
      {".*\\.dSYM($|/)", rule({{"weight", 11.0}})},
      {"^(.*/)?\\.DS_Store$", rule({{"omit", true}, {"weight", 2000.0}})},
      {"^.*", true},
      {"^.*\\.lproj/", rule({{"optional", true}, {"weight", 1000.0}})},
      {"^.*\\.lproj/locversion.plist$", rule({{"omit", true}, {"weight", 1100.0}})},
      {"^Base\\.lproj/", rule({{"weight", 1010.0}})},
      {"^Info\\.plist$", rule({{"omit", true}, {"weight", 20.0}})},
      {"^PkgInfo$", rule({{"omit", true}, {"weight", 20.0}})},
      {"^embedded\\.provisionprofile$", rule({{"weight", 20.0}})},
      {"^version\\.plist$", rule({{"weight", 20.0}})},
  };
}

// A path's components joined by single separators: the same folder named
// with doubled or trailing separators gives the same key.
std::string component_key(const fs::path& p) {
  std::string key;
  for (const auto& c : p) {
    if (c.empty()) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += c.native();
  }
  return key;
}

void digest_into(const EVP_MD* md, std::span<const std::uint8_t> b, std::uint8_t* out) {
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, md, nullptr);
}

constexpr std::size_t kMapThreshold = 1 << 20;

// A read-only view of a whole file: a memory map when possible, the file read
// into memory otherwise.
class ResourceFileView {
 public:
  ~ResourceFileView() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  std::span<const std::uint8_t> bytes() const {
    if (map_ != nullptr) return {static_cast<const std::uint8_t*>(map_), size_};
    return copy_;
  }

  // `p` as text: a path of many parts is parsed into them only for an error.
  static Result<std::unique_ptr<ResourceFileView>> open(const std::string& p) {
    auto view = std::make_unique<ResourceFileView>();
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return io_fail(p, last_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const auto ec = last_error();
      ::close(fd);
      return io_fail(p, ec);
    }
    view->size_ = static_cast<std::size_t>(st.st_size);
    if (view->size_ > 0) {
      // Small files are read: mapping and unmapping them costs more than the
      // copy, since every unmap interrupts all threads of the signing pool.
      void* m = view->size_ < kMapThreshold
                    ? MAP_FAILED
                    : ::mmap(nullptr, view->size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        view->map_ = m;
      } else {
        view->copy_.resize(view->size_);
        std::size_t done = 0;
        while (done < view->size_) {
          const ssize_t n =
              ::pread(fd, view->copy_.data() + done, view->size_ - done, static_cast<off_t>(done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            const auto ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return io_fail(p, ec);
          }
          done += static_cast<std::size_t>(n);
        }
      }
    }
    ::close(fd);
    return view;
  }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> copy_;
};

}  // namespace

bool path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

Result<std::string> relative_bundle_path(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component of the root.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || r->native() != p->native()) {
      return sign_fail(CodeSignError::InvalidBundlePath{path});
    }
  }
  // Sized once: a seal holds the text as long as it lives, charged at its
  // size (entry_memory_bytes), and grown part by part it would double.
  std::size_t size = 0;
  for (auto it = p; it != path.end(); ++it)
    if (!it->empty()) size += (size ? 1 : 0) + it->native().size();
  std::string out;
  out.reserve(size);
  fs::path rest;
  for (auto it = p; it != path.end(); ++it) rest /= *it;
  for (auto it = p; it != path.end(); ++it) {
    if (it->empty()) continue;
    const std::string& c = it->native();
    if (!text::is_valid_utf8(c)) return sign_fail(CodeSignError::InvalidBundlePath{rest});
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

namespace {

// What a listing holds per path beside its text: the string and the heap
// block its text takes.
constexpr std::uint64_t kHeldPerPath = 64;

std::unexpected<ErrorChain> listing_too_large() {
  return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(
      "the app's files take more memory to list than any real app's")));
}

// `p` relative to `root` as text, parts joined by single separators; empty
// when `p` does not lie below `root`.
std::string relative_key(const fs::path& root, const fs::path& p) {
  const std::string r = component_key(root);
  std::string key = component_key(p);
  const std::size_t skip = r.size() + (r.ends_with('/') ? 0 : 1);
  if (key.size() <= skip || !key.starts_with(r) || key[skip - 1] != '/') return {};
  return key.substr(skip);
}

}  // namespace

bool relative_path_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // The paths of one folder share a long head: it is passed over a word at
  // a time.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  // The separator ends a part: it comes before every byte a part goes on with.
  const auto rank = [](char c) {
    return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1;
  };
  return rank(a[i]) < rank(b[i]);
}

Result<BundleFiles> scan_bundle_files(const fs::path& root, std::string_view executable,
                                      const std::vector<fs::path>& nested, std::stop_token stop,
                                      plist::ReadBudget* budget) {
  BundleFiles out;
  if (!budget) budget = (out.own_budget = std::make_unique<plist::ReadBudget>()).get();
  out.held = budget->hold(0);
  // The bundles the signer signs beside the scan are the folders the rule
  // calls bundles; any it was given besides are never entered either.
  // Looked up, not compared with each: an app of many folders and many
  // bundles once took their product.
  std::unordered_set<std::string> skipped;
  for (const auto& n : nested) skipped.insert(relative_key(root, n));
  auto visit = [&](const WalkStep& step) -> Result<WalkOn> {
    std::string& rel = step.rel;
    switch (step.what.kind) {
      case EntryKind::Folder:
        // (The walk charges what it holds of the folders waiting.)
        return WalkOn{.enter = !skipped.contains(rel)};
      case EntryKind::Resource:
      case EntryKind::Unsealed:
        break;
      default:
        // Deleted, links and the like, nested bundles (signed on their
        // own), the executable (signed once, as the executable) and an
        // old seal (replaced).
        return WalkOn{};
    }
    // A name that is not text cannot be sealed.
    if (!text::is_valid_utf8(rel)) return sign_fail(CodeSignError::InvalidBundlePath{rel});
    const bool resource = step.what.kind == EntryKind::Resource;
    if (!out.held.grow((rel.size() + kHeldPerPath) * (resource + step.what.library)))
      return listing_too_large();
    if (step.what.library) out.libraries.push_back(rel);
    if (resource) out.resources.push_back(std::move(rel));
    return WalkOn{};
  };
  ZV_TRY(walk_bundle(root, std::string(executable), {.stop = stop, .budget = budget}, visit));
  std::sort(out.resources.begin(), out.resources.end(), relative_path_less);
  std::sort(out.libraries.begin(), out.libraries.end(), relative_path_less);
  return out;
}

Result<ResourceEntry> hash_bundle_file(const fs::path& root, std::string relative) {
  ResourceEntry e;
  const auto view = ZV_TRY(ResourceFileView::open(root.native() + "/" + relative));
  e.path = std::move(relative);
  const auto bytes = view->bytes();
  if (bytes.size() < kConcurrentDigestThreshold) {
    digest_into(EVP_sha1(), bytes, e.sha1.data());
    digest_into(EVP_sha256(), bytes, e.sha256.data());
  } else {
    tbb::parallel_invoke([&] { digest_into(EVP_sha1(), bytes, e.sha1.data()); },
                         [&] { digest_into(EVP_sha256(), bytes, e.sha256.data()); });
  }
  e.optional = e.path.find(".lproj") != std::string::npos;
  return e;
}

Result<ResourceEntry> hash_resource(const fs::path& root, const fs::path& file) {
  return hash_bundle_file(root, ZV_TRY(relative_bundle_path(root, file)));
}

namespace {

// The files the second list of the seal leaves out (its "omit" rules).
bool left_out_of_files2(const std::string& p) {
  return p == "Info.plist" || p == "PkgInfo" || p == ".DS_Store" || p.ends_with("/.DS_Store");
}

}  // namespace

namespace {

bool in_files(const std::string& p) {
  return !p.ends_with(".lproj/locversion.plist");
}

bool in_files2(const std::string& p) {
  return in_files(p) && !left_out_of_files2(p);
}

// The entry's value in "files" and in "files2".
plist::Value files_value(const ResourceEntry& entry) {
  if (!entry.optional) return data_value(entry.sha1);
  return plist::Value(plist::Dict{{"hash", data_value(entry.sha1)}, {"optional", true}});
}

plist::Value files2_value(const ResourceEntry& entry) {
  plist::Dict d{{"hash", data_value(entry.sha1)}, {"hash2", data_value(entry.sha256)}};
  if (entry.optional) d.set("optional", true);
  return plist::Value(std::move(d));
}

}  // namespace

void add_resource(ResourceSeal& seal, ResourceEntry entry) {
  if (in_files(entry.path)) seal.files.set(entry.path, files_value(entry));
  if (in_files2(entry.path)) seal.files2.set(entry.path, files2_value(entry));
  seal.entries.push_back(std::move(entry));
}

bool hold_seal_memory(ResourceSeal& seal, plist::ReadBudget& budget, std::uint64_t bytes) {
  if (!seal.held) {
    seal.held = budget.hold(bytes);
    return static_cast<bool>(seal.held);
  }
  return seal.held.resize(bytes);
}

std::uint64_t most_seal_document_bytes(std::span<const ResourceEntry> entries) {
  std::uint64_t most = seal_frame_bytes();
  for (const auto& e : entries) most += most_seal_entry_bytes(plist::xml_text_size(e.path));
  return most;
}

namespace {

// What hashing a bundle's own files holds per file beside the lists and the
// entries' texts: the merged work list's item, the result as it is made and
// the entry as it is gathered.
constexpr std::uint64_t kHashingPerFile =
    2 * sizeof(void*) + sizeof(std::optional<ResourceEntry>) + sizeof(ResourceEntry);

}  // namespace

std::uint64_t own_seal_memory_bytes(const BundleFiles& files, std::uint64_t listed) {
  const std::uint64_t count = files.resources.size();
  std::uint64_t entry_bytes = 0;
  std::uint64_t document_most = seal_frame_bytes();
  for (const std::string& p : files.resources) {
    entry_bytes += entry_memory_bytes(p.size());
    document_most += most_seal_entry_bytes(plist::xml_text_size(p));
  }
  const std::uint64_t hashing =
      entry_bytes - count * sizeof(ResourceEntry) + count * kHashingPerFile;
  const std::uint64_t rendering = seal_memory_bytes(count, entry_bytes, document_most);
  return std::max(hashing, rendering > listed ? rendering - listed : 0);
}

std::uint64_t least_seal_bytes(const BundleFiles& files) {
  // In "files": the key, and a SHA-1's 28 characters of Base64 in <data>.
  constexpr std::uint64_t kLeastInFiles = 11 + 13 + 28;
  // In "files2": the key, and a <dict> of "hash" and "hash2" with a SHA-1's
  // and a SHA-256's 28 and 44 characters of Base64.
  constexpr std::uint64_t kLeastInFiles2 = 11 + 13 + (15 + 13 + 28) + (16 + 13 + 44);
  // A library that is also a resource is sealed once, as the resource; one
  // that is not (below a folder of "Frameworks" that is no bundle) is
  // signed but never sealed.
  std::uint64_t total = 0;
  for (const std::string& p : files.resources) {
    if (p.ends_with(".lproj/locversion.plist")) continue;
    total += p.size() + kLeastInFiles;
    if (left_out_of_files2(p)) continue;
    total += p.size() + kLeastInFiles2;
  }
  return total;
}

std::uint64_t seal_frame_bytes() {
  // Measured once from the writer itself: a seal of no entries, and each
  // list's "\t<dict/>\n" (9 bytes) become "\t<dict>\n" and "\t</dict>\n" (17).
  static const std::uint64_t frame = [] {
    const auto empty = render_code_resources(ResourceSeal{});
    return empty ? empty->size() + 2 * (17 - 9) : std::uint64_t{1} << 20;
  }();
  return frame;
}

namespace {

// `prefix`/`path` in a string made at its size once: prefixed in place or
// glued in steps, a string sized exactly grows by doubling, and the seal's
// entries hold twice what they are charged (entry_memory_bytes).
std::string under_prefix(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return std::string(path);
  if (path.empty()) return std::string(prefix);
  std::string out(prefix.size() + 1 + path.size(), '/');
  out.replace(0, prefix.size(), prefix);
  out.replace(prefix.size() + 1, path.size(), path);
  return out;
}

}  // namespace

Status fold_nested_bundle(std::vector<ResourceEntry>& entries, const fs::path& root,
                          const NestedBundleResult& nested) {
  for (const auto& e : nested.seal.entries) {
    entries.push_back({under_prefix(nested.relative_path, e.path), e.sha1, e.sha256, e.optional});
  }
  entries.push_back(ZV_TRY(hash_resource(root, nested.path / nested.executable)));
  entries.push_back(ZV_TRY(hash_resource(root, nested.path / "_CodeSignature" / "CodeResources")));
  return {};
}

Status fold_nested_bundle(std::vector<ResourceEntry>& entries, plist::ReadBudget::Hold& held,
                          const fs::path& root, NestedBundleResult&& nested) {
  const std::string& prefix = nested.relative_path;
  for (auto& e : nested.seal.entries) {
    if (!prefix.empty()) e.path = under_prefix(prefix, e.path);
    entries.push_back(std::move(e));
  }
  std::exchange(nested.seal.entries, {});
  held.absorb(std::move(nested.seal.held));
  entries.push_back(ZV_TRY(hash_resource(root, nested.path / nested.executable)));
  entries.push_back(ZV_TRY(hash_resource(root, nested.path / "_CodeSignature" / "CodeResources")));
  return {};
}

Status add_nested_bundle(ResourceSeal& seal, const fs::path& root,
                         const NestedBundleResult& nested) {
  std::vector<ResourceEntry> entries;
  ZV_TRY(fold_nested_bundle(entries, root, nested));
  for (auto& e : entries) add_resource(seal, std::move(e));
  return {};
}

namespace {

plist::Dict seal_top(plist::Dict files, plist::Dict files2) {
  plist::Dict top;
  top.set("files", plist::Value(std::move(files)));
  top.set("files2", plist::Value(std::move(files2)));
  top.set("rules", plist::Value(fixed_rules()));
  top.set("rules2", plist::Value(fixed_rules2()));
  return top;
}

// The document's bytes, charged to `budget` as the writer charges its own,
// for good. Room for the most it may take is made at once: grown by
// doubling, it would hold half again as much while it is copied.
class SealDocument {
 public:
  explicit SealDocument(plist::ReadBudget* budget) : budget_(budget) {}

  bool reserve(std::uint64_t most) {
    if (budget_ && !budget_->take(most)) return false;
    held_ = most;
    out_.reserve(static_cast<std::size_t>(most));
    return true;
  }
  bool put(std::span<const std::uint8_t> bytes) {
    const std::uint64_t need = out_.size() + bytes.size();
    if (need > held_) {
      std::uint64_t want = std::max<std::uint64_t>({need, 2 * held_, 4096});
      if (budget_ && !budget_->try_take(want - held_)) {
        want = need;
        if (!budget_->take(want - held_)) return false;
      }
      held_ = want;
      out_.reserve(static_cast<std::size_t>(want));
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  plist::ReadBudget* budget_;
  std::vector<std::uint8_t> out_;
  std::uint64_t held_ = 0;
};

std::unexpected<ErrorChain> seal_too_large() {
  return sign_fail(
      CodeSignError::Plist{ErrorChain::of(PlistError{"property list too large to write"})});
}

// What the writer puts for `key` and `value` as one item of a list one
// level inside the top dictionary: written by the writer itself, so that the
// seal made from its entries is the one made from its lists byte for byte
// (and a name the writer refuses is refused the same).
Result<std::vector<std::uint8_t>> list_item_lines(const std::string& key, plist::Value value) {
  plist::Dict item;
  item.set(key, std::move(value));
  plist::Dict top;
  top.set("l", plist::Value(std::move(item)));
  auto xml = plist::to_xml_bytes(plist::Value(std::move(top)), nullptr);
  if (!xml) return sign_fail(CodeSignError::Plist{std::move(xml).error()});
  // Around the item: the head, the top's "<key>l</key>" and the list's
  // <dict>; after it the list's and the top's </dict> and </plist>.
  constexpr std::string_view kBefore = "\t<key>l</key>\n\t<dict>\n";
  constexpr std::string_view kAfter = "\t</dict>\n</dict>\n</plist>\n";
  const std::string_view text(reinterpret_cast<const char*>(xml->data()), xml->size());
  const std::size_t from = text.find(kBefore) + kBefore.size();
  return std::vector<std::uint8_t>(xml->begin() + static_cast<std::ptrdiff_t>(from),
                                   xml->end() - static_cast<std::ptrdiff_t>(kAfter.size()));
}

}  // namespace

Result<std::vector<std::uint8_t>> render_code_resources(const ResourceSeal& seal,
                                                        plist::ReadBudget* budget) {
  auto xml = plist::to_xml_bytes(plist::Value(seal_top(seal.files, seal.files2)), budget);
  if (!xml) return sign_fail(CodeSignError::Plist{std::move(xml).error()});
  return std::move(xml).value();
}

Result<std::vector<std::uint8_t>> render_code_resources(std::span<const ResourceEntry> entries,
                                                        plist::ReadBudget* budget) {
  // A name added again keeps its first place and takes the last entry, as
  // the lists' set does.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].path] = i;

  // The frame is an empty seal's: each empty list's "\t<dict/>\n" opens,
  // holds the items and closes.
  const auto frame = plist::to_xml_bytes(plist::Value(seal_top({}, {})), nullptr);
  if (!frame) return sign_fail(CodeSignError::Plist{frame.error()});
  const std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
  constexpr std::string_view kEmpty = "\t<dict/>\n";
  constexpr std::string_view kFilesKey = "\t<key>files</key>\n";
  constexpr std::string_view kFiles2Key = "\t<key>files2</key>\n";
  const std::size_t files_at = text.find(kFilesKey) + kFilesKey.size();
  const std::size_t files2_at = text.find(kFiles2Key) + kFiles2Key.size();
  if (text.substr(files_at, kEmpty.size()) != kEmpty ||
      text.substr(files2_at, kEmpty.size()) != kEmpty)
    return sign_fail(CodeSignError::Plist{ErrorChain::message("unexpected seal frame")});
  const auto piece = [&](std::size_t from, std::size_t to) {
    return std::span<const std::uint8_t>(frame->data() + from, to - from);
  };
  constexpr std::string_view kOpen = "\t<dict>\n";
  constexpr std::string_view kClose = "\t</dict>\n";
  const auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };

  SealDocument out(budget);
  // The frame as the lists' items open and close it, and each entry at its
  // most: one reservation, charged once.
  if (!out.reserve(most_seal_document_bytes(entries))) return seal_too_large();
  auto put_list = [&](bool second) -> Status {
    bool any = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& p = entries[i].path;
      if (!(second ? in_files2(p) : in_files(p))) continue;
      const auto at = last.find(p);
      // A name seen before was put at its first place.
      if (at == last.end()) continue;
      const ResourceEntry& e = entries[at->second];
      const std::string_view name = at->first;
      last.erase(at);
      if (!any && !out.put(bytes(kOpen))) return seal_too_large();
      any = true;
      const auto lines =
          ZV_TRY(list_item_lines(std::string(name), second ? files2_value(e) : files_value(e)));
      if (!out.put(lines)) return seal_too_large();
    }
    if (!out.put(any ? bytes(kClose) : bytes(kEmpty))) return seal_too_large();
    return {};
  };
  if (!out.put(piece(0, files_at))) return seal_too_large();
  ZV_TRY(put_list(false));
  if (!out.put(piece(files_at + kEmpty.size(), files2_at))) return seal_too_large();
  // The lookup again, for the second list.
  for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].path] = i;
  ZV_TRY(put_list(true));
  if (!out.put(piece(files2_at + kEmpty.size(), frame->size()))) return seal_too_large();
  return out.take();
}

}  // namespace zovazizor::signing
