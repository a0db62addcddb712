// Helpers shared by the test programs: scratch folders, files, child
// programs, loopback HTTP and waiting without fixed sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeText(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string readText(const std::string& path);
bool exists(const std::string& path);
unsigned fileMode(const std::string& path);        // permission bits
std::string fixture(const std::string& relative);  // tests/fixtures/<relative> contents

// Writes an executable shell script (#!/bin/sh) into dir/name.
void writeScript(const std::string& dir, const std::string& name, const std::string& body);

// Puts dir first on PATH for the life of the guard (restores it after).
class PathPrepend {
 public:
  explicit PathPrepend(const std::string& dir);
  ~PathPrepend();

 private:
  std::string old_;
};

// Polls cond every 10 ms until it holds or the limit passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads measure every half second until two readings in a row agree (a
// process's memory once its frees have settled), at most 15 seconds; the
// last reading.
long settledReading(const std::function<long()>& measure);

// A program started in the background with stdout+stderr to a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::string& cwd = "");
  ~Child();  // SIGKILL + wait when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  std::string output() const;  // what it wrote so far
  // Waits for the exit; returns the exit status, or 128+signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  void kill(int sig = 9);

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a program to the end; returns {exit status, combined output}.
std::pair<int, std::string> run(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env = {});

// Starts argv in the background through a shell that exits at once, so the
// process is adopted by init (or the nearest subreaper), the way a core is
// left behind by an agent that died. Returns its pid, or -1.
pid_t startOrphan(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
// True when pid has ended: gone, or a zombie nobody reaped yet.
bool processEnded(pid_t pid);
// The parent of pid, -1 when it is gone.
pid_t parentPid(pid_t pid);
// Live processes (zombies left out) whose command line is exactly argv.
std::vector<pid_t> processesWithArgs(const std::vector<std::string>& argv);

// A TCP port free on every address, for a program the test starts to bind.
// It comes from below the kernel's ephemeral range (where the ports of
// outgoing connections come from, so one of those could take it before the
// program binds it), at random, and is reserved for this test process by a
// lock file: two test programs running side by side never get the same one.
int freePort();

// Whether memory figures of a process mean anything in this build: under
// AddressSanitizer freed memory stays in its quarantine and shadow memory
// grows with every allocation.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kMemoryFigures = false;
#else
inline constexpr bool kMemoryFigures = true;
#endif

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::multimap<std::string, std::string> headers;
  std::string header(const std::string& name) const;
};
// One request to http://127.0.0.1:port; headers as "Name: value".
HttpReply http(int port, const std::string& method, const std::string& path, const std::string& body = "",
               const std::vector<std::string>& headers = {});

}  // namespace kvtest
