#include "platform/socket_owner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/errors.hpp"
#include "fakes/in_child.hpp"
#include "fakes/netns.hpp"

namespace zovazizor::platform::socket_owner_tests {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// A connection over the loopback: both ends in this process.
struct LoopbackPair {
  explicit LoopbackPair(const ip::address& address)
      : acceptor(io, tcp::endpoint(address, 0)), client(io), served(io) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(served);
  }
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket served;
};

// The kernel's table names the tests' own user as the owner of their own
// connection's other end, on either loopback; where it holds no connection
// of its own at that end (none at all, a listener, a connection in its
// closing wait, which the table gives to no user) the answer is an error,
// never a user.
TEST(SocketOwner, TheOwnUserOwnsTheOwnConnectionAndNoOneElseIsNamed) {
  ZV_RUN_IN_NETNS();
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    const auto address = ip::make_address(loopback);
    if (address.is_v6()) {
      boost::asio::io_context io;
      tcp::acceptor probe(io);
      boost::system::error_code ec;
      probe.open(tcp::v6(), ec);
      if (!ec) probe.bind(tcp::endpoint(address, 0), ec);
      if (ec) ZV_SKIP_MISSING("the IPv6 loopback is not available here");
    }
    LoopbackPair pair(address);
    const auto local = pair.served.local_endpoint();
    const auto peer = pair.served.remote_endpoint();
    const auto owner = tcp_peer_owner(local, peer);
    ASSERT_TRUE(owner) << owner.error().one_line();
    EXPECT_EQ(*owner, ::geteuid());

    const tcp::endpoint nowhere(peer.address(), 1);
    const auto none = tcp_peer_owner(local, nowhere);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find<SocketOwnerError>(), nullptr);
    EXPECT_EQ(none.error().one_line(),
              "the kernel's socket table has no socket at the connection's other end on this "
              "computer");

    // Asked the other way round, the kernel finds the listener, which is
    // no end of that connection.
    const auto listener = tcp_peer_owner(nowhere, pair.acceptor.local_endpoint());
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().one_line(), "the kernel's socket table answered for another socket");

    // The peer closes first, then this end: the peer's entry waits out its
    // close in the kernel's hands.
    pair.client.close();
    pair.served.close();
    Result<uid_t> closing = tcp_peer_owner(local, peer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (closing && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      closing = tcp_peer_owner(local, peer);
    }
    ASSERT_FALSE(closing) << "still owned by user " << *closing;
    EXPECT_EQ(closing.error().one_line(),
              "the socket at the connection's other end has no owner (TCP state 6)");
  }
}

// A connection made by another user of the computer is theirs.
TEST(SocketOwner, AnotherUsersConnectionIsTheirs) {
  ZV_RUN_WITH_OTHER_USERS_IN_NETNS();
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  // The child holds its connection until this end closes it.
  auto child = std::async(std::launch::async, [port] {
    return testing::run_as_user(
        testing::kOtherUser,
        [port]() -> int {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(port);
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 2;
          char byte = 0;
          while (::recv(fd, &byte, 1, 0) > 0) {
          }
          return 0;
        },
        60);
  });
  tcp::socket served(io);
  bool accepted = false;
  acceptor.async_accept(served, [&](boost::system::error_code ec) { accepted = !ec; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!accepted && std::chrono::steady_clock::now() < deadline &&
         child.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(accepted) << "the other user's connection did not come";
  const auto owner = tcp_peer_owner(served.local_endpoint(), served.remote_endpoint());
  served.close();
  EXPECT_EQ(child.get(), 0);
  ASSERT_TRUE(owner) << owner.error().one_line();
  EXPECT_EQ(*owner, testing::kOtherUser);
}

}  // namespace
}  // namespace zovazizor::platform::socket_owner_tests
