#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kvtest {

RawHttpServer::RawHttpServer(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string RawHttpServer::head(int status, size_t contentLength, const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(contentLength) + "\r\n" +
         extraHeaders + "\r\n";
}

void RawHttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// Polls fd until it is readable or hung up, checking for the server's end
// every 50 ms; false when the server is stopping.
static bool waitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

void RawHttpServer::serve(int fd) {
  // One request per connection: the head is read up to its blank line.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!waitReadable(fd, stopping_)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  if (head.find("\r\n\r\n") == std::string::npos) {
    ::close(fd);
    return;
  }
  // The request body, if any, is read too: unread bytes would turn the
  // close into a reset.
  const size_t bodyStart = head.find("\r\n\r\n") + 4;
  size_t bodyLength = 0;
  std::string lower = head.substr(0, bodyStart);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    bodyLength = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }
  while (head.size() - bodyStart < bodyLength && waitReadable(fd, stopping_)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mu_);
    requests_.push_back(line);
  }
  const Answer answer = script_(line);
  for (size_t done = 0; done < answer.bytes.size();) {
    ssize_t n = ::send(fd, answer.bytes.data() + done, answer.bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  switch (answer.end) {
    case End::Close:
      break;
    case End::Reset: {
      linger hard{1, 0};  // close() then sends RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case End::Stall:
      // Silent until the client gives up (its read returns 0) or the
      // server ends.
      while (waitReadable(fd, stopping_)) {
        if (::read(fd, buf, sizeof buf) <= 0) break;
      }
      break;
  }
  ::close(fd);
}

}  // namespace kvtest
