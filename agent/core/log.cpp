#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace kv::log {

void line(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp);
  out.append(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view text) {
  line(text);
  // Other threads may still run: end at once, without static destructors.
  std::_Exit(1);
}

}  // namespace kv::log
