#include "foundation/application/application.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "foundation/application/detail/build_info.hpp"

namespace lumora::foundation::application {
namespace {

#if defined(__clang__)
constexpr std::string_view kToolchainVersion = "clang " __clang_version__;
constexpr std::string_view kCompiler = "clang";
#elif defined(__GNUC__)
constexpr std::string_view kToolchainVersion = "g++ " __VERSION__;
constexpr std::string_view kCompiler = "gcc";
#else
constexpr std::string_view kToolchainVersion = "unknown";
constexpr std::string_view kCompiler = "unknown";
#endif

void Complete(std::string& field, std::string_view build_value) {
  if (field.empty()) field = build_value;
}

}  // namespace

std::string_view BuildOs() { return "linux"; }

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

std::string Version::Details() const {
  return fmt::format(
      "Version {}.{}.{}\n"
      "GitCommit {}\n"
      "GitBranch {}\n"
      "BuildDate {}\n"
      "ToolchainVersion {}\n"
      "Compiler {}\n"
      "Platform {}\n",
      Major, Minor, Patch, GitCommit, GitBranch, BuildDate, ToolchainVersion, Compiler, Platform);
}

std::string Application::String() const { return fmt::format("{} V{}", config.Package, version.String()); }

Application New(Config config) {
  Complete(config.Package, detail::kBuildPackage);
  Complete(config.Major, detail::kBuildMajor);
  Complete(config.Minor, detail::kBuildMinor);
  Complete(config.Patch, detail::kBuildPatch);
  Version version{
      .Major = config.Major,
      .Minor = config.Minor,
      .Patch = config.Patch,
      .GitCommit = std::string(detail::kBuildGitCommit),
      .GitBranch = std::string(detail::kBuildGitBranch),
      .BuildDate = std::string(detail::kBuildDate),
      .ToolchainVersion = std::string(kToolchainVersion),
      .Compiler = std::string(kCompiler),
      .Platform = fmt::format("{}/{}", BuildOs(), BuildArch()),
  };
  return Application{.config = std::move(config), .version = std::move(version)};
}

}  // namespace lumora::foundation::application
