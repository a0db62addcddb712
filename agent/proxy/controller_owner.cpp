/*
 * Decides whether a given process owns a TCP port, using Linux /proc text. portOwner collects the
 * inodes of sockets listening on the port from the IPv4 and IPv6 tables via listeningSocketInodes.
 * It then compares them with the socket inodes among the process's fd links. controllerPortOf
 * turns a controller address or URL into the port to check. Nothing is kept between calls.
 */
#include "proxy/controller_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/files.h"

namespace kv {

std::set<unsigned long> listeningSocketInodes(std::string_view procNetTCP, int port) {
  std::set<unsigned long> out;
  std::istringstream in{std::string(procNetTCP)};
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::vector<std::string> f;
    // Only the first ten fields are kept, since the inode is the tenth and later columns are never
    // read.
    for (std::string w; f.size() < 10 && fields >> w;) f.push_back(w);
    // Short lines are skipped, and field 3 is the state; only 0A rows count.
    if (f.size() < 10 || f[3] != "0A") continue;
    // The port follows the last colon, in hex, so the IPv6 addresses of tcp6 parse too: in
    // 0100007F:1F90 it is 1F90, which is 8080.
    const size_t colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const long p = std::strtol(f[1].c_str() + colon + 1, &end, 16);
    if (end == f[1].c_str() + colon + 1 || *end != '\0' || p != port) continue;
    const unsigned long inode = std::strtoul(f[9].c_str(), &end, 10);
    // Inode 0 is dropped, and strtoul stops at a non-digit, so a field with trailing characters is
    // skipped.
    if (*end == '\0' && inode != 0) out.insert(inode);
  }
  return out;
}

int controllerPortOf(const std::string& addr) {
  std::string rest = addr;
  int fallback = 0;
  if (rest.starts_with("http://")) {
    rest.erase(0, 7);
    fallback = 80;
  } else if (rest.starts_with("https://")) {
    rest.erase(0, 8);
    fallback = 443;
  }
  rest = rest.substr(0, rest.find('/'));
  const size_t bracket = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  // A colon inside IPv6 brackets is no port: "[::1]" yields the scheme's port, or 0 without a
  // scheme.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return fallback;
  const std::string digits = rest.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int port = std::atoi(digits.c_str());
  return port > 0 && port < 65536 ? port : 0;
}

namespace {

std::set<unsigned long> socketsOf(pid_t pid) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char target[64];
    // readlink adds no terminator, so n bytes are used; a longer target is cut and then fails the
    // socket:[...] test.
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    out.insert(std::strtoul(std::string(link.substr(8, link.size() - 9)).c_str(), nullptr, 10));
  }
  ::closedir(d);
  return out;
}

}  // namespace

PortOwner portOwner(pid_t pid, int port) {
  std::set<unsigned long> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto text = readFile(table)) listening.merge(listeningSocketInodes(*text, port));
  }
  if (listening.empty()) return PortOwner::NotListening;
  const std::set<unsigned long> held = socketsOf(pid);
  for (unsigned long inode : listening) {
    // One listener the process does not hold makes the answer Other. A process whose fd folder
    // cannot be read holds nothing, so it always gets Other here.
    if (!held.contains(inode)) return PortOwner::Other;
  }
  return PortOwner::Process;
}

}  // namespace kv
