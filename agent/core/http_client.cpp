#include "core/http_client.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/endpoints.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/redact.h"

namespace kv::http {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// The handshake or the server's certificate failed: before the router's
// clock is set every certificate looks invalid, and this is how it shows.

struct Transfer {
  const Request* req;
  Response* resp;
  size_t received = 0;
  bool capped = false;  // stopped by the cap: not an error
  bool sinkFailed = false;
  CURL* handle = nullptr;
  bool blockHasLocation = false;  // the header block being read names a Location
  bool headersDone = false;       // the final answer's headers have all arrived
  long finalStatus = 0;
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

void captureHeader(Transfer& t, std::string_view line) {
  const size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  for (const auto& want : t.req->captureHeaders) {
    if (want.size() != name.size() || strncasecmp(want.data(), name.data(), name.size()) != 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos) {
      value.remove_suffix(1);
    }
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t.resp->headers.emplace_back(std::move(lower), std::string(value));
    return;
  }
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
    t->resp->headers.clear();  // a new answer: only the final one's count
  } else if (startsWithNoCase(line, "location:")) {
    t->blockHasLocation = true;
  } else if (!t->req->captureHeaders.empty() && line.find(':') != std::string_view::npos) {
    captureHeader(*t, line);
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    const bool followed = t->req->followRedirects && code >= 300 && code < 400 && t->blockHasLocation;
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->keepGoing()) return 0;
  t->sinkFailed = true;
  return 1;  // aborts the transfer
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

// One request on its handle, from its options to its result.
class Call {
 public:
  explicit Call(const Request& req) : req_(req), handle_(req.keepAlive), t_{&req, &resp_} { t_.handle = handle_.h; }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  CURL* handle() const { return handle_.h; }

  // Sets every option; false when the handle could not be made.
  bool prepare() {
    CURL* h = handle_.h;
    if (h == nullptr) return false;
    curl_easy_setopt(h, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Closed after use unless asked to be kept: a multi handle would keep it.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, req_.keepAlive ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req_.timeoutMs);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req_.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that began with https never leaves it: a redirect to plain
    // http would let anyone on the path answer in the server's name.
    const bool secure = startsWithNoCase(req_.url, "https:");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t_);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t_);
    if (req_.proxy) curl_easy_setopt(h, CURLOPT_PROXY, req_.proxy->c_str());
    if (req_.keepGoing) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t_);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    ca_ = caTrust();  // also for http: a redirect may lead to https
    if (!ca_.file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_.file.c_str());
    if (!ca_.dir.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);  // the folder alone, not a built-in default file
      curl_easy_setopt(h, CURLOPT_CAPATH, ca_.dir.c_str());
    }

    if (req_.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req_.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    }
    if (req_.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body->size()));
    }

    bool hasAccept = false;
    for (const auto& line : req_.headers) {
      if (line.size() >= 7 && strncasecmp(line.c_str(), "accept:", 7) == 0) hasAccept = true;
      handle_.headers = curl_slist_append(handle_.headers, line.c_str());
    }
    if (!hasAccept) handle_.headers = curl_slist_append(handle_.headers, "Accept:");
    handle_.headers = curl_slist_append(handle_.headers, "Expect:");
    if (req_.body) {
      bool hasType = false;
      for (const auto& line : req_.headers) {
        if (line.size() >= 13 && strncasecmp(line.c_str(), "content-type:", 13) == 0) hasType = true;
      }
      // libcurl would otherwise announce a form body.
      if (!hasType) handle_.headers = curl_slist_append(handle_.headers, "Content-Type:");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, handle_.headers);
    return true;
  }

  // The result once the transfer ended with rc.
  Result<Response> conclude(CURLcode rc) {
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t_.capped)) {
      std::string detail = errbuf_[0] != 0 ? errbuf_ : curl_easy_strerror(rc);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
      if (t_.sinkFailed) detail = "write to destination failed";
      Error err(methodWord(req_.method) + " \"" + urlOrigin(req_.url) + "\": " + redactURLs(detail),
                t_.sinkFailed ? ErrorKind::Other : transportKind(rc));
      err.detail = err.text;
      if (req_.keepPartialBody && t_.headersDone && !t_.sinkFailed) {
        resp_.status = t_.finalStatus;
        resp_.readError = std::move(err);
        return std::move(resp_);
      }
      return fail(std::move(err));
    }
    curl_easy_getinfo(handle_.h, CURLINFO_RESPONSE_CODE, &resp_.status);
    return std::move(resp_);
  }

 private:
  const Request& req_;
  Handle handle_;
  Response resp_;
  Transfer t_;
  CATrust ca_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

// Requests made side by side share one multi handle, kept between uses so
// its connections to the controller are reused.
class MultiPool {
 public:
  CURLM* take() {
    {
      std::lock_guard lock(mu_);
      if (idle_ != nullptr) return std::exchange(idle_, nullptr);
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    {
      std::lock_guard lock(mu_);
      if (idle_ == nullptr) {
        idle_ = m;
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  std::mutex mu_;
  CURLM* idle_ = nullptr;
};

MultiPool& multiPool() {
  static auto* p = new MultiPool();  // never destroyed, like the handle pool
  return *p;
}

}  // namespace

Result<Response> perform(const Request& req) {
  globalInit();
  Call call(req);
  if (!call.prepare()) return fail("curl_easy_init failed");
  return call.conclude(curl_easy_perform(call.handle()));
}

std::vector<Result<Response>> performAll(const std::vector<Request>& reqs) {
  globalInit();
  std::vector<std::unique_ptr<Call>> calls;
  std::vector<CURLcode> codes(reqs.size(), CURLE_FAILED_INIT);
  std::vector<bool> added(reqs.size(), false);
  CURLM* multi = multiPool().take();
  for (size_t i = 0; i < reqs.size(); ++i) {
    calls.push_back(std::make_unique<Call>(reqs[i]));
    added[i] = multi != nullptr && calls[i]->prepare() && curl_multi_add_handle(multi, calls[i]->handle()) == CURLM_OK;
  }
  if (multi != nullptr) {
    // Every transfer has its own time limit, so the loop ends.
    int running = 0;
    for (;;) {
      if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i]->handle() == msg->easy_handle) codes[i] = msg->data.result;
      }
    }
    for (size_t i = 0; i < calls.size(); ++i) {
      if (added[i]) curl_multi_remove_handle(multi, calls[i]->handle());
    }
    multiPool().give(multi);
  }
  std::vector<Result<Response>> out;
  out.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    out.push_back(added[i] ? calls[i]->conclude(codes[i]) : Result<Response>(fail("curl_easy_init failed")));
  }
  return out;
}

}  // namespace kv::http
