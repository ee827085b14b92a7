// The agent of the supervisor's tests.
//   test_child exit <code>                  ends at once with <code>
//   test_child sleep <ready-file>           waits for a signal
//   test_child ignore-term <ready-file>     the same, with SIGTERM ignored
//   test_child listen <port> <ready-file>   holds 127.0.0.1:<port> open
// The ready file is written once the child is set up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Ready(const char* path) {
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs("ready\n", f);
    std::fclose(f);
  }
}

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "sleep") {
    Ready(argv[2]);
    WaitForever();
  }
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    Ready(argv[2]);
    WaitForever();
  }
  if (mode == "listen" && argc >= 4) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 101;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 102;
    if (::listen(fd, 4) != 0) return 103;
    Ready(argv[3]);
    WaitForever();
  }
  return 100;
}
