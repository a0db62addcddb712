// The health check's runner: each probe on a thread of its own under one
// deadline, and a name resolution that can be abandoned at its limit.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/health_check.h"

namespace kv::api {

// The lookup state is shared through a shared_ptr between the caller and a detached worker, so
// whichever finishes last frees it. A caller that has given up leaves the worker writing into
// state that nobody reads any more.
Result<std::vector<ResolvedAddress>> resolveWithin(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds limit, Resolver resolver) {
  struct Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<ResolvedAddress> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // Host, port and resolver are captured by value, so the worker never touches the caller's
    // frame after a timeout has returned.
    std::thread([lookup, host, port, resolver = std::move(resolver)] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc = resolver(host.c_str(), port.c_str(), &hints, &found);
      std::vector<ResolvedAddress> addresses;
      for (addrinfo* a = rc == 0 ? found : nullptr; a != nullptr; a = a->ai_next) {
        // An address longer than sockaddr_storage would overrun the memcpy below, so it is skipped
        // rather than cut short.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress r;
        r.family = a->ai_family;
        r.socktype = a->ai_socktype;
        r.protocol = a->ai_protocol;
        std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
        r.len = a->ai_addrlen;
        addresses.push_back(r);
      }
      // Freed by the worker whether or not the caller still waits, so a late answer is not leaked.
      if (found != nullptr) ::freeaddrinfo(found);
      {
        std::lock_guard lock(lookup->m);
        lookup->done = true;
        lookup->rc = rc;
        lookup->addresses = std::move(addresses);
      }
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // A thread that cannot be created is reported as a failed resolution instead of letting the
    // exception escape.
    return fail("resolve " + host + ": " + e.what());
  }
  std::unique_lock lock(lookup->m);
  // The predicate covers spurious wakeups and a worker that finished before this wait began.
  if (!lookup->cv.wait_for(lock, limit, [&] { return lookup->done; })) {
    return fail(
        Error("resolve " + host + ": no answer within " + std::to_string(limit.count()) + " ms", ErrorKind::Timeout));
  }
  if (lookup->rc != 0) return fail("resolve " + host + ": " + ::gai_strerror(lookup->rc));
  // A zero return whose addresses were all too long, or that gave none, ends here as "no address".
  if (lookup->addresses.empty()) return fail("resolve " + host + ": no address");
  return std::move(lookup->addresses);
}

ProbeRunner::~ProbeRunner() {
  // Blocks until every probe still running has ended.
  for (auto& r : threads_) r.thread.join();
}

std::vector<HealthItem> ProbeRunner::run(std::vector<Probe> probes, std::chrono::steady_clock::time_point deadline) {
  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    std::optional<HealthItem> item;
  };
  std::vector<std::shared_ptr<Outcome>> outcomes;
  {
    std::lock_guard lock(mu_);
    // The threads of earlier runs that have ended since.
    std::erase_if(threads_, [](Running& r) {
      // Only threads that set done are joined here, so this cleanup never blocks on a probe that
      // is still running.
      if (!*r.done) return false;
      r.thread.join();
      return true;
    });
    for (auto& p : probes) {
      auto outcome = std::make_shared<Outcome>();
      auto done = std::make_shared<std::atomic<bool>>(false);
      outcomes.push_back(outcome);
      // The late item travels with the thread so that a thrown probe becomes a fault item under
      // the same id.
      threads_.push_back({std::thread([outcome, done, fn = std::move(p.run), late = p.late] {
                            HealthItem result;
                            try {
                              result = fn();
                            } catch (const std::exception& e) {
                              result = late;
                              result.status = "fault";
                              result.text = std::string("Проверка не удалась: ") + e.what();
                            }
                            {
                              std::lock_guard settled(outcome->m);
                              outcome->item = std::move(result);
                            }
                            outcome->cv.notify_all();
                            *done = true;
                          }),
                          done});
    }
  }
  std::vector<HealthItem> items;
  for (size_t i = 0; i < probes.size(); ++i) {
    std::unique_lock lock(outcomes[i]->m);
    // Every wait uses the same absolute deadline, so the whole loop ends by it. For example, three
    // probes still running at the deadline each give their late item at once.
    if (outcomes[i]->cv.wait_until(lock, deadline, [&] { return outcomes[i]->item.has_value(); })) {
      items.push_back(std::move(*outcomes[i]->item));
    } else {
      // The thread keeps running and its result is dropped; it stays in threads_ until a later run
      // or the destructor joins it.
      items.push_back(probes[i].late);
    }
  }
  return items;
}

}  // namespace kv::api
