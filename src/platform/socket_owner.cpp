/*
 * Finds which user owns the socket at the other end of a TCP connection within this computer, by
 * asking the kernel's socket table over netlink. tcp_peer_owner brings both addresses to a common
 * form, sends one request for the peer's socket and reads replies until one settles the question.
 * A user id is returned only when the reply names exactly the requested connection and its state
 * is one that has an owner. Every other outcome is a SocketOwnerError.
 */
#include "platform/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace zovazizor::platform {

namespace {

namespace ip = boost::asio::ip;

// The kernel's TCP states in which a socket table entry names no owner: a
// connection in its closing wait or a half-open one is kept by the kernel
// alone (its entry says user 0), and a listener is no connection's end.
constexpr std::uint8_t kTcpTimeWait = 6;
constexpr std::uint8_t kTcpClose = 7;
constexpr std::uint8_t kTcpListen = 10;
constexpr std::uint8_t kTcpNewSynRecv = 12;

// Answers come at once; the limit only keeps a misbehaving kernel from
// holding the caller.
constexpr int kAnswerSeconds = 2;

auto owner_error(std::string message) {
  return fail(SocketOwnerError{std::move(message)});
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that had been given the number since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// v4-mapped IPv6 addresses compare as the IPv4 address they carry.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// An IPv4 address fills only the first of the four words; the rest keep what the caller had there,
// which is zero in the request below. Bytes are copied as they stand, since both sides use network
// order.
void put_address(const ip::address& a, __be32 (&out)[4]) {
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(&out[0], bytes.data(), bytes.size());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(&out[0], bytes.data(), bytes.size());
  }
}

ip::address get_address(std::uint8_t family, const __be32 (&in)[4]) {
  if (family == AF_INET) {
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in[0], bytes.size());
    return ip::address_v4(bytes);
  }
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &in[0], bytes.size());
  return ip::address_v6(bytes);
}

}  // namespace

std::string to_string(const SocketOwnerError& e) {
  return e.message;
}

Result<uid_t> tcp_peer_owner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& peer) {
  const ip::address local_address = plain(local.address());
  const ip::address peer_address = plain(peer.address());
  if (local_address.is_v4() != peer_address.is_v4())
    return owner_error("the connection's two ends are of different address families");
  const std::uint8_t family = local_address.is_v4() ? AF_INET : AF_INET6;

  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0)
    return owner_error(
        fmt::format("the kernel's socket table cannot be asked: {}", std::strerror(errno)));
  // When this limit runs out, recv fails and the call ends with an error instead of waiting on.
  const timeval limit{.tv_sec = kAnswerSeconds, .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // One socket, looked up by its own four addresses: the peer's socket has
  // the peer's address as its source and ours as its destination.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // No state is masked out here; the state is judged on the reply, where the error can name it.
  request.body.idiag_states = ~0u;
  // Source and destination are seen from the peer: if we listen on 8080 and the peer connected
  // from 50000, the request has source port 50000 and destination port 8080.
  request.body.id.idiag_sport = htons(peer.port());
  request.body.id.idiag_dport = htons(local.port());
  put_address(peer_address, request.body.id.idiag_src);
  put_address(local_address, request.body.id.idiag_dst);
  // A cookie would pin the look-up to one known socket; this value says that none is known, so the
  // addresses and ports alone decide.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request))
    return owner_error(fmt::format("the kernel's socket table cannot be asked: {}",
                                   sent < 0 ? std::strerror(errno) : "short write"));

  // The alignment lets the loop below read headers in place through a pointer cast.
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  // A stray message (none is expected) is skipped a bounded number of times.
  for (int reads = 0; reads < 4; ++reads) {
    ssize_t got = -1;
    do {
      got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
      return owner_error(
          fmt::format("the kernel's socket table did not answer: {}", std::strerror(errno)));
    const auto size = static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (at + NLMSG_HDRLEN <= size) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data() + at);
      // A length shorter than a header could keep the walk from moving on, and one beyond the
      // received bytes would read past them; either ends this datagram, and the next read follows.
      if (h->nlmsg_len < NLMSG_HDRLEN || h->nlmsg_len > size - at) break;
      const char* data = buffer.data() + at + NLMSG_HDRLEN;
      const std::size_t data_size = h->nlmsg_len - NLMSG_HDRLEN;
      // Messages start on 4-byte boundaries, so a length of 90 advances by 92. The step is taken
      // before the checks below, so that continue moves to the next message.
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (data_size < sizeof(nlmsgerr))
          return owner_error("the kernel's socket table gave a truncated error");
        nlmsgerr e;
        std::memcpy(&e, data, sizeof e);
        // The kernel reports failures as negative errno values, so a missing socket arrives as
        // -ENOENT; it gets its own message because the peer may simply not be on this computer.
        if (e.error == -ENOENT)
          return owner_error(
              "the kernel's socket table has no socket at the connection's other "
              "end on this computer");
        return owner_error(fmt::format("the kernel's socket table refused the look-up: {}",
                                       std::strerror(-e.error)));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (data_size < sizeof(inet_diag_msg))
        return owner_error("the kernel's socket table gave a truncated answer");
      inet_diag_msg m;
      // Copied out, not cast, so the fields are read from a properly typed object whatever the
      // payload's alignment.
      std::memcpy(&m, data, sizeof m);
      // The reply is compared with the request in full, with its addresses unwrapped in the same
      // way, because the user id of a different socket would be a wrong answer.
      const bool same = ntohs(m.id.idiag_sport) == peer.port() &&
                        ntohs(m.id.idiag_dport) == local.port() &&
                        plain(get_address(m.idiag_family, m.id.idiag_src)) == peer_address &&
                        plain(get_address(m.idiag_family, m.id.idiag_dst)) == local_address;
      if (!same) return owner_error("the kernel's socket table answered for another socket");
      if (m.idiag_state == kTcpTimeWait || m.idiag_state == kTcpClose ||
          m.idiag_state == kTcpListen || m.idiag_state == kTcpNewSynRecv)
        return owner_error(fmt::format(
            "the socket at the connection's other end has no owner (TCP state {})", m.idiag_state));
      // Reached only after the state check: the entries ruled out there may say user 0, which
      // would otherwise read as root owning the connection.
      return static_cast<uid_t>(m.idiag_uid);
    }
  }
  return owner_error("the kernel's socket table gave no answer for the connection");
}

}  // namespace zovazizor::platform
