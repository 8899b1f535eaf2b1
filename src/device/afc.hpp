// AFC: the phone's file protocol (40-byte little-endian header, header
// payload, payload) over a service connection.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "device/device_connection.hpp"

namespace zovazizor::device {

inline constexpr std::uint64_t kAfcMagic = 0x4141504C36414643;  // "CFA6LPAA"
inline constexpr std::size_t kAfcHeaderSize = 40;
inline constexpr std::size_t kAfcSendPiece = 65536;
inline constexpr std::size_t kAfcMaxWrite = 1048576;
// Replies never come near these; larger announced lengths are refused before
// anything is allocated for them.
inline constexpr std::uint64_t kAfcMaxHeaderPayload = 1 << 20;
inline constexpr std::uint64_t kAfcMaxPayload = 64ull << 20;
// The names kept from one folder listing. A phone's crash-report folder holds
// hundreds of files, while a reply of kAfcMaxPayload bytes could name 32
// million, a gibibyte as strings: past either bound the rest is left out.
// Each name is charged its bytes plus what a string costs.
inline constexpr std::size_t kAfcMaxDirNames = 5'000;
inline constexpr std::size_t kAfcMaxDirNameBytes = 1 << 20;

enum class AfcOpcode : std::uint64_t {
  Status = 1,
  Data = 2,
  ReadDir = 3,
  ReadFile = 4,
  WriteFile = 5,
  WritePart = 6,
  Truncate = 7,
  RemovePath = 8,
  MakeDir = 9,
  GetFileInfo = 10,
  GetDevInfo = 11,
  WriteFileAtom = 12,
  FileOpen = 13,
  FileOpenRes = 14,
  Read = 15,
  Write = 16,
  FileSeek = 17,
  FileTell = 18,
  FileTellRes = 19,
  FileClose = 20,
  FileSetSize = 21,
  GetConInfo = 22,
  SetConOptions = 23,
  RenamePath = 24,
  SetFsBs = 25,
  SetSocketBs = 26,
  FileLock = 27,
  MakeLink = 28,
  GetFileHash = 29,
  SetFileTime = 30,
  RemovePathAndContents = 34,
};
std::string_view opcode_name(std::uint64_t operation);

struct AfcPacketHeader {
  std::uint64_t magic = kAfcMagic;
  std::uint64_t entire_len = 0;
  std::uint64_t header_payload_len = 0;
  std::uint64_t packet_num = 0;
  std::uint64_t operation = 0;
  friend bool operator==(const AfcPacketHeader&, const AfcPacketHeader&) = default;
};

struct AfcPacket {
  AfcPacketHeader header;
  std::vector<std::uint8_t> header_payload;
  std::vector<std::uint8_t> payload;
};
std::string debug_string(const AfcPacketHeader& h);

struct AfcConnection {
  DeviceConnection connection;
  // Packet number of the next request.
  std::uint64_t packet_num = 0;
};

// An open file on the phone. Dropping it open writes a warning to standard
// error; nothing is sent.
class AfcFile {
 public:
  AfcFile(AfcConnection& connection, std::string path, std::uint64_t fd)
      : connection_(&connection), path_(std::move(path)), fd_(fd) {}
  AfcFile(AfcFile&& other) noexcept;
  AfcFile& operator=(AfcFile&&) = delete;
  ~AfcFile();

  AfcConnection& connection() { return *connection_; }
  const std::string& path() const { return path_; }
  std::uint64_t fd() const { return fd_; }
  bool closed() const { return closed_; }
  void mark_closed() { closed_ = true; }

 private:
  AfcConnection* connection_;
  std::string path_;
  std::uint64_t fd_ = 0;
  bool closed_ = false;
};

// The header fields exactly as held.
std::vector<std::uint8_t> afc_packet_to_bytes(const AfcPacket& packet);
// Takes the next packet number and fills both length fields.
AfcPacket afc_make_request(AfcConnection& connection, AfcOpcode operation,
                           std::vector<std::uint8_t> header_payload,
                           std::vector<std::uint8_t> payload);

asio::awaitable<Status> afc_send_packet(DeviceConnection& connection, const AfcPacket& packet);
// Status replies with a non-zero code become Afc errors.
asio::awaitable<Result<AfcPacket>> afc_read_packet(DeviceConnection& connection);
asio::awaitable<Result<AfcPacket>> afc_file_request(AfcFile& file, AfcOpcode operation,
                                                    std::vector<std::uint8_t> header_payload,
                                                    std::vector<std::uint8_t> payload);

asio::awaitable<Result<AfcPacket>> afc_read_dir(AfcConnection& connection, std::string path);
// Calls `each` with the names of a ReadDir reply in the phone's order ("."
// and ".." left out) until it returns false. Nothing is kept, so nothing
// caps the names walked: a reader that needs one answer from the whole
// folder (the newest crash report) folds it in as it goes.
void afc_each_dir_name(const AfcPacket& reply, const std::function<bool(std::string_view)>& each);
// The names of a ReadDir reply ("." and ".." left out), at most
// kAfcMaxDirNames of them and kAfcMaxDirNameBytes charged; a listing cut
// there logs a line.
std::vector<std::string> afc_dir_names(const AfcPacket& reply);
asio::awaitable<Status> afc_make_dir(AfcConnection& connection, std::string path);
// Removes a file, or a folder with everything in it; a path that is not
// there is already removed.
asio::awaitable<Status> afc_remove_all(AfcConnection& connection, std::string path);
// Opens for writing (mode 3: create or truncate).
asio::awaitable<Result<AfcFile>> afc_file_open(AfcConnection& connection, std::string path);
// Sent in Write requests of at most 1 MiB, each answered before the next.
asio::awaitable<Status> afc_file_write(AfcFile& file, std::span<const std::uint8_t> data);
asio::awaitable<Status> afc_file_close(AfcFile& file);

}  // namespace zovazizor::device
