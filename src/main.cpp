// Tolvo Zovazedez.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/run.hpp"

// Every socket this process opens is close-on-exec from its first moment.
// Asio (and some libraries) open theirs without the flag, and WebKit starts
// its helper processes with the parent's descriptors inherited: a connection
// open while the window starts one stayed open in that helper after we closed
// it (the peer never saw its end), and the helpers held the loopback API's and
// the LAN server's listening sockets. Defined here, in the program itself,
// these take the place of the C library's calls for the program and every
// library it loads (the program exports them by name, app/program_dynamic.list);
// a descriptor a spawner hands to a child on purpose is duplicated onto the
// child's number after the fork, which clears the flag.
extern "C" {

int socket(int domain, int type, int protocol) {
  return static_cast<int>(::syscall(SYS_socket, domain, type | SOCK_CLOEXEC, protocol));
}

int socketpair(int domain, int type, int protocol, int fds[2]) {
  return static_cast<int>(::syscall(SYS_socketpair, domain, type | SOCK_CLOEXEC, protocol, fds));
}

int accept(int fd, sockaddr* address, socklen_t* length) {
  return static_cast<int>(::syscall(SYS_accept4, fd, address, length, SOCK_CLOEXEC));
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return static_cast<int>(::syscall(SYS_accept4, fd, address, length, flags | SOCK_CLOEXEC));
}

}  // extern "C"

int main(int argc, char** argv) {
  return zovazizor::app::run(argc, argv);
}
