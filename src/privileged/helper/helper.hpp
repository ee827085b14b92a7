#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "platform/process_launcher/process_launcher.hpp"

// Starting an on-demand privileged helper: this same executable, run as root
// through an elevation tool (pkexec, else gksudo, else sudo) in its
// "-privilegedRpcServer" role, serving the privileged RPC of one scope on a
// loopback port with this process's token.
//
// The token never appears on a command line or in the elevation tool's
// environment: it travels in a file of its own (mode 0600, made with O_EXCL
// in a directory made for it, mode 0700) that the helper reads and deletes
// when it starts. No shell is involved: the tool runs
//
//   <tool> [--] <setsid> --fork /usr/bin/env <four assignments> <executable> -privilegedRpcServer
//
// as one argument vector; setsid puts the helper in a session of its own
// and returns at once, so that the tool returns while the helper runs on.
namespace lumora::privileged::helper {

inline constexpr std::string_view kHelperOption = "-privilegedRpcServer";
inline constexpr std::string_view kTokenDirPrefix = "zk-lumora-rpc-token-";
inline constexpr std::string_view kTokenFileName = "token";
inline constexpr std::string_view kEnvHelper = "ZK_LUMORA_PRIVILEGED_RPC_HELPER";
inline constexpr std::string_view kEnvScope = "ZK_LUMORA_PRIVILEGED_RPC_SCOPE";
inline constexpr std::string_view kEnvUsePrivilegedRpc = "ZK_LUMORA_PRIVILEGED_RPC";

inline constexpr std::string_view kPkexec = "pkexec";
inline constexpr std::string_view kGksudo = "gksudo";
inline constexpr std::string_view kSudo = "sudo";
inline constexpr std::string_view kSetsid = "setsid";
inline constexpr std::string_view kEnvProgram = "/usr/bin/env";

inline constexpr std::string_view kErrNoElevationTool =
    "no elevation tool available (pkexec, gksudo or sudo)";
inline constexpr std::string_view kErrNoSetsid = "setsid is not available to detach the privileged helper";

// The scope a helper is started with: "service" and "vpn-driver" (after
// trimming) stay, anything else becomes "system".
std::string NormalizeScope(std::string_view scope);

// How a helper is started.
struct StartConfig {
  // The port the helper serves, trimmed (NewStartConfig: the RPC
  // instance's current port).
  std::string Port;
  // Directories (":"-separated) searched for the elevation tools and
  // setsid; nothing means this process's PATH. Relative entries are never
  // used.
  std::optional<std::string> searchPath;
  // The executable the helper runs; nothing means this process's own.
  std::optional<std::string> executable;
  // The environment the elevation tool is run with, before the privileged
  // RPC variables are taken out of it; nothing means the graphical
  // elevation environment of this process.
  std::optional<std::vector<std::string>> environment;
  // Where the token's private directory is made; nothing means the
  // system's temporary directory.
  std::optional<std::filesystem::path> tempDir;
};

using StartOption = std::function<void(StartConfig&)>;

// Sets the port, trimmed.
StartOption WithPort(std::string_view port);
// A config with the RPC instance's current port, then the options in order.
StartConfig NewStartConfig(const std::vector<StartOption>& options = {});

// The token file of one start, in its private directory. Removing it takes
// the file (when the helper has not already deleted it) and the directory.
// It is removed when the object goes, so that a token the helper never
// adopted does not stay on disk: the starter keeps it until the helper
// answers or it gives up waiting.
class TokenFile {
 public:
  TokenFile() = default;
  TokenFile(std::filesystem::path dir, std::filesystem::path file)
      : dir_(std::move(dir)), file_(std::move(file)) {}
  TokenFile(TokenFile&& other) noexcept;
  TokenFile& operator=(TokenFile&& other) noexcept;
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;
  ~TokenFile() { Remove(); }

  // Empty for an object that holds none.
  const std::filesystem::path& path() const { return file_; }
  const std::filesystem::path& dir() const { return dir_; }
  void Remove();

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// Writes the current token (privileged RPC token is not available without
// one, and nothing is made) into a new private directory under `tempDir`.
Result<TokenFile> createRPCTokenFile(const std::filesystem::path& tempDir);

// The entries without the privileged RPC variables (the token, the token
// file, the port, the scope, the helper switch and the privileged-RPC
// switch) and without the device's other secrets, which no child gets
// (process_launcher::IsSecretEnvironmentName). Entries without "=" and all
// others stay, in order.
std::vector<std::string> sanitizedElevationEnv(std::vector<std::string> env);

// The argument vector of the elevation tool (found at `toolPath`; its base
// name says which form): pkexec and sudo run setsid directly, gksudo after
// "--".
std::vector<std::string> ElevationCommand(const std::string& toolPath, const std::string& setsidPath,
                                          const std::vector<std::string>& assignments,
                                          const std::string& executable);

// Starts helpers; the App holds one so that tests can start theirs.
class Starter {
 public:
  virtual ~Starter() = default;
  // Starts a helper of `scope` and returns when the elevation tool has
  // returned (the user may have been asked for a password meanwhile). On
  // success the token file waits for the helper; the caller keeps it until
  // the helper answers. A failure is the tool's output, trimmed, or its
  // exit status when it printed nothing; the token file is then gone.
  virtual Result<TokenFile> Start(std::string_view scope, const StartConfig& config) = 0;
};

// The starter over the system's elevation tools, which it runs through
// `launcher` (it must outlive the starter).
class ElevationStarter final : public Starter {
 public:
  explicit ElevationStarter(platform::process_launcher::ProcessLauncher& launcher) : launcher_(launcher) {}
  Result<TokenFile> Start(std::string_view scope, const StartConfig& config) override;

 private:
  platform::process_launcher::ProcessLauncher& launcher_;
};

// An ElevationStarter over `launcher`.
std::shared_ptr<Starter> SystemStarter(platform::process_launcher::ProcessLauncher& launcher);

// ElevationStarter's Start.
Result<TokenFile> Start(platform::process_launcher::ProcessLauncher& launcher, std::string_view scope,
                        const StartConfig& config);

}  // namespace lumora::privileged::helper
