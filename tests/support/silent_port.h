// tests/support/silent_port.h: a port on 127.0.0.1 that accepts connections and never answers,
// for transfers that must be ended by a limit or a stop request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace support {

// A port that accepts connections (the kernel completes them) and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    for (const int client : clients_) ::close(client);
    ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits until the next client has connected and sent its request, which is never answered:
  // the connection stays open until the port goes. False when `timeout` passed first (for the
  // connection, then again for the request).
  bool WaitForRequest(std::chrono::milliseconds timeout) {
    const int ms = static_cast<int>(timeout.count());
    pollfd listening{fd_, POLLIN, 0};
    if (::poll(&listening, 1, ms) != 1) return false;
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    clients_.push_back(client);
    pollfd request{client, POLLIN, 0};
    return ::poll(&request, 1, ms) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;  // accepted by WaitForRequest, never answered
};

}  // namespace support
