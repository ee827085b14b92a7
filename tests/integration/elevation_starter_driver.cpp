// The starting side of the elevation tests: the real helper starter, run as
// whichever user the test starts it as, with one real elevation tool in a
// directory searched alone and a built zk-lumora-runtime as the helper.
//
//   elevation_starter_driver <scope> <rpc port> <helper executable> <tool directory>
//
// The token is this process's (ZK_LUMORA_PRIVILEGED_RPC_TOKEN, given by the
// test). After a successful start it does what the runtime's starters do:
// it asks the port for Ping every 300 ms for up to 20 s while it keeps the
// token file, then says whether the file was still there when the helper
// answered, and ends, leaving the helper running. It prints
//
//   token file: <path>                      (after a successful start)
//   answered: yes|no
//   token file after the answer: gone|present
//   result: <"ok" or Start's error, which may span lines>
//   end of result
//
// and ends with 0 when the helper answered, 1 otherwise.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "foundation/io_threads/io_threads.hpp"
#include "privileged/helper/helper.hpp"
#include "privileged/rpc/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace helper = lumora::privileged::helper;
using namespace std::chrono_literals;

constexpr auto kPollEvery = 300ms;
constexpr auto kPollFor = 20s;

void PrintResult(const std::string& result) {
  std::cout << "result: " << result << "\nend of result" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: elevation_starter_driver <scope> <rpc port> <helper executable> <tool directory>\n";
    return 2;
  }
  const std::string port = argv[2];
  helper::StartConfig config = helper::NewStartConfig({helper::WithPort(port)});
  config.executable = argv[3];
  config.searchPath = argv[4];
  auto started = helper::Start(lumora::platform::process_launcher::SystemLauncher(), argv[1], config);
  if (!started) {
    PrintResult(started.error().message());
    return 1;
  }
  const helper::TokenFile token = std::move(started).value();
  std::cout << "token file: " << token.path().string() << std::endl;

  lumora::foundation::io_threads::IoThreads io(1);
  bool answered = false;
  const auto until = std::chrono::steady_clock::now() + kPollFor;
  while (!answered && std::chrono::steady_clock::now() < until) {
    nlohmann::json reply;
    answered = static_cast<bool>(
        lumora::privileged::rpc::callAtPort(io.io(), port, "Handler.Ping", true, &reply, 3s));
    if (!answered) std::this_thread::sleep_for(kPollEvery);
  }
  std::cout << "answered: " << (answered ? "yes" : "no") << "\n"
            << "token file after the answer: " << (fs::exists(token.path()) ? "present" : "gone")
            << std::endl;
  PrintResult("ok");
  io.Stop();
  return answered ? 0 : 1;
}
