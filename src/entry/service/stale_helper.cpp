#include "entry/service/stale_helper.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/text/text.hpp"

namespace lumora::entry::service {
namespace {

constexpr std::string_view kListenState = "0A";
constexpr std::chrono::milliseconds kGonePoll{50};

template <typename T>
bool ParseNumber(std::string_view text, T* out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The numeric entries of a directory.
std::vector<int> NumericEntries(const std::string& dir) {
  std::vector<int> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    int n = 0;
    if (ParseNumber(std::string_view(e->d_name), &n)) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

std::string ReadLink(const std::string& path) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Gone, or ended and waiting to be reaped by its parent.
bool Gone(const std::string& procRoot, int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat(procRoot + "/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "<pid> (<comm>) <state> ...": the name may hold anything, the state
  // follows its last ")".
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

std::vector<std::uint64_t> ListeningSocketInodes(const std::string& procRoot, std::uint16_t port) {
  std::vector<std::uint64_t> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(procRoot + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode)) {
        continue;
      }
      if (state != kListenState) continue;
      const std::size_t colon = local.rfind(':');
      unsigned localPort = 0;
      if (colon == std::string::npos ||
          !ParseNumber(std::string_view(local).substr(colon + 1), &localPort, 16)) {
        continue;
      }
      std::uint64_t number = 0;
      if (localPort == port && ParseNumber(std::string_view(inode), &number) && number != 0) {
        out.push_back(number);
      }
    }
  }
  return out;
}

std::vector<int> SocketHolders(const std::string& procRoot, const std::vector<std::uint64_t>& inodes) {
  std::vector<std::string> links;
  links.reserve(inodes.size());
  for (const std::uint64_t inode : inodes) links.push_back("socket:[" + std::to_string(inode) + "]");
  std::vector<int> out;
  if (links.empty()) return out;
  const int self = static_cast<int>(::getpid());
  for (const int pid : NumericEntries(procRoot)) {
    if (pid <= 1 || pid == self) continue;
    const std::string fdDir = procRoot + "/" + std::to_string(pid) + "/fd";
    for (const int fd : NumericEntries(fdDir)) {
      const std::string target = ReadLink(fdDir + "/" + std::to_string(fd));
      if (std::find(links.begin(), links.end(), target) != links.end()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

bool RunsExecutable(const std::string& procRoot, int pid, const std::string& executable) {
  struct stat theirs {};
  struct stat ours {};
  const std::string exe = procRoot + "/" + std::to_string(pid) + "/exe";
  if (::stat(exe.c_str(), &theirs) != 0 || ::stat(executable.c_str(), &ours) != 0) return false;
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

bool releaseStaleHelper(const std::string& procRoot, std::string_view port, const std::string& executable,
                        std::chrono::milliseconds grace) {
  std::uint16_t number = 0;
  if (!ParseNumber(foundation::text::TrimSpace(port), &number) || number == 0) return false;
  std::vector<int> helpers;
  for (const int pid : SocketHolders(procRoot, ListeningSocketInodes(procRoot, number))) {
    if (RunsExecutable(procRoot, pid, executable)) helpers.push_back(pid);
  }
  if (helpers.empty()) return false;
  for (const int pid : helpers) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const int pid : helpers) {
    while (!Gone(procRoot, pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kGonePoll);
    }
    if (!Gone(procRoot, pid)) ::kill(pid, SIGKILL);
  }
  return true;
}

}  // namespace lumora::entry::service
