// HTTP over a plain socket, byte for byte as a test writes it: requests as
// other programs send them (curl's bodiless POST, unusual methods, no Host,
// a body that never ends), over IPv4 or IPv6.
#pragma once

#include <string>

namespace kvtest {

struct RawReply {
  int status = 0;    // 0: no reply
  std::string head;  // status line and headers
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent
};

class RawConnection {
 public:
  // host: a numeric address such as "127.0.0.1" or "::1". from: the local
  // address to connect from ("" for the system's choice); any 127.x.y.z
  // works on loopback, so one test can be many hosts of the network.
  RawConnection(const std::string& host, int port, const std::string& from = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // False when the peer no longer takes data (it closed the connection).
  bool send(const std::string& bytes);
  // Reads one reply; a reply to HEAD has no body.
  RawReply read(bool toHead = false);
  // The server closed the connection: the next read finds its end.
  bool closedByPeer();
  // Still open on the server's side: nothing to read and no end of stream,
  // without waiting.
  bool openNow();

 private:
  bool fill();  // one more recv into buf_; false at the end or on error
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection, one reply (read also when the server
// stopped taking the request before its end, as real clients do).
RawReply rawHttp(const std::string& host, int port, const std::string& request, bool toHead = false);

}  // namespace kvtest
