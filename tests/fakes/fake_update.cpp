// fake-update: a program of this machine that stands in for a downloaded
// update in the self-update tests. What it does is chosen by a marker the
// tests append to a copy of the file ("\nKV-FAKE-UPDATE:<mode>" and any tag
// that makes each build differ), found in its last 4 KiB:
//   runs      exit 0, whatever the arguments (also without a marker)
//   fails     exit 2
//   crashes   killed by SIGSEGV
//   hangs     sleeps 60 seconds
//   records PATH  appends its arguments (blank-separated, one line a run)
//             to PATH, exit 0
//   untested  exit 0 for "-h", exit 1 for "-self-test" (a build that prints
//             its usage and cannot serve)
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  std::string tail(4096, '\0');
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    off_t size = ::lseek(fd, 0, SEEK_END);
    off_t from = size > 4096 ? size - 4096 : 0;
    ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    ::close(fd);
  }
  constexpr std::string_view kMarker = "\nKV-FAKE-UPDATE:";
  size_t at = tail.rfind(kMarker);
  std::string_view mode = at == std::string::npos ? "runs" : std::string_view(tail).substr(at + kMarker.size());
  if (mode.starts_with("fails")) return 2;
  if (mode.starts_with("crashes")) {
    // Dies by the signal itself: a sanitizer build's own handler would
    // otherwise catch it and write a report.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  if (mode.starts_with("hangs")) ::sleep(60);
  if (constexpr std::string_view kRecords = "records "; mode.starts_with(kRecords)) {
    std::string path(mode.substr(kRecords.size()));
    path = path.substr(0, path.find('\n'));
    std::string line;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) line += ' ';
      line += argv[i];
    }
    line += "\n";
    if (FILE* f = std::fopen(path.c_str(), "a")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
    return 0;
  }
  if (mode.starts_with("untested") && argc > 1 && std::string_view(argv[1]) == "-self-test") return 1;
  return 0;
}
