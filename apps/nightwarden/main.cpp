// nightwarden: the daily reboot service of the runtime.

#include <cstdio>
#include <string_view>

#include "foundation/application/application.hpp"

namespace {

constexpr std::string_view kCode = "V48817.63.nightwarden";
constexpr std::string_view kName = "ZK Lumora Runtime Nightwarden";
constexpr std::string_view kPackage = "nightwarden";
constexpr std::string_view kUsage = "usage: nightwarden\n";

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  const auto app = lumora::foundation::application::New(lumora::foundation::application::Config{
      .Code = std::string(kCode), .Name = std::string(kName), .Package = std::string(kPackage)});
  if (argc == 1) {
    std::printf("%s\n", app.String().c_str());
    return kExitOk;
  }
  std::fprintf(stderr, "nightwarden: unknown argument: %s\n%.*s", argv[1], static_cast<int>(kUsage.size()),
               kUsage.data());
  return kExitUsage;
}
