// patch-memory: the memory a sing-box profile costs the agent, measured the
// way the agent handles one: the downloaded body is validated, patched and
// written to a file, then everything is released.
//
//   patch-memory [BYTES [DIR [SHAPE]]]   the largest profile of at most BYTES
//                                bytes (default 4 MiB, the download cap);
//                                the patched profile is written to
//                                DIR/config.json (default or "-": a
//                                temporary folder)
//   patch-memory --emit BYTES FILE [SHAPE]   writes the generated profile to
//                                FILE (for measuring the program itself)
//
// SHAPE is "outbounds" (default: vless outbounds, as a large subscription
// has) or "hostile" (a list of empty objects, the shape that costs a tree of
// values the most per byte).
//
// Prints, in KiB: the resident private memory before the patch, the peak of
// resident memory during it above that (VmHWM after a reset of the peak
// through /proc/self/clear_refs), and the private memory left afterwards
// above the level before. Host names resolve from memory.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/files.h"
#include "profiles.h"
#include "subscription/singbox_profile.h"

namespace {

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string want = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  }
  return -1;
}

bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // The agent's malloc settings (agent/main.cpp).
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  auto generate = [](size_t bytes, const std::string& shape) {
    return shape == "hostile" ? kvbench::singboxHostileProfileAtMost(bytes) : kvbench::singboxProfileAtMost(bytes);
  };
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--emit") {
    return kv::writeFile(argv[3], generate(std::strtoull(argv[2], nullptr, 10), argc == 5 ? argv[4] : ""), 0644) ? 0
                                                                                                                 : 1;
  }
  size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (4u << 20);
  std::string dir;
  const bool ownDir = argc <= 2 || std::string(argv[2]) == "-";
  if (!ownDir) {
    dir = argv[2];
  } else {
    char tmpl[] = "/tmp/patch-memory.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  kv::setHostResolver([](const std::string& host) -> kv::Result<std::vector<std::string>> {
    return std::vector<std::string>{"203.0.113." + std::to_string(host.size() % 250)};
  });

  // The body as the download leaves it.
  auto body = std::make_unique<std::string>(generate(bytes, argc > 3 ? argv[3] : ""));
  const size_t inputBytes = body->size();
  size_t outputBytes = 0;
  bool ok = true;

  const long before = statusKiB("RssAnon");
  if (!resetPeak()) std::fprintf(stderr, "patch-memory: cannot reset the peak; it includes building the input\n");
  const long rssBefore = statusKiB("VmRSS");
  {
    if (auto st = kv::ValidateSingboxJSON(*body); !st) {
      std::fprintf(stderr, "patch-memory: validation failed: %s\n", st.error().text.c_str());
      ok = false;
    }
    auto out = kv::PatchSingboxJSON(*body, "127.0.0.1:9090", "secret", "smart", dir);
    if (!out) {
      std::fprintf(stderr, "patch-memory: patch failed: %s\n", out.error().text.c_str());
      ok = false;
    } else {
      outputBytes = out->size();
      body.reset();  // the agent keeps nothing of the download once the profile is built
      if (auto st = kv::writeFileAtomic(dir + "/config.json", *out); !st) ok = false;
    }
  }
  body.reset();
  const long peak = statusKiB("VmHWM");
  const long after = statusKiB("RssAnon");
  std::printf("input_bytes %zu\noutput_bytes %zu\n", inputBytes, outputBytes);
  std::printf("rss_anon_before_kib %ld\npeak_above_before_kib %ld\nrss_anon_after_above_before_kib %ld\n", before,
              peak - rssBefore, after - before);
  if (ownDir) {
    ::unlink((dir + "/config.json").c_str());
    ::rmdir(dir.c_str());
  }
  return ok ? 0 : 1;
}
