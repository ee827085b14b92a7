// A stand-in of the elevation tools (pkexec, gksudo, sudo) for the tests of
// the helper starter; the tests install it under the tool's name. It appends
// its argument vector and environment to the file named by
// LUMORA_STAND_IN_RECORD, then:
//   - with LUMORA_STAND_IN_MESSAGE set, prints it to standard error and
//     fails, like a dismissed password dialog;
//   - with LUMORA_STAND_IN_EXEC "1", runs the command it was given (after a
//     leading "--") as root, the way pkexec does: installed set-user-ID root
//     by a root test, it becomes root entirely and names the user who ran it
//     in PKEXEC_UID;
//   - otherwise ends with status 0, as a tool whose command started.
// Run as the helper itself (its first argument "-privilegedRpcServer"), it
// records that, with its process and session ids, writes a line to its
// standard output and stays up for 60 s, so that a test can see the starter
// return while its helper runs on.
// Never installed anywhere but in a test's own directory.

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void Record(int argc, char** argv) {
  const char* path = std::getenv("LUMORA_STAND_IN_RECORD");
  if (path == nullptr) return;
  std::string text = "tool\n";
  for (int i = 0; i < argc; ++i) text += std::string("argv ") + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e) text += std::string("env ") + *e + "\n";
  text += "uid " + std::to_string(::getuid()) + "\n";
  text += "pid " + std::to_string(::getpid()) + "\n";
  text += "sid " + std::to_string(::getsid(0)) + "\n";
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Record(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "-privilegedRpcServer") == 0) {
    std::printf("helper running\n");
    std::fflush(stdout);
    ::sleep(60);
    return 0;
  }
  if (const char* message = std::getenv("LUMORA_STAND_IN_MESSAGE")) {
    std::fprintf(stderr, "%s\n", message);
    return 126;
  }
  const char* exec = std::getenv("LUMORA_STAND_IN_EXEC");
  if (exec == nullptr || std::strcmp(exec, "1") != 0) return 0;
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) return 127;
  const uid_t caller = ::getuid();
  if (::geteuid() == 0 && caller != 0) {
    ::setenv("PKEXEC_UID", std::to_string(caller).c_str(), 1);
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) return 127;
  }
  ::execv(argv[first], argv + first);
  std::perror("execv");
  return 127;
}
