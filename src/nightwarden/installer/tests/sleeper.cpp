// Waits until it is signalled, for at most two minutes so that it never
// outlives a test that lost it. With the argument "ignore-term" it ignores
// SIGTERM. Writes "ready" to standard output once its signals are set.
#include <signal.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "ignore-term") == 0) ::signal(SIGTERM, SIG_IGN);
  constexpr char kReady[] = "ready\n";
  if (::write(STDOUT_FILENO, kReady, sizeof(kReady) - 1) < 0) return 1;
  for (int i = 0; i < 120; ++i) ::sleep(1);
  return 0;
}
