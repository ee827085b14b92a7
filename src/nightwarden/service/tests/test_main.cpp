#include <csignal>

#include <gtest/gtest.h>

// The service takes SIGQUIT and SIGHUP through a signal descriptor, which
// works only while every thread keeps them blocked: block them before any
// thread exists, as the program's main does.
int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
