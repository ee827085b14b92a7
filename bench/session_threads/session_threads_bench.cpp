// The threads of the process while it serves remote-desktop sessions: the
// entries of /proc/self/task when the core is idle, with one session showing
// the desktop and with four. Each session is a cloud request answered by the
// core's real session manager and joined by a headless Chromium of its own
// (the remote-desktop page), which starts the remote desktop and decodes its
// video before the count is taken. The count covers the core and the
// program's own stand-ins (the test cloud, the signalling service); the
// browsers and the X server are other processes.
//
// Needs root (the network namespace), Xvfb and Chromium; prints one line
// saying why and exits 0 when any is missing. The last line gives the three
// figures.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remote_desktop_browser.hpp"

namespace lumora {
namespace {

using integration::Eventually;
using integration::kRemoteDesktopDeadline;
using json = nlohmann::json;

int ThreadCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// With LUMORA_BENCH_VERBOSE set: the threads by name ("comm"), with their
// number, after each step.
void PrintNames(const char* step) {
  if (std::getenv("LUMORA_BENCH_VERBOSE") == nullptr) return;
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::printf("%s:", step);
  for (const auto& [name, n] : names) std::printf(" %s=%d", name.c_str(), n);
  std::printf("\n");
}

// The count once it has stayed the same for a second (threads that start
// as work comes, or end after a session's start, have settled), at most ten
// seconds.
int SettledThreadCount() {
  int last = ThreadCount();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int now = ThreadCount();
    if (now == last) return now;
    last = now;
  }
  return last;
}

class SessionThreads : public integration::RemoteDesktopBrowserTest {
 protected:
  // A page of its own joins session `id` and shows the desktop's video.
  void Join(std::int64_t id) {
    // The sessions joined before stay listed as confirmed, so that the poll
    // keeps them.
    std::vector<json> listed;
    for (std::int64_t joined : joined_)
      listed.push_back(testing::session_harness::ConnectionRecord(joined, "webrtc-created", "webrtc"));
    listed.push_back(testing::session_harness::ConnectionRecord(
        id, "request", "webrtc",
        R"({"userCapabilities":{"remote-desktop":true,"remote-desktop-interaction":true}})"));
    h_->List(std::move(listed));
    h_->Poll();
    const auto puts = h_->cloud().Requests("PUT", "/connections/" + std::to_string(id));
    ASSERT_EQ(puts.size(), 1u) << "no answer for session " << id;
    const auto data = puts[0].form.find("data");
    ASSERT_TRUE(data != puts[0].form.end() && !data->second.empty()) << "no room for session " << id;
    const json room = json::parse(data->second.front(), nullptr, false);
    ASSERT_TRUE(room.is_object() && room.contains("password")) << "no room for session " << id;
    auto page = testing::browser::Browser::Launch({.deadline = std::chrono::minutes(4)});
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_TRUE((*page)->OpenHtml(
        testing::test_support::ReadFile(testing::browser::BrowserPagesDir() / "remote_desktop.html"),
        h_->JoinParams(room)));
    ASSERT_TRUE((*page)->WaitForEvent("open", kRemoteDesktopDeadline)) << "session " << id << " did not open";
    ASSERT_TRUE(integration::SendControl(**page, "start-remote-desktop", json::object()));
    const bool shown = Eventually([&] {
      pattern_->Nudge();
      return integration::VideoStats(**page).value("framesDecoded", 0) >= 5;
    });
    ASSERT_TRUE(shown) << "session " << id << " shows no video";
    pages_.push_back(*std::move(page));
    joined_.push_back(id);
  }

  void TearDown() override {
    pages_.clear();
    RemoteDesktopBrowserTest::TearDown();
  }

  std::vector<std::unique_ptr<testing::browser::Browser>> pages_;
  std::vector<std::int64_t> joined_;
};

TEST_F(SessionThreads, IdleOneAndFourSessions) {
  const int idle = SettledThreadCount();
  PrintNames("idle");
  ASSERT_NO_FATAL_FAILURE(Join(41));
  const int one = SettledThreadCount();
  PrintNames("one session");
  for (std::int64_t id : {42, 43, 44}) ASSERT_NO_FATAL_FAILURE(Join(id));
  const int four = SettledThreadCount();
  PrintNames("four sessions");
  ASSERT_EQ(h_->sessions().Sessions().size(), 4u) << "the four sessions do not all run";
  std::printf("threads: idle %d, one remote-desktop session %d, four sessions %d\n", idle, one, four);
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
