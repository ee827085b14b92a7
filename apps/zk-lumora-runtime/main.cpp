// zk-lumora-runtime: the remote-access runtime.

#include <cstdio>
#include <string_view>

#include "foundation/application/application.hpp"

namespace {

constexpr std::string_view kCode = "V48817.63";
constexpr std::string_view kName = "ZK Lumora Runtime";
constexpr std::string_view kUsage = "usage: zk-lumora-runtime [-v]\n";

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

lumora::application::Application ApplicationData() {
  return lumora::application::New(
      lumora::application::Config{.Code = std::string(kCode), .Name = std::string(kName), .Description = ""});
}

}  // namespace

int main(int argc, char** argv) {
  const auto app = ApplicationData();
  if (argc == 1) {
    std::printf("%s\n", app.String().c_str());
    return kExitOk;
  }
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "-v" || arg == "--v")) {
    std::printf("%s\n", app.version.String().c_str());
    return kExitOk;
  }
  std::fprintf(stderr, "zk-lumora-runtime: unknown option: %s\n%.*s", argv[1],
               static_cast<int>(kUsage.size()), kUsage.data());
  return kExitUsage;
}
