#include "support/raw_http.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kvtest {

std::string RawReply::header(const std::string& name) const {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      return v;
    }
    pos = end;
  }
  return "";
}

RawConnection::RawConnection(const std::string& host, int port, const std::string& from) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0) {
    // A bound on every read, so a server that never answers fails the test
    // instead of hanging it.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    addrinfo* local = nullptr;
    bool bound = true;
    if (!from.empty()) {
      bound =
          getaddrinfo(from.c_str(), "0", &hints, &local) == 0 && ::bind(fd_, local->ai_addr, local->ai_addrlen) == 0;
      if (local != nullptr) freeaddrinfo(local);
    }
    if (!bound || ::connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  freeaddrinfo(found);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // a child of the test process ended
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool RawConnection::fill() {
  char chunk[16384];
  ssize_t n;
  do {
    n = ::recv(fd_, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

RawReply RawConnection::read(bool toHead) {
  RawReply r;
  if (fd_ < 0) return r;
  size_t end;
  for (;;) {
    // Interim replies (100 Continue) come before the real one.
    end = buf_.find("\r\n\r\n");
    if (end != std::string::npos && buf_.compare(0, 12, "HTTP/1.1 100") == 0) {
      buf_.erase(0, end + 4);
      continue;
    }
    if (end != std::string::npos) break;
    if (!fill()) return r;
  }
  r.head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  if (r.head.size() >= 12 && r.head.compare(0, 5, "HTTP/") == 0) r.status = std::atoi(r.head.c_str() + 9);
  size_t length = 0;
  if (!toHead) length = static_cast<size_t>(std::strtoull(r.header("Content-Length").c_str(), nullptr, 10));
  while (buf_.size() < length) {
    if (!fill()) break;
  }
  r.body = buf_.substr(0, std::min(length, buf_.size()));
  buf_.erase(0, r.body.size());
  return r;
}

bool RawConnection::closedByPeer() {
  if (fd_ < 0) return true;
  char c;
  ssize_t n;
  do {
    n = ::recv(fd_, &c, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

bool RawConnection::openNow() {
  if (fd_ < 0) return false;
  char c;
  ssize_t n;
  do {
    n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

RawReply rawHttp(const std::string& host, int port, const std::string& request, bool toHead) {
  RawConnection conn(host, port);
  // A server may answer before it has read the whole request (a refusal)
  // and stop reading: the send then fails, but the reply may be in, and
  // real clients read it.
  (void)conn.send(request);
  return conn.read(toHead);
}

}  // namespace kvtest
