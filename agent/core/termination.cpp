#include "core/termination.h"

#include <signal.h>

#include <system_error>
#include <thread>

namespace kv {

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status watchTerminationSignals(std::function<void(int number)> onSignal) {
  try {
    std::thread([onSignal = std::move(onSignal)] {
      const sigset_t set = terminationSignals();
      int number = 0;
      // sigwait returns an error number only for an invalid set.
      while (sigwait(&set, &number) != 0) {
      }
      onSignal(number);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("start signal thread: ") + e.what());
  }
  return {};
}

}  // namespace kv
