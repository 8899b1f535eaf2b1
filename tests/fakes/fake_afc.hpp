// The phone's AFC service over a real folder (MakeDir, ReadDir,
// RemovePathAndContents, FileOpen, Write, FileClose): strict on the header (magic,
// both lengths, packet numbers counting up from 0 per connection), with fault
// switches for a full disk, a connection dropped mid-transfer and a phone that
// stops answering mid-transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "device/device_stream.hpp"
#include "fakes/fake_phone.hpp"

namespace zovazizor::fakes {

class FakeAfc {
 public:
  explicit FakeAfc(std::filesystem::path root) : root_(std::move(root)) {}

  // A handler for FakePhone::serve_service.
  FakePhone::ServiceHandler handler();

  // Refuse writes with NoSpaceLeft once this many bytes have been stored.
  void set_space(std::optional<std::uint64_t> bytes);
  // Drop the connection instead of answering request number n (0 = first,
  // counted over all connections).
  void drop_at_request(std::optional<std::uint64_t> n);
  // Drop the connection at each of these requests (replaces the above).
  void drop_at_requests(std::set<std::uint64_t> n);
  // Called (on the serving thread, no lock held) right after each drop, with
  // the request's number, to stage what else a pulled cable changes.
  void on_drop(std::function<void(std::uint64_t)> then);
  // Stop answering at request number n: the connection stays open and what
  // arrives on it is read and ignored until the other side closes it.
  void stall_at_request(std::optional<std::uint64_t> n);
  void on_stall(std::function<void(std::uint64_t)> then);
  // Folders listed in byte order of their names, for a test that needs to
  // know which name comes last (else the file system's order, which a
  // phone's is no more bound to).
  void list_in_name_order(bool sorted);

  std::vector<std::string> violations() const;
  std::uint64_t requests() const { return requests_.load(); }
  // Files opened and not closed, over all connections so far.
  std::size_t open_files() const;
  // Every Write payload size, in order.
  std::vector<std::size_t> write_sizes() const;

 private:
  asio::awaitable<void> serve(device::DeviceStream stream);
  void violation(std::string text);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> space_;
  std::uint64_t used_ = 0;
  std::set<std::uint64_t> drop_at_;
  std::function<void(std::uint64_t)> on_drop_;
  std::optional<std::uint64_t> stall_at_;
  std::function<void(std::uint64_t)> on_stall_;
  bool sorted_listings_ = false;
  std::atomic<std::uint64_t> requests_{0};
  std::size_t open_ = 0;
  std::vector<std::size_t> write_sizes_;
  std::vector<std::string> violations_;
};

}  // namespace zovazizor::fakes
