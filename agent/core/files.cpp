#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace kv {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  Error e(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
  return e;
}

bool isNotExist(const Error& e) {
  const std::string suffix = ": " + errnoText(ENOENT);
  return e.text == notExistError().text ||
         (e.text.size() >= suffix.size() && e.text.compare(e.text.size() - suffix.size(), suffix.size(), suffix) == 0);
}

Error notExistError() { return Error("file does not exist"); }

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Status makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  if (auto parent = makeDirs(dirName(dir)); !parent) return parent;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(pathError("mkdir", dir, errno));
  return {};
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(pathError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(pathError("close", path, errno));
  return {};
}

namespace {
std::mutex& lockFor(const std::string& path) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lock(registryMu);
  auto& slot = registry[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}
}  // namespace

namespace {

// Writes all of data to fd; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::lock_guard lock(lockFor(path));
  const std::string tmp = path + ".tmp";
  // Whatever sits at the temporary name (a file left by a crash, or a link
  // planted there) is removed, never written through: the file is created
  // afresh, and a link that appears in between makes the open fail.
  ::unlink(tmp.c_str());  // what cannot be removed makes the exclusive open fail
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", tmp, errno));

  // From here on every failure removes the temporary file: on a full flash
  // it would otherwise hold the last free bytes.
  auto abandon = [&tmp](Error e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (!writeAll(fd, data)) {
    int err = errno;
    ::close(fd);
    return abandon(pathError("write", tmp, err));
  }
  // Flushed before the rename, so a power cut never leaves a renamed but
  // empty file behind; some flash file systems report a full disk only here.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return abandon(pathError("sync", tmp, err));
  }
  if (::close(fd) != 0) return abandon(pathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon(Error("rename " + tmp + " " + path + ": " + errnoText(errno)));
  }
  return {};
}

}  // namespace kv
