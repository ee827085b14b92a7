// A program standing in for a release's runtime in the tests: its probe
// mode prints the record a runtime of this platform prints; run otherwise
// ("-v" among others) it prints its version.
#include <cstdio>
#include <cstring>

#include "update/selfupdate/platform.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-update-compatibility-probe") == 0) {
    std::printf("{\"schema\":1,\"version\":\"2.0.0\",\"platform\":\"%s\"}\n",
                lumora::update::selfupdate::UpdatePlatform().c_str());
    return 0;
  }
  std::puts("2.0.0");
  return 0;
}
