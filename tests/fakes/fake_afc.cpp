/*
 * Answers a binary file-transfer protocol against a real folder, one coroutine per connection.
 * serve() reads a 40-byte header and the two parts behind it, applies the drop and stall switches,
 * then dispatches on the operation and sends one reply. Open files and the expected packet number
 * belong to the connection, while the request counter, stored-byte count, switches and records are
 * shared by all connections. The mutex guards that shared state, apart from the atomic counter,
 * and is released before each co_await.
 */
#include "fakes/fake_afc.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <span>

namespace zovazizor::fakes {

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMagic = 0x4141504C36414643;
// The phone refuses packets much larger than a 1 MiB write.
constexpr std::uint64_t kMaxPacket = 2 << 20;

// Least significant byte first whatever the host's order: 0x0102 is stored as 02 01 followed by
// six zeros.
void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// The first length counts the whole packet, the second only the header with hp. A status reply has
// 8 bytes of hp and no payload, so both are 48.
Bytes packet(std::uint64_t num, std::uint64_t op, const Bytes& hp, const Bytes& payload) {
  Bytes out(40 + hp.size() + payload.size());
  put_le64(out.data(), kMagic);
  put_le64(out.data() + 8, out.size());
  put_le64(out.data() + 16, 40 + hp.size());
  put_le64(out.data() + 24, num);
  put_le64(out.data() + 32, op);
  std::copy(hp.begin(), hp.end(), out.begin() + 40);
  std::copy(payload.begin(), payload.end(), out.begin() + 40 + hp.size());
  return out;
}

Bytes status(std::uint64_t num, std::uint64_t code) {
  Bytes hp(8);
  put_le64(hp.data(), code);
  return packet(num, 1, hp, {});
}

}  // namespace

// The limit is compared with the bytes accepted since construction; removing files does not lower
// that count. nullopt lifts the limit.
void FakeAfc::set_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  space_ = bytes;
}
// Replaces the whole set of drop points; nullopt empties it.
void FakeAfc::drop_at_request(std::optional<std::uint64_t> n) {
  drop_at_requests(n ? std::set<std::uint64_t>{*n} : std::set<std::uint64_t>{});
}
void FakeAfc::drop_at_requests(std::set<std::uint64_t> n) {
  std::lock_guard lock(mutex_);
  drop_at_ = std::move(n);
}
void FakeAfc::on_drop(std::function<void(std::uint64_t)> then) {
  std::lock_guard lock(mutex_);
  on_drop_ = std::move(then);
}
void FakeAfc::stall_at_request(std::optional<std::uint64_t> n) {
  std::lock_guard lock(mutex_);
  stall_at_ = n;
}
void FakeAfc::on_stall(std::function<void(std::uint64_t)> then) {
  std::lock_guard lock(mutex_);
  on_stall_ = std::move(then);
}
void FakeAfc::list_in_name_order(bool sorted) {
  std::lock_guard lock(mutex_);
  sorted_listings_ = sorted;
}
std::vector<std::string> FakeAfc::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
std::size_t FakeAfc::open_files() const {
  std::lock_guard lock(mutex_);
  return open_;
}
std::vector<std::size_t> FakeAfc::write_sizes() const {
  std::lock_guard lock(mutex_);
  return write_sizes_;
}
// Takes the mutex, which is not recursive, so callers must not hold it.
void FakeAfc::violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

FakePhone::ServiceHandler FakeAfc::handler() {
  // The handler keeps a plain this, so the object must outlive the handler and the connections it
  // serves.
  return [this](device::DeviceStream stream) { return serve(std::move(stream)); };
}

asio::awaitable<void> FakeAfc::serve(device::DeviceStream stream) {
  std::uint64_t expected_num = 0;
  const auto payload_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPacket);
  std::uint64_t next_fd = 3;
  std::map<std::uint64_t, std::unique_ptr<std::ofstream>> files;
  // Whichever way the coroutine ends, files still open on this connection are taken off the shared
  // count. It is declared after files and so destroyed first, while the map is still full.
  struct Closer {
    FakeAfc* self;
    std::map<std::uint64_t, std::unique_ptr<std::ofstream>>* files;
    ~Closer() {
      std::lock_guard lock(self->mutex_);
      self->open_ -= files->size();
    }
  } closer{this, &files};

  // Phone paths are absolute inside the AFC root; nothing may climb out.
  auto resolve = [&](const std::string& path) -> std::optional<std::filesystem::path> {
    // "/a/../../x" normalises to "../x" and is refused, while "/a/./b" becomes "a/b" under the
    // root. "/" leaves an empty path and is refused too, so ReadDir handles it separately.
    std::filesystem::path rel = std::filesystem::path(path).relative_path().lexically_normal();
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return root_ / rel;
  };

  for (;;) {
    std::array<std::uint8_t, 40> h{};
    if (!co_await stream.read_exact(h)) co_return;
    const std::uint64_t magic = get_le64(h.data());
    const std::uint64_t entire = get_le64(h.data() + 8);
    const std::uint64_t hlen = get_le64(h.data() + 16);
    const std::uint64_t num = get_le64(h.data() + 24);
    const std::uint64_t op = get_le64(h.data() + 32);
    // These checks keep the subtractions below from wrapping and the payload within its 2 MiB
    // buffer. After a bad header the start of the next packet is unknown, so the connection ends.
    if (magic != kMagic || hlen < 40 || entire < hlen || entire > kMaxPacket) {
      violation("malformed AFC header");
      co_return;
    }
    if (num != expected_num)
      violation("packet number " + std::to_string(num) + ", expected " +
                std::to_string(expected_num));
    // Counting goes on from the number received, so one gap is reported once: 0, 1, 5, 6 gives a
    // single violation, at 5.
    expected_num = num + 1;
    Bytes hp(hlen - 40);
    // One buffer for every payload of the connection: a fresh zero-filled
    // mebibyte per Write would cost more than the copy itself.
    const std::span<std::uint8_t> payload(payload_buffer.get(), entire - hlen);
    if (!co_await stream.read_exact(hp) || !co_await stream.read_exact(payload)) co_return;
    // Counted once the request has arrived in full; one that is dropped or stalled is counted but
    // not carried out.
    const std::uint64_t index = requests_++;
    std::function<void(std::uint64_t)> dropped, stalled;
    bool drop = false, stall = false;
    {
      std::lock_guard lock(mutex_);
      drop = drop_at_.contains(index);
      // The callback is copied under the lock and called after it is released, so it may itself
      // use the setters.
      if (drop) dropped = on_drop_;
      // A request marked for both is dropped.
      stall = !drop && stall_at_ == index;
      if (stall) stalled = on_stall_;
    }
    if (drop) {
      stream.close();
      if (dropped) dropped(index);
      co_return;
    }
    if (stall) {
      if (stalled) stalled(index);
      std::array<std::uint8_t, 1> ignored{};
      for (;;) {
        const auto more = co_await stream.read_exact(ignored);
        if (!more) co_return;
      }
    }
    Bytes reply;
    const std::string text(hp.begin(), hp.end());
    if (op == 9) {  // MakeDir
      auto p = resolve(text);
      std::error_code ec;
      if (!p) {
        reply = status(num, 10);
      } else {
        // Missing parents are created as well, and a folder that already exists counts as success.
        std::filesystem::create_directories(*p, ec);
        reply = status(num, ec ? 8 : 0);
      }
    } else if (op == 34) {  // RemovePathAndContents
      auto p = resolve(text);
      std::error_code ec;
      if (!p) {
        reply = status(num, 10);
      } else if (!std::filesystem::exists(std::filesystem::symlink_status(*p, ec))) {
        reply = status(num, 8);  // ObjectNotFound, as the phone answers
      } else {
        std::filesystem::remove_all(*p, ec);
        reply = status(num, ec ? 20 : 0);
      }
    } else if (op == 3) {  // ReadDir
      auto p = resolve(text.empty() ? "/" : text);
      if (text == "/") p = root_;
      std::error_code ec;
      if (!p || !std::filesystem::is_directory(*p, ec)) {
        reply = status(num, 8);
      } else {
        Bytes names;
        // Each name is followed by a zero byte, hence the +1. A folder holding only a.txt gives 2
        // + 3 + 6 = 11 bytes.
        for (const char* dot : {".", ".."})
          names.insert(names.end(), dot, dot + std::strlen(dot) + 1);
        std::vector<std::string> listed;
        for (const auto& e : std::filesystem::directory_iterator(*p))
          listed.push_back(e.path().filename().string());
        bool sorted = false;
        {
          std::lock_guard lock(mutex_);
          sorted = sorted_listings_;
        }
        if (sorted) std::sort(listed.begin(), listed.end());
        for (const auto& n : listed) {
          names.insert(names.end(), n.begin(), n.end());
          names.push_back(0);
        }
        reply = packet(num, 2, {}, names);
      }
    } else if (op == 13) {  // FileOpen
      // The first 8 bytes are the mode and the rest is the path, so the size is tested before the
      // mode is read.
      if (hp.size() < 8 || get_le64(hp.data()) != 3) {
        violation("FileOpen without mode 3");
        reply = status(num, 7);
      } else {
        auto p = resolve(std::string(hp.begin() + 8, hp.end()));
        std::error_code ec;
        // Opening does not create folders: the parent must already exist. An existing file is
        // truncated.
        if (!p || !std::filesystem::is_directory(p->parent_path(), ec)) {
          reply = status(num, 8);
        } else {
          auto f = std::make_unique<std::ofstream>(*p, std::ios::binary | std::ios::trunc);
          const std::uint64_t fd = next_fd++;
          files[fd] = std::move(f);
          {
            std::lock_guard lock(mutex_);
            ++open_;
          }
          Bytes fdb(8);
          put_le64(fdb.data(), fd);
          reply = packet(num, 14, fdb, {});
        }
      }
    } else if (op == 16 || op == 20) {  // Write, FileClose
      // The size is tested first, so the descriptor is read only when exactly 8 bytes are there.
      auto it = hp.size() == 8 ? files.find(get_le64(hp.data())) : files.end();
      if (it == files.end()) {
        violation("request on an unknown descriptor");
        reply = status(num, 7);
      } else if (op == 16) {
        bool full = false;
        {
          std::lock_guard lock(mutex_);
          write_sizes_.push_back(payload.size());
          // A write that does not fit is refused whole and uses no space. With a limit of 100 and
          // 60 stored, 50 more is refused, yet a later 40 still fits. The size is recorded either
          // way.
          full = space_ && used_ + payload.size() > *space_;
          if (!full) used_ += payload.size();
        }
        if (payload.size() > (1u << 20)) violation("Write over 1 MiB");
        if (full) {
          reply = status(num, 18);
        } else {
          it->second->write(reinterpret_cast<const char*>(payload.data()),
                            static_cast<std::streamsize>(payload.size()));
          reply = status(num, it->second->good() ? 0 : 5);
        }
      } else {
        // Destroying the stream flushes and closes the file before the reply goes out, so a client
        // that has its answer finds the data on disk.
        files.erase(it);
        {
          std::lock_guard lock(mutex_);
          --open_;
        }
        reply = status(num, 0);
      }
    } else {
      reply = status(num, 15);
    }
    if (!co_await stream.write_all(reply)) co_return;
  }
}

}  // namespace zovazizor::fakes
