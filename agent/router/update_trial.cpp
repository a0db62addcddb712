#include "router/update_trial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/platform.h"
#include "router/self_update.h"

namespace kv::ota {

namespace {

// Streams src into a new file at dst (mode 0755), flushed; for file systems
// without hard links.
Status copyProgram(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(pathError("open", src, errno));
  ::unlink(dst.c_str());
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(pathError("open", dst, err));
  }
  Status result;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail(pathError("read", src, errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = fail(pathError("write", dst, w < 0 ? errno : EIO));
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  if (result && ::fsync(out) != 0) result = fail(pathError("sync", dst, errno));
  ::close(in);
  if (::close(out) != 0 && result) result = fail(pathError("close", dst, errno));
  if (!result) ::unlink(dst.c_str());
  return result;
}

}  // namespace

std::string previousProgram(const std::string& program) { return program + ".prev"; }
std::string trialMarker(const std::string& program) { return program + ".trial"; }
std::string rolledBackMarker(const std::string& program) { return program + ".rolledback"; }

std::string rolledBackMessage() { return std::string("обновление не запустилось, возвращена версия ") + kAgentVersion; }

Status keepPrevious(const std::string& program) {
  const std::string prev = previousProgram(program);
  const std::string tmp = prev + ".tmp";
  ::unlink(tmp.c_str());
  if (::link(program.c_str(), tmp.c_str()) != 0) {
    if (auto copied = copyProgram(program, tmp); !copied) return copied;
  }
  if (::rename(tmp.c_str(), prev.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + " " + prev + ": " + errnoText(err));
  }
  return {};
}

Status beginTrial(const std::string& program) {
  ::unlink(rolledBackMarker(program).c_str());  // a new build: an old rollback is no news any more
  return writeFileAtomic(trialMarker(program), "0\n");
}

void reportRollback(State& state) {
  auto program = targetPath();
  if (!program) return;
  const std::string marker = rolledBackMarker(*program);
  if (!pathExists(marker)) return;
  const std::string message = rolledBackMessage();
  log::line(message);
  state.update([&](StateData& s) { s.LastError = message; });
  if (auto saved = state.Save(); !saved) log::line("save state: " + saved.error().text);
  ::unlink(marker.c_str());
}

void endTrialAfterServing(std::chrono::milliseconds serving) {
  auto program = targetPath();
  if (!program || !pathExists(trialMarker(*program))) return;
  std::thread([marker = trialMarker(*program), serving] {
    std::this_thread::sleep_for(serving);
    // The trial is over: from now on this build is the one to keep.
    if (::unlink(marker.c_str()) == 0) log::line("update confirmed: the new program has served for a minute");
  }).detach();
}

}  // namespace kv::ota
