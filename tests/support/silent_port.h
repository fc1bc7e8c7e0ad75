// tests/support/silent_port.h: a port on 127.0.0.1 that accepts connections and never answers,
// for transfers that must be ended by a limit or a stop request.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// <windows.h>, which the socket header brings, renames these two functions of the platform
// layer in whatever code follows.
#undef DeleteFile
#undef ReplaceFile
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <vector>

namespace support {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(Socket socket) { ::closesocket(socket); }
inline int PollSocket(Socket socket, int timeout_ms) {
  WSAPOLLFD ready{socket, POLLRDNORM, 0};
  return ::WSAPoll(&ready, 1, timeout_ms);
}
// Windows sockets work only between WSAStartup and WSACleanup, which count their calls: each
// user of sockets here holds one start of its own, whoever else started them.
class SocketsStarted {
 public:
  SocketsStarted() {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketsStarted() {
    if (started_) ::WSACleanup();
  }
  SocketsStarted(const SocketsStarted&) = delete;
  SocketsStarted& operator=(const SocketsStarted&) = delete;

 private:
  bool started_ = false;
};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void CloseSocket(Socket socket) { ::close(socket); }
inline int PollSocket(Socket socket, int timeout_ms) {
  pollfd ready{socket, POLLIN, 0};
  return ::poll(&ready, 1, timeout_ms);
}
// Sockets need no start on POSIX.
struct SocketsStarted {};
#endif

// The port of a socket bound to 127.0.0.1 at a port the system chose (bound now).
inline int BindToFreeLoopbackPort(Socket socket) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port that accepts connections (the kernel completes them) and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = BindToFreeLoopbackPort(fd_);
    ::listen(fd_, 16);
  }
  ~SilentPort() {
    for (const Socket client : clients_) CloseSocket(client);
    CloseSocket(fd_);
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
    if (PollSocket(fd_, ms) != 1) return false;
    const Socket client = ::accept(fd_, nullptr, nullptr);
    if (client == kNoSocket) return false;
    clients_.push_back(client);
    return PollSocket(client, ms) == 1;
  }

 private:
  SocketsStarted started_;  // first member: made before the sockets, ended after them
  Socket fd_ = kNoSocket;
  int port_ = 0;
  std::vector<Socket> clients_;  // accepted by WaitForRequest, never answered
};

}  // namespace support
