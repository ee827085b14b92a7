// The main of the test programs that bind-mount stand-ins over system
// programs: the program enters its own mount namespace before any thread
// exists, so that every thread and child started later shares it and none
// can reach the real programs. Only listing the tests needs no namespace.

#include <string_view>

#include <gtest/gtest.h>

#include "testing/stand_ins/mount_namespace.hpp"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  if (!listing) lumora::testing::stand_ins::EnterPrivateMounts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
