// The one outgoing HTTP(S) client, on libcurl. Every request has a total time
// limit and a body cap; a longer body is cut at the cap without error.
// Transport failures come back as errors reading like
//   Get "http://127.0.0.1:9090": Couldn't connect to server (...)
// with the URL cut to scheme, host and port: error texts are shown and
// logged, and a subscription URL's path carries the account's token.
//
// Redirects are followed (up to ten) unless the request says otherwise; a
// request that began with https is only ever redirected to https, anything
// else fails like a transport error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kv::http {

// curl_global_init; call once from main() before any thread starts (the
// client also makes sure of it itself, thread-safely).
void globalInit();

// HTTPS is verified against the first of these CA bundles that exists
// (OpenWrt's ca-bundle and Debian; BSD-style and some firmwares; Entware's
// ca-bundle; the copy in ASUS firmware's read-only root), unless
// endpoints().extraCAFile or $SSL_CERT_FILE names one; $SSL_CERT_DIR (a
// folder of hashed certificates) comes last.
inline constexpr const char* kCABundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem",
                                             "/opt/etc/ssl/certs/ca-certificates.crt", "/opt/etc/ssl/cert.pem",
                                             "/rom/etc/ssl/certs/ca-certificates.crt"};
// What HTTPS requests are verified against now: a bundle file, or a folder of
// certificates; both empty when nothing was found.
struct CATrust {
  std::string file;
  std::string dir;
  bool found() const { return !file.empty() || !dir.empty(); }
};
CATrust caTrust();
// The bundle file of caTrust() ("" for none or a folder).
std::string caBundle();
// "" while caTrust() finds something; otherwise the warning the panel shows,
// worded for the platform ("не найден набор корневых сертификатов:
// установите ca-bundle" on routers).
std::string caMissingWarning();
// Called at start-up: logs one line when caTrust() finds nothing.
void logMissingCABundle();

// What a transfer that ended with this CURLcode tells the user: a refused
// handshake or certificate (TLS), a name that did not resolve, a connection
// nobody took, the time limit, a connection that broke (Network); Other for
// the rest.
ErrorKind transportKind(int curlCode);
// What an unwanted answer's status tells: Unavailable for 5xx, Refused for
// the rest.
ErrorKind answerKind(long status);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; the client adds no Accept/Expect of its own
  std::optional<std::string> body;
  // Reuse a kept-alive connection from a small pool of handles (for the
  // frequent requests to the local core controller).
  bool keepAlive = false;
  // false: a redirect is the final answer (its status and body), not followed.
  bool followRedirects = true;
  long timeoutMs = 5000;     // total: connect, send, read the whole answer
  size_t maxBody = 1 << 20;  // the answer body is cut here without error
  // When set, the answer body goes here instead of Response::body, in
  // chunks; returning false aborts the transfer with an error.
  std::function<bool(const char* data, size_t size)> sink;
  // When set, called once with the final answer's status code as soon as
  // its status line and headers have arrived (before any body byte, also for
  // an answer without a body); returning false aborts the transfer with an
  // error.
  std::function<bool(long status)> onStatus;
  // Once the final answer's status line and headers have arrived, a failure
  // while reading the body (reset, time-out) does not fail the request: the
  // Response carries the status, the body received so far and the failure in
  // readError. Without it any such failure fails the request.
  bool keepPartialBody = false;
  // "http://host:port" of an HTTP proxy to go through; "" goes direct even
  // when the environment names a proxy; unset: libcurl's default (the
  // environment's proxy variables).
  std::optional<std::string> proxy;
  // Header names (any case) whose values the final answer's Response keeps.
  std::vector<std::string> captureHeaders;
  // When set, asked about once a second during the transfer (also while no
  // byte arrives); returning false aborts it with an error. For long streams.
  std::function<bool()> keepGoing;
};

struct Response {
  long status = 0;
  std::string body;
  bool truncated = false;          // the cap cut the body
  std::optional<Error> readError;  // only with Request::keepPartialBody
  // The final answer's headers named in Request::captureHeaders, in order:
  // {name in lower case, value without the surrounding blanks}.
  std::vector<std::pair<std::string, std::string>> headers;
};

Result<Response> perform(const Request& req);
// The requests side by side on this thread, each with its own limits; the
// results in the same order. Kept-alive connections of these are reused by
// the next such call.
std::vector<Result<Response>> performAll(const std::vector<Request>& reqs);

// "Get", "Post", ... as the error texts name the method.
std::string methodWord(const std::string& method);

}  // namespace kv::http
