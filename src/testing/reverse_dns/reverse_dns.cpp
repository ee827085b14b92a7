#include "testing/reverse_dns/reverse_dns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/process_launcher/process_launcher.hpp"
#include "testing/netns/netns.hpp"
#include "testing/stand_ins/mount_namespace.hpp"

namespace lumora::testing::reverse_dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kResolvConf = "/etc/resolv.conf";
// The server's UDP socket as /proc/net/udp lists it (127.0.0.1:53).
constexpr std::string_view kListening = "0100007F:0035";
constexpr auto kStartLimit = 10s;

bool Listening() {
  std::istringstream lines(test_support::ReadFile("/proc/net/udp"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    if (fields >> slot >> local && local == kListening) return true;
  }
  return false;
}

std::string Program() {
  for (const char* path : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "dnsmasq";  // through PATH
}

}  // namespace

struct ReverseDns::Impl {
  test_support::TempDir dir{"lumora-reverse-dns-"};
  pid_t pid = -1;
  int silent = -1;  // the socket of a silent server
  std::unique_ptr<stand_ins::BindMount> resolv;

  ~Impl() {
    resolv.reset();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      (void)platform::process_launcher::WaitForExit(pid);
    }
    if (silent >= 0) ::close(silent);
  }

  std::string Log() const { return test_support::ReadFile(dir.path() / "dnsmasq.log"); }

  // Names the server in the resolv.conf of the test's programs.
  bool MountResolvConf(std::string* problem) {
    const std::string resolv_conf = dir.File("resolv.conf");
    test_support::WriteFile(resolv_conf, "nameserver 127.0.0.1\n");
    resolv = std::make_unique<stand_ins::BindMount>(resolv_conf, kResolvConf);
    if (!resolv->status()) {
      *problem = resolv->status().error().message();
      return false;
    }
    return true;
  }
};

std::unique_ptr<ReverseDns::Impl> ReverseDns::Prepare(std::string* problem) {
  if (!netns::InTestNetwork()) {
    *problem = netns::TestNetworkProblem();
    return nullptr;
  }
  if (!stand_ins::InPrivateMounts()) {
    *problem = stand_ins::PrivateMountsProblem();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  if (!impl->dir.ok()) {
    *problem = "cannot make a temporary directory";
    return nullptr;
  }
  if (Listening()) {
    *problem = "something already answers on 127.0.0.1:53 in this network namespace";
    return nullptr;
  }
  return impl;
}

std::unique_ptr<ReverseDns> ReverseDns::StartSilent(std::string* problem) {
  auto impl = Prepare(problem);
  if (!impl) return nullptr;
  impl->silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (impl->silent < 0 || ::bind(impl->silent, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    *problem = std::string("cannot bind 127.0.0.1:53: ") + std::strerror(errno);
    return nullptr;
  }
  if (!impl->MountResolvConf(problem)) return nullptr;
  return std::unique_ptr<ReverseDns>(new ReverseDns(std::move(impl)));
}

ReverseDns::ReverseDns(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReverseDns::~ReverseDns() = default;

std::string ReverseName(const std::string& address) {
  std::vector<std::string> octets;
  std::istringstream parts(address);
  for (std::string octet; std::getline(parts, octet, '.');) octets.push_back(octet);
  std::string name;
  for (auto it = octets.rbegin(); it != octets.rend(); ++it) name += *it + ".";
  return name + "in-addr.arpa";
}

std::unique_ptr<ReverseDns> ReverseDns::Start(const std::vector<PtrRecord>& records, std::string* problem) {
  auto impl = Prepare(problem);
  if (!impl) return nullptr;

  std::vector<std::string> argv = {
      Program(),
      "--keep-in-foreground",
      "--conf-file=/dev/null",
      "--no-resolv",
      "--no-hosts",
      "--no-poll",
      "--pid-file",  // none
      "--listen-address=127.0.0.1",
      "--bind-interfaces",
      "--port=53",
      // Every reverse look-up is answered here, never forwarded.
      "--local=/in-addr.arpa/",
  };
  for (const PtrRecord& r : records)
    argv.push_back(fmt::format("--ptr-record={},{}", ReverseName(r.address), r.name));

  const std::string log = impl->dir.File("dnsmasq.log");
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    *problem = "cannot create " + log;
    return nullptr;
  }
  platform::process_launcher::LaunchOptions launch;
  launch.argv = argv;
  launch.search_path = true;
  launch.stdout_target = platform::process_launcher::StdioTarget::Descriptor(log_fd);
  launch.stderr_target = platform::process_launcher::StdioTarget::Descriptor(log_fd);
  Result<int> pid = platform::process_launcher::SystemLauncher().Launch(launch);
  ::close(log_fd);
  if (!pid) {
    *problem = "cannot start dnsmasq: " + pid.error().message();
    return nullptr;
  }
  impl->pid = *pid;

  // Answering once its socket is bound (the records are read before).
  const auto deadline = std::chrono::steady_clock::now() + test_support::Scaled(kStartLimit);
  while (!Listening()) {
    int status = 0;
    if (::waitpid(impl->pid, &status, WNOHANG) == impl->pid) {
      impl->pid = -1;
      *problem = "dnsmasq ended at its start: " + impl->Log();
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *problem = "dnsmasq did not listen in time: " + impl->Log();
      return nullptr;
    }
    std::this_thread::sleep_for(5ms);
  }

  if (!impl->MountResolvConf(problem)) return nullptr;
  return std::unique_ptr<ReverseDns>(new ReverseDns(std::move(impl)));
}

}  // namespace lumora::testing::reverse_dns
