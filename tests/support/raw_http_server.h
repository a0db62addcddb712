// A loopback HTTP server written on plain sockets, for answers no HTTP
// library sends on purpose: headers and then silence, a connection reset
// halfway through a body, a status line without headers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class RawHttpServer {
 public:
  enum class End {
    Close,  // an orderly close after the bytes
    Reset,  // a TCP reset after the bytes
    Stall,  // the connection stays open and silent until the client leaves
  };
  struct Answer {
    std::string bytes;  // sent as they are
    End end = End::Close;
  };
  // Called per request with its request line ("GET /x HTTP/1.1").
  using Script = std::function<Answer(const std::string& requestLine)>;

  explicit RawHttpServer(Script script);
  ~RawHttpServer();  // ends stalled connections and joins every thread
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return "http://" + hostPort(); }
  std::vector<std::string> requests() const;  // request lines, in arrival order

  // "HTTP/1.1 <status>\r\n" + headers + blank line, with Content-Length.
  static std::string head(int status, size_t contentLength, const std::string& extraHeaders = "");

 private:
  void acceptLoop();
  void serve(int fd);

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<std::string> requests_;
};

}  // namespace kvtest
