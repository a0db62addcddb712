// The core's state as the status reply tells it, from the controller's
// answer and the supervisor's record of its starts.
#include <gtest/gtest.h>

#include "api/control.h"

namespace {

using kv::CoreCondition;
using Phase = CoreCondition::Phase;
using namespace std::chrono_literals;

TEST(CoreState, FromTheAnswerAndTheSupervisor) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto window = 20000ms;
  auto condition = [&](Phase phase) {
    CoreCondition c;
    c.phase = phase;
    c.since = t0;
    return c;
  };
  CoreCondition died = condition(Phase::Restarting);
  died.words = "fake-core: cannot listen on 127.0.0.1:9090: Address already in use";
  died.ending = "exit status 1";
  died.retryAt = t0 + 8000ms;
  CoreCondition killed = died;
  killed.words.clear();
  killed.ending = "signal: killed";
  CoreCondition retryFailed = died;
  retryFailed.error = "ядро mihomo не найдено по пути /usr/bin/mihomo";
  CoreCondition failed = condition(Phase::Failed);
  failed.error = "service restart failed: exit status 1 ()";
  CoreCondition answeredOnce = condition(Phase::Starting);
  answeredOnce.answered = true;
  CoreCondition stranger = condition(Phase::Starting);
  stranger.error = "порт контроллера 9090 занят другой программой, не ядром агента";

  struct Case {
    const char* name;
    bool running;
    CoreCondition c;
    std::chrono::steady_clock::time_point now;
    kv::api::CoreStateView want;
  } cases[] = {
      {"the controller answers: running, whatever the record", true, condition(Phase::Stopped), t0, {"running", 0, ""}},
      {"never started", false, condition(Phase::Stopped), t0, {"stopped", 0, ""}},
      {"just started", false, condition(Phase::Starting), t0 + 3s, {"starting", 0, ""}},
      {"started, silent past the window",
       false,
       condition(Phase::Starting),
       t0 + window,
       {"failed", 0, "контроллер ядра не ответил за 20 с после запуска"}},
      {"answered, now silent (a hung controller)",
       false,
       answeredOnce,
       t0 + 1s,
       {"failed", 0, "ядро запущено, но его контроллер не отвечает"}},
      {"died: its last words, the seconds to the next try rounded up",
       false,
       died,
       t0 + 500ms,
       {"restarting", 8, "fake-core: cannot listen on 127.0.0.1:9090: Address already in use (завершилось с кодом 1)"}},
      {"killed without a word", false, killed, t0 + 7100ms, {"restarting", 1, "ядро остановлено сигналом «killed»"}},
      {"the try is due", false, killed, t0 + 9s, {"restarting", 0, "ядро остановлено сигналом «killed»"}},
      {"a restart failed: its error", false, retryFailed, t0, {"restarting", 8, retryFailed.error}},
      {"a start failed", false, failed, t0, {"failed", 0, failed.error}},
      {"started, a stranger holds the controller port", false, stranger, t0 + 1s, {"failed", 0, stranger.error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = kv::api::coreStateOf(c.running, c.c, c.now, window);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.retryIn, c.want.retryIn);
    EXPECT_EQ(got.reason, c.want.reason);
  }
}

}  // namespace
