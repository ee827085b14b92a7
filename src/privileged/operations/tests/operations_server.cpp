// A privileged RPC server with every operation of the privileged service,
// served by recording back-ends, for the tests that call it from another
// process:
//
//   privileged_operations_test_server <work directory>
//
// It serves with the token of ZK_LUMORA_PRIVILEGED_RPC_TOKEN as the serving
// process the environment describes (the supervisor, or a helper of a
// scope). Every back-end call is appended to <work directory>/calls.jsonl as
// one JSON record (see testing/privileged_backends); a call then fails with
// the content of <work directory>/fail-<call> when that file exists, and
// waits while <work directory>/stall-<call> is a FIFO that no writer has
// opened and closed yet. Its log, the audit lines included, goes to
// standard error. It prints "port <n>" once it serves on 127.0.0.1:<n>,
// and ends on SIGTERM or SIGINT, or with status 0 after an acknowledged
// helper shutdown.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "privileged/operations/operations.hpp"
#include "privileged/operations/policy.hpp"
#include "testing/privileged_backends/privileged_backends.hpp"
#include "testing/privileged_backends/serve.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = lumora::privileged::operations;
using lumora::Status;

// Appends one line to the record file.
class CallFile {
 public:
  explicit CallFile(fs::path path) : path_(std::move(path)) {}
  void Append(const nlohmann::json& record) {
    const std::string line = record.dump() + "\n";
    std::lock_guard lock(mu_);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::mutex mu_;
  fs::path path_;
};

// What the test asked the call `call` to do.
Status Control(const fs::path& work, std::string_view call) {
  const fs::path stall = work / ("stall-" + std::string(call));
  struct stat st {};
  if (::stat(stall.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // Blocks until the test opens the FIFO for writing; then reads to its
    // end, when the test closes it again.
    const int fd = ::open(stall.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[64];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
  }
  const fs::path fail = work / ("fail-" + std::string(call));
  if (fs::exists(fail)) return lumora::Fail(lumora::testing::test_support::ReadFile(fail));
  return lumora::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: privileged_operations_test_server <work directory>\n";
    return 2;
  }
  const fs::path work = argv[1];

  // The quit signals are taken by ServeUntilQuit, so every thread blocks them.
  lumora::testing::privileged_backends::BlockQuitSignals();

  auto calls = std::make_shared<CallFile>(work / "calls.jsonl");
  ops::OperationsConfig config;
  config.process = ops::ServingProcess::FromEnvironment();
  lumora::testing::privileged_backends::Install(
      config, [calls](const nlohmann::json& record) { calls->Append(record); },
      [work](std::string_view call) { return Control(work, call); });
  // The helper's end without any further clean-up.
  config.endProcess = [] { std::_Exit(0); };
  return lumora::testing::privileged_backends::ServeUntilQuit(std::move(config));
}
