/*
 * Plays a client over a raw IPv4 socket, sending a request's start and then filler while
 * collecting the reply. One poll loop on the calling thread does both, so an early answer is read
 * even while data is still going out. The loop ends on a close by the server, a failed poll or the
 * time limit; reaching the cap only stops the writing.
 */
#include "fakes/endless_request.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zovazizor::fakes {

namespace {

// Converts to network byte order. to_v4() throws for an IPv6 address, so callers must pass IPv4.
sockaddr_in endless_v4(const boost::asio::ip::address& a, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr.s_addr = htonl(a.to_v4().to_uint());
  return s;
}

}  // namespace

EndlessOutcome send_endless(const boost::asio::ip::address& host, std::uint16_t port,
                            const std::string& start, char filler, std::size_t cap,
                            std::chrono::seconds limit,
                            std::optional<boost::asio::ip::address> source) {
  EndlessOutcome out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failure before the connection stands returns the default outcome: nothing sent, not closed,
  // status 0.
  if (fd < 0) return out;
  if (source) {
    const sockaddr_in from = endless_v4(*source, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return out;
    }
  }
  const sockaddr_in to = endless_v4(host, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string piece(64 * 1024, filler);
  const std::size_t total = start.size() + cap;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool writing = true;
  while (!out.closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // POLLOUT is asked for only while there is data to send; otherwise an idle writable socket
    // would wake poll at once and the loop would spin.
    pollfd p{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, int(std::min<long>(left.count(), 200))) < 0 && errno != EINTR) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char in[4096];
      const ssize_t n = ::recv(fd, in, sizeof in, 0);
      if (n > 0) {
        out.answer.append(in, std::size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out.closed = true;
      }
    }
    if (writing && (p.revents & POLLOUT)) {
      const char* data;
      std::size_t size;
      if (out.sent < start.size()) {
        data = start.data() + out.sent;
        size = start.size() - out.sent;
      } else {
        data = piece.data();
        // With a 100-byte start and a cap of 70000, total is 70100: after the start come at most
        // 65536 and then 4464 filler bytes.
        size = std::min(piece.size(), total - out.sent);
      }
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        out.sent += std::size_t(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Reset or shut: what came before the reset is still read.
        writing = false;
      }
      if (out.sent >= total) writing = false;
    }
  }
  ::close(fd);
  // The prefix is nine characters long, so in "HTTP/1.1 413 ..." the code is at offsets 9 to 11.
  if (out.answer.starts_with("HTTP/1.1 ") && out.answer.size() >= 12)
    out.status = std::atoi(out.answer.substr(9, 3).c_str());
  return out;
}

}  // namespace zovazizor::fakes
