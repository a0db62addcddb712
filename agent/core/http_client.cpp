#include "core/http_client.h"

#include <curl/curl.h>

#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <vector>

#include "core/endpoints.h"
#include "core/log.h"
#include "core/redact.h"

namespace kv::http {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string caBundle() {
  if (const std::string& extra = endpoints().extraCAFile; !extra.empty()) return extra;
  for (const char* path : kCABundles) {
    if (::access(path, R_OK) == 0) return path;
  }
  return "";
}

void logMissingCABundle() {
  if (!caBundle().empty()) return;
  std::string tried;
  for (const char* path : kCABundles) tried += (tried.empty() ? "" : ", ") + std::string(path);
  log::line("no CA bundle found (" + tried + "): HTTPS requests cannot be verified and will fail");
}

std::string methodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    w.push_back(c);
  }
  return w;
}

namespace {

struct Transfer {
  const Request* req;
  Response* resp;
  size_t received = 0;
  bool capped = false;    // stopped by the cap: not an error
  bool sinkFailed = false;
  CURL* handle = nullptr;
  bool blockHasLocation = false;  // the header block being read names a Location
  bool headersDone = false;       // the final answer's headers have all arrived
  long finalStatus = 0;
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Sees every header line of every answer (redirects and 1xx included), the
// status line first and a blank line last. The final answer is the first
// one that is neither informational nor a redirect that libcurl follows.
size_t onHeader(char* data, size_t one, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t size = one * n;
  const std::string_view line(data, size);
  if (t->headersDone) return size;  // trailers after the body
  if (startsWithNoCase(line, "HTTP/")) {
    t->blockHasLocation = false;
  } else if (startsWithNoCase(line, "location:")) {
    t->blockHasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    const bool followed = code >= 300 && code < 400 && t->blockHasLocation;
    if (code >= 200 && !followed) {
      t->headersDone = true;
      t->finalStatus = code;
      if (t->req->onStatus && !t->req->onStatus(code)) {
        t->sinkFailed = true;
        return 0;  // aborts the transfer
      }
    }
  }
  return size;
}

size_t onBody(char* data, size_t one, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t size = one * n;
  size_t room = t->req->maxBody - t->received;
  size_t take = size < room ? size : room;
  if (take > 0) {
    if (t->req->sink) {
      if (!t->req->sink(data, take)) {
        t->sinkFailed = true;
        return 0;
      }
    } else {
      t->resp->body.append(data, take);
    }
    t->received += take;
  }
  if (take < size) {
    t->capped = true;
    t->resp->truncated = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR, which we treat as success
  }
  return size;
}

// Controller requests go to one local address many times a second (every
// status poll makes two): a few idle handles are kept, so their connections
// are reused instead of a new TCP connection per request. The pool is small
// and bounded, so a burst of clients leaves no pile of idle handles behind.
class HandlePool {
 public:
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);  // options go, the connection cache stays
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& pool() {
  static auto* p = new HandlePool();  // never destroyed: threads may still use it at exit
  return *p;
}

struct Handle {
  CURL* h;
  bool pooled;
  curl_slist* headers = nullptr;
  explicit Handle(bool reuse) : h(reuse ? pool().take() : curl_easy_init()), pooled(reuse) {}
  ~Handle() {
    curl_slist_free_all(headers);
    if (h == nullptr) return;
    if (pooled) {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      pool().give(h);
    } else {
      curl_easy_cleanup(h);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

}  // namespace

Result<Response> perform(const Request& req) {
  globalInit();
  Handle c(req.keepAlive);
  if (c.h == nullptr) return fail("curl_easy_init failed");
  Response resp;
  Transfer t{&req, &resp};
  t.handle = c.h;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that began with https never leaves it: a redirect to plain
  // http would let anyone on the path answer in the server's name.
  const bool secure = startsWithNoCase(req.url, "https:");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c.h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = caBundle();
  if (!ca.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, ca.c_str());

  if (req.method == "GET") {
    curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }

  bool hasAccept = false;
  for (const auto& h : req.headers) {
    if (h.size() >= 7 && strncasecmp(h.c_str(), "accept:", 7) == 0) hasAccept = true;
    c.headers = curl_slist_append(c.headers, h.c_str());
  }
  if (!hasAccept) c.headers = curl_slist_append(c.headers, "Accept:");
  c.headers = curl_slist_append(c.headers, "Expect:");
  if (req.body) {
    bool hasType = false;
    for (const auto& h : req.headers) {
      if (h.size() >= 13 && strncasecmp(h.c_str(), "content-type:", 13) == 0) hasType = true;
    }
    // libcurl would otherwise announce a form body.
    if (!hasType) c.headers = curl_slist_append(c.headers, "Content-Type:");
  }
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);

  CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
    std::string detail = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    if (t.sinkFailed) detail = "write to destination failed";
    Error err(methodWord(req.method) + " \"" + urlOrigin(req.url) + "\": " + redactURLs(detail));
    if (req.keepPartialBody && t.headersDone && !t.sinkFailed) {
      resp.status = t.finalStatus;
      resp.readError = std::move(err);
      return resp;
    }
    return fail(std::move(err));
  }
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace kv::http
