#pragma once

#include <string>
#include <string_view>

namespace lumora::foundation::application {

// What a program says about itself; empty fields are completed by New().
struct Config {
  std::string Code;
  std::string Name;
  std::string Description;
  std::string Language;
  std::string Package;
  std::string Major;
  std::string Minor;
  std::string Patch;
};

struct Version {
  std::string Major;
  std::string Minor;
  std::string Patch;
  std::string GitCommit;
  std::string GitBranch;
  std::string BuildDate;
  std::string ToolchainVersion;
  std::string Compiler;
  std::string Platform;

  // "<major>.<minor>.<patch>"
  std::string String() const;
  // Seven lines, each ending in "\n": version, commit, branch, build date,
  // toolchain, compiler and platform.
  std::string Details() const;
};

struct Application {
  Config config;
  Version version;

  // "<package> V<version>", the line logged at start.
  std::string String() const;
};

// The operating system ("linux") and processor family ("amd64", "arm64",
// "arm", "386", "riscv64", else "unknown") the program was built for.
std::string_view BuildOs();
std::string_view BuildArch();

// The record of this build: empty Package, Major, Minor and Patch of `config`
// take the build's values; the version carries the rest of the build values.
Application New(Config config);

}  // namespace lumora::foundation::application
