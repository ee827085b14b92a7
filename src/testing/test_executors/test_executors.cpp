#include "testing/test_executors/test_executors.hpp"

namespace lumora::testing::test_executors {

TestExecutors::TestExecutors() : pool_(4, 256), io_(3) {}

TestExecutors& TestExecutors::Get() {
  static TestExecutors executors;
  return executors;
}

}  // namespace lumora::testing::test_executors
