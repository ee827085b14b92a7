// The runtime executable as the update helper tests see it: started, it
// writes what it was started with to the file named by
// LUMORA_UPDATE_HELPER_RECORD and ends. The record is complete once the file
// exists (it is written beside it and renamed):
//   cwd <working directory>
//   ids <pid> <parent pid> <session id>
//   arg <argument>        one line per argument, argv[0] first
//   env <NAME=value>      one line per variable, in order
// Never installed anywhere but in a test's own directory.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* path = std::getenv("LUMORA_UPDATE_HELPER_RECORD");
  if (path == nullptr) return 2;
  std::string text;
  char cwd[4096];
  text += std::string("cwd ") + (::getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "?") + "\n";
  text += "ids " + std::to_string(::getpid()) + " " + std::to_string(::getppid()) + " " +
          std::to_string(::getsid(0)) + "\n";
  for (int i = 0; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e) text += std::string("env ") + *e + "\n";
  const std::string partial = std::string(path) + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || std::rename(partial.c_str(), path) != 0) return 4;
  return 0;
}
