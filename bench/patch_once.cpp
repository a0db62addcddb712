// patch-once: runs one profile patch once on a generated profile, for an
// instruction count under callgrind. Only bench_patch_once is meant to be
// measured (callgrind --collect-atstart=no --toggle-collect=bench_patch_once):
// building the input is not part of the patch.
//
//   patch-once mihomo BYTES    PatchMihomoYAML on a profile of BYTES bytes
//   patch-once singbox BYTES   PatchSingboxJSON on a profile of at least BYTES bytes
//
// Prints "input_bytes N" and "output_bytes N"; exit 1 when the patch fails.
// The sing-box patch resolves server host names: here a resolver that
// answers from memory stands in, so nothing leaves the process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "profiles.h"
#include "subscription/mihomo_profile.h"
#include "subscription/singbox_profile.h"

namespace kvbench {

struct Job {
  bool singbox = false;
  std::string input;
  kv::MihomoExtras extras{true, {{"192.168.1.20", "global"}, {"192.168.1.21", "direct"}}, {{"example.com", "vpn"}}};
  std::string output;
  bool ok = false;
};

}  // namespace kvbench

using kvbench::Job;

extern "C" __attribute__((noinline)) void bench_patch_once(Job* job) {
  if (job->singbox) {
    auto out = kv::PatchSingboxJSON(job->input, "127.0.0.1:9090", "secret", "smart", "/etc/kelvanor");
    job->ok = out.has_value();
    if (out) job->output = std::move(*out);
  } else {
    auto out = kv::PatchMihomoYAML(job->input, "127.0.0.1:9090", "secret", "smart", &job->extras);
    job->ok = out.has_value();
    if (out) job->output = std::move(*out);
  }
}

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "mihomo" && std::string_view(argv[1]) != "singbox")) {
    std::fprintf(stderr, "usage: patch-once mihomo|singbox BYTES\n");
    return 2;
  }
  size_t bytes = std::strtoull(argv[2], nullptr, 10);
  Job job;
  job.singbox = std::string_view(argv[1]) == "singbox";
  if (job.singbox) {
    job.input = kvbench::singboxProfileOfSize(bytes);
    kv::setHostResolver([](const std::string& host) -> kv::Result<std::vector<std::string>> {
      return std::vector<std::string>{"203.0.113." + std::to_string(host.size() % 250)};
    });
  } else {
    job.input = kvbench::mihomoProfile(bytes);
  }
  bench_patch_once(&job);
  std::printf("input_bytes %zu\noutput_bytes %zu\n", job.input.size(), job.output.size());
  if (!job.ok) {
    std::fprintf(stderr, "patch-once: the %s patch failed\n", argv[1]);
    return 1;
  }
  return 0;
}
