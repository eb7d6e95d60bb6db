#pragma once

// A loopback port that no socket holds, for a real peer (nginx, soketi) that
// is started as a child and told its port on the command line or in its
// configuration: such peers cannot be handed a bound socket, so the port is
// free when asked and taken by the peer a moment later. Used by the tests and
// the benchmarks alike.

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvan::testing {

// The port the kernel picks for 127.0.0.1 and `type` (SOCK_STREAM or
// SOCK_DGRAM). Throws std::runtime_error when no socket can be bound.
inline int free_port(int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("free_port: socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool named = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    const int error = errno;
    ::close(fd);
    if (!named) throw std::runtime_error(std::string("free_port: bind: ") + std::strerror(error));
    return ntohs(addr.sin_port);
}

}  // namespace tolvan::testing
