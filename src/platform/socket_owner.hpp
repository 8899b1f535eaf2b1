// Which user of this computer holds the other end of a TCP connection made
// over a local address: 127.0.0.1 is shared by every account on the
// machine, so only the kernel's socket table tells the person's own
// programs from another user's.
#pragma once

#include <sys/types.h>

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace zovazizor::platform {

// The owner (user id, as this process's user namespace sees it) of the
// socket at `peer` whose connection ends at `local`, asked of the kernel's
// socket table by the connection's four addresses (NETLINK_SOCK_DIAG). An
// error (SocketOwnerError) when the kernel does not answer, has no such
// socket (the peer is gone, or is not on this computer) or names no owner
// for it (a connection in its closing wait): callers refuse then.
Result<uid_t> tcp_peer_owner(const boost::asio::ip::tcp::endpoint& local,
                             const boost::asio::ip::tcp::endpoint& peer);

struct SocketOwnerError {
  std::string message;
};
std::string to_string(const SocketOwnerError& e);

}  // namespace zovazizor::platform
