// kelvanor-router: the router agent's entry and start-up sequence.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/http_server.h"
#include "api/route_table.h"
#include "api/self_test.h"
#include "api/server.h"
#include "api/site_guard.h"
#include "api/versions.h"
#include "core/core_paths.h"
#include "core/endpoints.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/options.h"
#include "core/platform.h"
#include "core/state.h"
#include "core/termination.h"
#include "proxy/core_version.h"
#include "proxy/mihomo_manager.h"
#include "router/update_trial.h"

using namespace std::chrono_literals;

namespace {

// Whether the profile in place is in the forms the installed core reads:
// always for mihomo; for sing-box, the forms of its release's row.
bool profileFitsCore(const kv::MihomoManager& mihomo) {
  if (mihomo.CoreType != "singbox") return true;
  const kv::CoreVersion version = kv::coreVersionOf(mihomo.CoreType, mihomo.BinaryPath);
  // An unreadable version (or no program) says nothing of what the core reads.
  if (!version.known) return true;
  auto dialect = kv::singboxDialectOf(version);
  auto profile = kv::readFile(mihomo.ConfigPath);
  if (!dialect || !profile) return true;  // nothing a new patch would mend
  return kv::singboxProfileFits(*profile, **dialect);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: SIGTERM and SIGINT wait for the thread that
  // ends the agent in order (after step 3).
  kv::blockTerminationSignals();
#ifdef __GLIBC__
  // Requests run on up to 16 worker threads, and glibc would give each
  // concurrent thread a malloc arena of its own (up to 8 per core), each
  // keeping freed memory: two arenas keep a burst of requests from leaving
  // megabytes behind. A fixed mmap threshold keeps large blocks (request
  // bodies, profiles) in mappings of their own that go back to the kernel
  // when freed; glibc would otherwise raise the threshold after the first
  // such block and keep the next ones in an arena. (musl has no arenas.)
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  kv::configureEndpointsFromBuild();
  kv::http::globalInit();

  // 1. Options, with both computed defaults evaluated first.
  kv::Options defaults;
  defaults.data = kv::defaultDataDir();
  defaults.mihomo = kv::defaultMihomoBin();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "kelvanor-router";
  auto parsed = kv::parseOptions(args, defaults);
  if (parsed.outcome == kv::ParsedOptions::Outcome::Version) {
    std::printf("%s\n", kv::api::agentVersion().c_str());
    for (const auto& lib : kv::api::libraryVersions()) std::printf("%s\n", lib.c_str());
    return 0;
  }
  if (parsed.outcome != kv::ParsedOptions::Outcome::Run) {
    if (!parsed.problem.empty()) std::fprintf(stderr, "%s\n", parsed.problem.c_str());
    std::string usage = kv::usageText(program, defaults);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return parsed.outcome == kv::ParsedOptions::Outcome::Help ? 0 : 2;
  }
  kv::settleOptionPaths(parsed);
  const kv::Options& opt = parsed.options;
  if (opt.selfTest) return kv::api::runSelfTest(opt);
  kv::http::logMissingCABundle();

  // 2. Persistent state.
  auto state = kv::LoadState(kv::joinPath(opt.data, "state.json"));
  if (!state) kv::log::fatal("load state: " + state.error().text);
  kv::ota::reportRollback(**state);  // an update that did not come up was undone

  // 3. The core supervisor.
  kv::MihomoManager mihomo(opt.core, opt.mihomo, opt.data, opt.mihomoAPI, (*state)->Snapshot().MihomoSecret);
  mihomo.ServiceCmd = opt.serviceCmd;
  mihomo.StopLeftoverCores();
  // An init script's stop or Ctrl-C: the core this agent runs is stopped and
  // its firewall openings removed, then the agent exits 0. Requests still in
  // flight are cut; every file the agent writes is replaced atomically.
  auto watching = kv::watchTerminationSignals([&mihomo](int number) {
    kv::log::line(std::string("received ") + (number == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
    if (auto st = mihomo.Shutdown(); !st) kv::log::line("stop mihomo: " + st.error().text);
    std::_Exit(0);
  });
  if (!watching) kv::log::fatal(watching.error().text);

  // 4. The one Server.
  kv::api::Server server(**state, mihomo);

  // 5. Auto-start.
  {
    kv::StateData snap = (*state)->Snapshot();
    if (snap.Enabled && !snap.SubURL.empty() && kv::pathExists(mihomo.ConfigPath)) {
      bool started = false;
      if (!profileFitsCore(mihomo)) {
        // The package was upgraded (or downgraded) since the profile was
        // patched: a new patch of the subscription, else the old one as it is.
        kv::log::line("the sing-box profile was written for another release: refreshing the subscription");
        kv::Status refreshed = server.refreshSubscription();
        started = refreshed.has_value();
        if (!refreshed) kv::log::line("refresh for the installed release: " + refreshed.error().text);
      }
      if (!started) {
        if (auto st = mihomo.Start(); !st) kv::log::line("auto-start mihomo warning: " + st.error().text);
      }
    }
  }

  // 6 and 7. Background refresh (6 hours) and nightly update (45-minute ticks).
  server.startBackgroundTasks(6h, 45min);

  // 8. Routes and the panel.
  kv::api::RouteTable routes;
  server.registerRoutes(routes);
  // The router's DHCP domain is read once here: a change of it takes effect
  // at the agent's next start.
  routes.allowNames(kv::api::readHomeNames(opt.allowHost));

  // 9. What runs (one line, for support requests), then the banner, before
  // the socket is opened.
  // The core's version ends it: the profile's forms depend on it.
  kv::log::line(kv::api::versionLine() + "; core " +
                kv::coreVersionText(kv::coreVersionOf(mihomo.CoreType, mihomo.BinaryPath)) + " at " +
                mihomo.BinaryPath);
  kv::log::line("KELVANOR Router Agent v" + std::string(kv::kAgentVersion) + " listening on " + opt.listen +
                " (platform=" + kv::DetectPlatform() + " arch=" + kv::kArch + ")");

  // 10. Serve on the main thread until the process ends.
  kv::api::HttpServer http(routes);
  if (auto st = http.bind(opt.listen); !st) kv::log::fatal(st.error().text);
  kv::ota::endTrialAfterServing();  // a new build that serves a minute is kept
  auto served = http.serve();
  kv::log::fatal(served ? "http: Server closed" : served.error().text);
}
