// What the update needs to know of a program file: its hash, the machine
// it is built for, the running program's own path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/crypto.h"
#include "core/files.h"
#include "router/self_update.h"

namespace kv::ota {

namespace {

// Owns one file descriptor and closes it on destruction; copying is deleted so that no two owners
// close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Setting fd_ to -1 after closing makes a later close, including the destructor's, do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The first bytes of an ELF file that say which machine runs it.
struct ElfMachine {
  unsigned char elfClass = 0;   // 1: 32-bit, 2: 64-bit
  unsigned char byteOrder = 0;  // 1: little-endian, 2: big-endian
  uint16_t machine = 0;
  bool operator==(const ElfMachine&) const = default;
};

// An executable or position-independent ELF program's machine, or nothing.
std::optional<ElfMachine> readElfMachine(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // Twenty bytes reach the 16-bit type at offset 16 and the machine at offset 18 of the ELF
  // header.
  unsigned char h[20];
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::read(fd.get(), h + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before twenty bytes, or a read error, means the file is too short to be a
    // program.
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return std::nullopt;
  ElfMachine m{h[4], h[5], 0};
  if ((m.elfClass != 1 && m.elfClass != 2) || (m.byteOrder != 1 && m.byteOrder != 2)) return std::nullopt;
  // Reads a 16-bit field in the file's own byte order: with byteOrder 1, the bytes 0x3E 0x00 give
  // 62.
  auto half = [&](size_t at) {
    return static_cast<uint16_t>(m.byteOrder == 1 ? h[at] | (h[at + 1] << 8) : (h[at] << 8) | h[at + 1]);
  };
  const uint16_t type = half(16);
  if (type != 2 && type != 3) return std::nullopt;  // ET_EXEC, ET_DYN
  m.machine = half(18);
  return m;
}

// This program's own machine: its file's header, else the compile target.
ElfMachine ownMachine() {
  // The value is worked out once, on the first call, and kept for the life of the process.
  static const ElfMachine own = [] {
    if (auto m = readElfMachine("/proc/self/exe")) return *m;
    ElfMachine c;
    // Used only when /proc/self/exe cannot be read; on a target outside the listed ones, machine
    // stays 0.
    c.elfClass = sizeof(void*) == 8 ? 2 : 1;
    c.byteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 2;
#if defined(__x86_64__)
    c.machine = 62;
#elif defined(__aarch64__)
    c.machine = 183;
#elif defined(__arm__)
    c.machine = 40;
#elif defined(__mips__)
    c.machine = 8;
#elif defined(__riscv)
    c.machine = 243;
#elif defined(__i386__)
    c.machine = 3;
#endif
    return c;
  }();
  return own;
}

}  // namespace

Result<std::string> sha256File(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  crypto::Sha256 digest;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path, errno));
    if (n == 0) break;
    digest.update(buf, static_cast<size_t>(n));
  }
  return digest.hexDigest();
}

Status checkProgramForThisMachine(const std::string& path) {
  auto m = readElfMachine(path);
  // Class, byte order and machine must all equal this program's own; a file that is not an
  // executable ELF fails the same way.
  if (!m || !(*m == ownMachine())) return fail(kDoesNotRunError);
  return {};
}

Result<std::string> runningProgramPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(pathError("readlink", "/proc/self/exe", errno));
  std::string link(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  // When the running file has been replaced or removed, the link ends in " (deleted)"; dropping
  // that suffix leaves the path of the file on disk.
  if (link.ends_with(deleted)) link.resize(link.size() - deleted.size());
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) return fail(pathError("lstat", link, errno));
  return std::string(resolved);
}

}  // namespace kv::ota
