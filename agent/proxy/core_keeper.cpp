// The keeper thread of the core supervisor: it restarts a core that stopped
// by itself (direct mode), and watches a core started on a new profile,
// putting the previous profile back when the new one does not come up.
//
// Everything here runs on the keeper thread, one event at a time, except
// StartOnNewProfile (the caller's thread) and the handler setter.
#include <algorithm>
#include <utility>

#include "core/files.h"
#include "proxy/mihomo_manager.h"
#include "proxy/mihomo_manager_impl.h"

namespace kv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the controller of a core on a new profile is asked until it answers.
constexpr std::chrono::milliseconds kLookEvery{250};
// How long the last words of a stopped core may take to arrive through its pipe.
constexpr std::chrono::seconds kLastWordsWait{1};

std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

void MihomoManager::SetNewProfileFailureHandler(std::function<void(const NewProfileFailure&)> handler) {
  std::lock_guard lock(impl_->handlerMu);
  impl_->handler = std::move(handler);
}

void MihomoManager::SetCoreAnsweredHandler(std::function<void()> handler) {
  std::lock_guard lock(impl_->handlerMu);
  impl_->greets = static_cast<bool>(handler);
  impl_->answeredHandler = std::move(handler);
}

NewProfileStart MihomoManager::StartOnNewProfile() {
  auto probation = std::make_shared<Probation>();
  {
    // The write lock keeps a newer profile from being put in place between
    // this start and the record of what it started on.
    std::lock_guard writing(impl_->writeMu);
    std::lock_guard lock(impl_->mu);
    probation->generation = impl_->newGeneration();
    probation->direct = ServiceCmd.empty();
    probation->installed = impl_->installed;
    Status st = startLocked(probation->generation, probation);
    noteStart(st);
    if (!st) return {st, std::nullopt};
    {
      // The windows are the core's own time: they begin once it was started.
      std::lock_guard started(probation->m);
      probation->startedAt = SteadyClock::now();
    }
    std::shared_ptr<Probation> earlier;
    {
      std::lock_guard events(impl_->events->m);
      earlier = std::exchange(impl_->events->watching, probation);
    }
    impl_->events->cv.notify_all();
    if (earlier) earlier->settle(std::nullopt);  // its start was taken over by this one
  }
  // Not cut short by the token: the failure's own restart stops it before
  // the failure is told. A later start or stop settles the watch on the
  // keeper's next look.
  std::unique_lock lock(probation->m);
  probation->cv.wait_for(lock, replyWait, [&] { return probation->answered || probation->settled; });
  return {Status{}, probation->failure};
}

void MihomoManager::keep() {
  KeeperQueue& q = *impl_->events;
  std::unique_lock lock(q.m);
  for (;;) {
    if (q.closed) return;
    if (!q.stopped.empty()) {
      auto child = std::move(q.stopped.front());
      q.stopped.pop_front();
      lock.unlock();
      onStopped(child);
      lock.lock();
      continue;
    }
    auto probation = q.watching;
    auto greeting = q.greeting;
    if (probation || greeting) {
      lock.unlock();
      if (probation) look(probation);
      if (greeting) greet(greeting);
      lock.lock();
      q.cv.wait_for(lock, kLookEvery, [&] {
        return q.closed || !q.stopped.empty() || q.watching != probation || q.greeting != greeting;
      });
      continue;
    }
    q.cv.wait(lock, [&] { return q.closed || !q.stopped.empty() || q.watching || q.greeting; });
  }
}

// One look at the watched core: its controller's first answer, the end of
// the windows, or a later start that took over.
void MihomoManager::look(const std::shared_ptr<Probation>& probation) {
  auto unwatch = [&] {
    std::lock_guard lock(impl_->events->m);
    if (impl_->events->watching == probation) impl_->events->watching.reset();
  };
  if (probation->generation.stop_requested()) {
    probation->settle(std::nullopt);
    unwatch();
    return;
  }
  bool answered = false;
  SteadyClock::duration elapsed{};
  {
    std::lock_guard lock(probation->m);
    if (probation->settled) {
      unwatch();
      return;
    }
    answered = probation->answered;
    elapsed = SteadyClock::now() - probation->startedAt;
  }
  if (!answered) {
    if (IsRunning()) {
      {
        std::lock_guard lock(probation->m);
        probation->answered = answered = true;
      }
      probation->cv.notify_all();
    } else if (elapsed >= answerWindow) {
      NewProfileFailure failure;
      failure.noAnswer = true;
      giveUp(probation, std::move(failure));
      unwatch();
      return;
    }
  }
  // An init script's core is out of sight: its first answer is all there is to see.
  if (answered && (!probation->direct || elapsed >= deathWindow)) {
    probation->settle(std::nullopt);
    unwatch();
  }
}

// One look at a start not greeted yet: its controller's first answer goes
// to the answered handler.
void MihomoManager::greet(const std::shared_ptr<Greeting>& greeting) {
  auto done = [&] {
    std::lock_guard lock(impl_->events->m);
    if (impl_->events->greeting == greeting) impl_->events->greeting.reset();
  };
  if (greeting->generation.stop_requested()) return done();
  if (IsRunning()) {
    done();
    std::lock_guard lock(impl_->handlerMu);
    if (impl_->answeredHandler) impl_->answeredHandler();
    return;
  }
  if (SteadyClock::now() - greeting->startedAt >= answerWindow) done();
}

void MihomoManager::onStopped(const std::shared_ptr<CoreChild>& child) {
  std::string words;
  std::string ending;
  {
    std::unique_lock lock(child->m);
    child->cv.wait_for(lock, kLastWordsWait, [&] { return child->outputClosed; });
    words = coreReason(child->lastOutput);
    ending = child->ending;
  }

  // A core on a new profile that stopped before it answered, or within the
  // window: the new profile failed.
  std::shared_ptr<Probation> probation = child->probation;
  {
    // A core that took a new profile in place is watched for it instead.
    std::lock_guard events(impl_->events->m);
    if (const auto& watched = impl_->events->watching; watched && watched->reloaded.lock() == child)
      probation = watched;
  }
  if (probation) {
    bool failed = false;
    {
      std::lock_guard lock(probation->m);
      failed = !probation->settled && (!probation->answered || SteadyClock::now() - probation->startedAt < deathWindow);
    }
    if (failed && !child->generation.stop_requested()) {
      NewProfileFailure failure;
      // A core killed by a signal said nothing about it: its last line is
      // only the last thing it logged.
      const bool signalled = ending.starts_with("signal: ");
      failure.reason = words.empty() || signalled ? ending : words + " (" + ending + ")";
      giveUp(probation, std::move(failure));
      std::lock_guard lock(probation->m);
      if (probation->failure && probation->failure->restored) return;  // a new line of children began
    }
  }

  Impl& impl = *impl_;
  if (child->generation.stop_requested()) return;
  if (impl.backoffLine != child->generation || restartClock() - child->startedAt >= restartResetAfter) {
    impl.backoffLine = child->generation;
    impl.nextDelay = firstRestartDelay;
  }
  std::string restartError;  // of the last failed restart
  for (;;) {
    const auto delay = impl.nextDelay;
    impl.nextDelay = std::min(delay * 2, maxRestartDelay);
    {
      // Under mu, so a Start or Stop in between is not overwritten.
      std::lock_guard lock(impl.mu);
      if (child->generation.stop_requested()) return;
      CoreCondition due;
      due.phase = CoreCondition::Phase::Restarting;
      if (!ending.starts_with("signal: ")) due.words = words;  // as for the failure above
      due.ending = ending;
      due.error = restartError;
      due.since = restartClock();
      due.retryAt = due.since + delay;
      std::lock_guard cond(impl.condMu);
      impl.condition = std::move(due);
    }
    restartPause(delay, child->generation);
    std::lock_guard lock(impl.mu);
    // A Start or Stop since, or the manager's end: not this keeper's core any more.
    if (child->generation.stop_requested()) return;
    Status st = startLocked(child->generation, nullptr);
    if (st) {
      noteStart(st);
      impl.queue->push("mihomo stopped by itself; restarted after " + seconds(delay));
      return;
    }
    restartError = st.error().text;
    impl.queue->push("mihomo restart failed: " + st.error().text);
  }
}

// The new profile failed: put the previous one back and start the core on
// it, unless a later start, stop or profile took over meanwhile.
void MihomoManager::giveUp(const std::shared_ptr<Probation>& probation, NewProfileFailure failure) {
  Impl& impl = *impl_;
  std::string note;
  {
    std::lock_guard writing(impl.writeMu);
    std::lock_guard lock(impl.mu);
    if (probation->generation.stop_requested() || impl.installed != probation->installed) {
      probation->settle(std::nullopt);
      return;
    }
    auto previous = readFile(ConfigPath + ".bak");
    if (!previous || previous->empty()) {
      note = "no previous profile to go back to";
    } else if (auto st = writeFileAtomic(ConfigPath, *previous); !st) {
      note = "the previous profile could not be put back: " + st.error().text;
    } else {
      ++impl.installed;
      failure.restored = true;
      failure.restart = startLocked(impl.newGeneration(), nullptr);
      noteStart(failure.restart);
      note = failure.restart ? "the previous profile is back"
                             : "the previous profile is back but did not start: " + failure.restart.error().text;
    }
  }
  const std::string why = failure.noAnswer ? "its controller did not answer within " + seconds(answerWindow)
                                           : "it stopped: " + failure.reason;
  impl.queue->push("mihomo failed on the new profile (" + why + "); " + note);
  {
    // Before the waiting caller learns of it, so its reply and the record agree.
    std::lock_guard lock(impl.handlerMu);
    if (impl.handler) impl.handler(failure);
  }
  probation->settle(std::move(failure));
}

}  // namespace kv
