#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/manager/manager.hpp"
#include "file_transfer/protocol/frame.hpp"
#include "file_transfer/staging/staging.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "testing/channel_pair/channel_pair.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::file_transfer::manager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::ControlMessage;
namespace ts = testing::test_support;

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 253);
  return s;
}

// The frames the browser end received, per transfer.
struct Received {
  struct Transfer {
    json header;
    std::string data;
    std::vector<std::pair<std::int64_t, std::size_t>> chunks;  // offset, length
    std::int64_t end = -1;
    bool bad_offset = false;
  };
  std::map<std::uint64_t, Transfer> transfers;
  int open = 0;
  int most_open = 0;
};

// Every UDP packet in the test's network namespace is dropped while it
// lives (or until Lift): the link between the two peers stalls without
// either side noticing at once.
class StalledLink {
 public:
  StalledLink() { ok_ = Run("-A"); }
  ~StalledLink() { Lift(); }
  StalledLink(const StalledLink&) = delete;
  StalledLink& operator=(const StalledLink&) = delete;
  bool ok() const { return ok_; }
  void Lift() {
    if (ok_) ok_ = !Run("-D");
  }

 private:
  static bool Run(const char* action) {
    // iptables lives in a system directory, which a test runner's PATH need
    // not name.
    std::string program = "iptables";
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
      if (::access((std::string(dir) + program).c_str(), X_OK) == 0) {
        program = dir + program;
        break;
      }
    }
    std::vector<std::string> argv = {program, action, "OUTPUT", "-p", "udp", "-j", "DROP"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool ok_ = false;
};

// A manager over a temporary base directory whose "control" sends are kept
// in order, with its downloads on a thread joiner of the test's own.
class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base_.ok());
    manager_ = std::make_shared<Manager>(
        [this](const nlohmann::ordered_json& envelope) {
          json m = json::parse(envelope["message"].dump());
          if (m["op"] == "transfer.complete") {
            // What ran and what waited when this download was reported.
            std::lock_guard lock(mu_);
            queued_at_complete_.push_back(manager_->queuedDownloadIDs().size());
          }
          {
            std::lock_guard lock(mu_);
            sent_.push_back(std::move(m));
          }
          cv_.notify_all();
          return Ok();
        },
        testing::test_executors::TestExecutors::Get().blocking(), &threads_);
    manager_->SetBaseDir(base_.str());
  }

  void TearDown() override {
    if (manager_) manager_->stopDownloads();
    threads_.Stop();
    pair_.Close();
  }

  // Attaches real "file" and "status" channels: the browser end of "file"
  // collects the frames, that of "status" the operations sent there.
  void AttachChannels() {
    Result<std::vector<testing::channel_pair::Ends>> ends = pair_.Connect({"file", "status"});
    ASSERT_TRUE(ends) << ends.error().message();
    browser_ = (*ends)[0].browser;
    browser_->OnMessage([this](tunnel::webrtc_stack::DataChannelMessage m) { OnFrame(m.data); });
    (*ends)[1].browser->OnMessage([this](tunnel::webrtc_stack::DataChannelMessage m) {
      json envelope = json::parse(m.data, nullptr, false);
      {
        std::lock_guard lock(mu_);
        status_.push_back(envelope.is_object() ? envelope["message"] : json());
      }
      cv_.notify_all();
    });
    device_file_ = (*ends)[0].device;
    manager_->AttachFileChannel((*ends)[0].device);
    manager_->AttachStatusChannel((*ends)[1].device);
  }

  // Attaches a real "file" channel whose browser end collects the frames.
  void AttachChannel() {
    Result<std::vector<testing::channel_pair::Ends>> ends = pair_.Connect({"file"});
    ASSERT_TRUE(ends) << ends.error().message();
    browser_ = (*ends)[0].browser;
    browser_->OnMessage([this](tunnel::webrtc_stack::DataChannelMessage m) { OnFrame(m.data); });
    manager_->AttachFileChannel((*ends)[0].device);
  }

  void OnFrame(std::string_view bytes) {
    protocol::DecodedFrame d = protocol::DecodeFrame(bytes);
    std::lock_guard lock(mu_);
    ASSERT_TRUE(d.status) << d.status.error().message();
    Received::Transfer& t = received_.transfers[d.frame->TransferID];
    switch (d.frame->Type) {
      case protocol::FrameType::kStart:
        t.header = json::parse(d.frame->Payload);
        ++received_.open;
        received_.most_open = std::max(received_.most_open, received_.open);
        break;
      case protocol::FrameType::kChunk:
        if (d.frame->Offset != static_cast<std::int64_t>(t.data.size())) t.bad_offset = true;
        t.chunks.emplace_back(d.frame->Offset, d.frame->Payload.size());
        t.data += d.frame->Payload;
        break;
      case protocol::FrameType::kEnd:
        t.end = d.frame->Offset;
        --received_.open;
        break;
      case protocol::FrameType::kAbort:
        ADD_FAILURE() << "the device never aborts";
    }
    cv_.notify_all();
  }

  void Download(std::string entry, std::string path = "") {
    ControlMessage m;
    m.Op = protocol::kOpDownloadRequest;
    m.Entry = std::move(entry);
    m.Path = std::move(path);
    manager_->HandleControl(m);
  }
  void Op(std::string_view op, std::uint64_t id = 0) {
    ControlMessage m;
    m.Op = op;
    m.TransferID = id;
    manager_->HandleControl(m);
  }

  // Waits until `n` messages were sent and takes them.
  std::vector<json> TakeN(std::size_t n, std::chrono::milliseconds deadline = ts::Scaled(20s)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, [&] { return sent_.size() >= n; });
    std::vector<json> out = std::exchange(sent_, {});
    EXPECT_EQ(out.size(), n) << json(out).dump();
    return out;
  }
  std::vector<json> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool WaitFrames(const std::function<bool(const Received&)>& done, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return done(received_); });
  }

  ts::TempDir base_;
  foundation::io_threads::ThreadJoiner threads_;
  testing::channel_pair::ChannelPair pair_;
  std::shared_ptr<tunnel::webrtc_stack::DataChannel> browser_;
  std::shared_ptr<tunnel::webrtc_stack::DataChannel> device_file_;
  std::shared_ptr<Manager> manager_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> sent_;
  // What the browser end of "status" received.
  std::vector<json> status_;
  std::vector<std::size_t> queued_at_complete_;
  Received received_;
};

TEST_F(DownloadsTest, ManifestsInWalkOrderAndRequestErrors) {
  ts::LogCapture log;
  ts::WriteFile(base_.File("a.txt"), "aaaa");
  ts::WriteFileWithParents(base_.File("docs/z.txt"), "zz");
  ts::WriteFileWithParents(base_.File("docs/B.txt"), "B");
  ts::WriteFileWithParents(base_.File("docs/sub/c.txt"), "ccc");
  ts::WriteFile(base_.File("docs/empty"), "");
  ts::WriteFile(base_.File("target.bin"), std::string(5000, 't'));
  ASSERT_EQ(::symlink("../target.bin", base_.File("docs/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(base_.File("docs/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(base_.File("emptydir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(base_.File("odd").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(base_.File("odd/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(base_.File("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("pipe", base_.File("pipe-link").c_str()), 0);
  {
    // A listening socket, and a device node where root may make one.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = base_.File("docs/sock");
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  const bool device =
      ::geteuid() == 0 && ::mknod(base_.File("docs/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  // Neither "path" nor "entry": nothing at all.
  Download("");
  EXPECT_TRUE(Sent().empty());

  // A file directly in the base directory: "path" ".". Without a "file"
  // channel the download ends with "file channel not ready".
  Download("a.txt");
  std::vector<json> got = TakeN(2);
  EXPECT_EQ(
      got[0],
      json::parse(
          R"({"op":"download.manifest","transfers":[{"transferId":1,"path":".","name":"a.txt","size":4}]})"));
  EXPECT_EQ(
      got[1],
      json::parse(R"({"op":"transfer.error","transferId":1,"error":{"message":"file channel not ready"}})"));

  // A directory: depth first, lexical order of names, the link read through
  // with its target's size, pipes, sockets and devices left out.
  Download("docs");
  got = TakeN(6);
  EXPECT_EQ(got[0], json::parse(R"({"op":"download.manifest","transfers":[
      {"transferId":2,"path":"docs","name":"B.txt","size":1},
      {"transferId":3,"path":"docs","name":"empty"},
      {"transferId":4,"path":"docs","name":"link","size":5000},
      {"transferId":5,"path":"docs/sub","name":"c.txt","size":3},
      {"transferId":6,"path":"docs","name":"z.txt","size":2}]})"));
  std::set<std::uint64_t> errors;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["op"], "transfer.error");
    EXPECT_EQ(got[i]["error"]["message"], "file channel not ready");
    errors.insert(got[i]["transferId"].get<std::uint64_t>());
  }
  EXPECT_EQ(errors, (std::set<std::uint64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(log.Count("download entry left out, not a regular file: " + base_.File("docs/fifo")), 1);
  EXPECT_EQ(log.Count("download entry left out, not a regular file: " + base_.File("docs/sock")), 1);
  if (device) {
    EXPECT_EQ(log.Count("download entry left out, not a regular file: " + base_.File("docs/null")), 1);
  }

  // "path" joined with "entry".
  Download("sub", "docs");
  got = TakeN(2);
  EXPECT_EQ(got[0]["transfers"],
            json::parse(R"([{"transferId":7,"path":"docs/sub","name":"c.txt","size":3}])"));

  struct Case {
    std::string entry;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"emptydir", "", "no files to download"},    {"odd", "", "no files to download"},
      {"missing.txt", "", "file transfer failed"}, {"../x", "", "path escapes base directory"},
      {"x", "..", "path escapes base directory"},  {"pipe", "", "file transfer failed"},
      {"pipe-link", "", "file transfer failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " in " + c.path);
    Download(c.entry, c.path);
    got = TakeN(1);
    EXPECT_EQ(got[0], json({{"op", "download.error"}, {"error", {{"message", c.message}}}}));
  }
  Op(protocol::kOpTransferPause, 99);
  Op(protocol::kOpTransferResume, 99);
  Op(protocol::kOpTransferCancel, 99);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DownloadsTest, FilesArriveWholeTwoAtATime) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  ASSERT_NO_FATAL_FAILURE(AttachChannel());
  std::map<std::string, std::string> contents = {
      {"1.bin", Pattern(100000, 1)}, {"2.bin", ""},
      {"3.bin", Pattern(32768, 3)},  {"4.bin", Pattern(70000, 4)},
      {"5.bin", Pattern(300000, 5)},
  };
  for (const auto& [name, content] : contents) ts::WriteFileWithParents(base_.File("five/" + name), content);
  Download("five");
  std::vector<json> got = TakeN(6);
  ASSERT_EQ(got[0]["op"], "download.manifest");
  ASSERT_EQ(got[0]["transfers"].size(), 5u);
  ASSERT_TRUE(
      WaitFrames([](const Received& r) { return r.transfers.size() == 5 && r.open == 0; }, ts::Scaled(20s)));

  std::lock_guard lock(mu_);
  EXPECT_LE(received_.most_open, 2);
  // Each ending download started the next before it was reported: at the
  // k-th report at most 3 - k were left to start (three at the first one
  // would mean that nothing had been started in its place).
  ASSERT_EQ(queued_at_complete_.size(), 5u);
  for (std::size_t k = 1; k <= 5; ++k) {
    EXPECT_LE(queued_at_complete_[k - 1], k <= 3 ? 3 - k : 0) << "report " << k;
  }
  for (const json& d : got[0]["transfers"]) {
    const std::uint64_t id = d["transferId"];
    const std::string name = d["name"];
    SCOPED_TRACE(name);
    const Received::Transfer& t = received_.transfers[id];
    EXPECT_EQ(t.header, json({{"name", name}, {"path", "five"}, {"size", contents[name].size()}}));
    EXPECT_FALSE(t.bad_offset);
    EXPECT_EQ(t.data, contents[name]);
    EXPECT_EQ(t.end, static_cast<std::int64_t>(contents[name].size()));
    for (const auto& [offset, length] : t.chunks) EXPECT_LE(length, 32768u);
    if (name == "1.bin") {
      EXPECT_EQ(t.chunks, (std::vector<std::pair<std::int64_t, std::size_t>>{
                              {0, 32768}, {32768, 32768}, {65536, 32768}, {98304, 1696}}));
    }
    Result<std::string> hash = staging::sha256File(base_.File("five/" + name));
    ASSERT_TRUE(hash);
    bool reported = false;
    for (std::size_t i = 1; i < got.size(); ++i) {
      if (got[i]["transferId"] != id) continue;
      EXPECT_EQ(got[i], json({{"op", "transfer.complete"}, {"transferId", id}, {"message", *hash}}));
      reported = true;
    }
    EXPECT_TRUE(reported);
  }
}

TEST_F(DownloadsTest, QueuePauseTransferResumeAndCancel) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  ASSERT_NO_FATAL_FAILURE(AttachChannel());
  for (const char* name : {"a", "b", "c"})
    ts::WriteFileWithParents(base_.File(std::string("q/") + name), Pattern(200000, 9));

  // Downloads that start under "queue.pause" send their start frame and
  // wait; "queue.resume" does not wake them, "transfer.resume" does.
  Op(protocol::kOpQueuePause);
  Download("q");
  std::vector<json> got = TakeN(1);
  ASSERT_EQ(got[0]["op"], "download.manifest");
  ASSERT_TRUE(WaitFrames([](const Received& r) { return r.transfers.size() == 2; }, ts::Scaled(10s)));
  EXPECT_EQ(manager_->queuedDownloadIDs(), std::vector<std::uint64_t>{3});
  std::this_thread::sleep_for(300ms);  // time in which a running download would send
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : received_.transfers) EXPECT_TRUE(t.data.empty()) << id;
  }
  Op(protocol::kOpQueueResume);
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : received_.transfers) EXPECT_TRUE(t.data.empty()) << id;
  }
  EXPECT_TRUE(Sent().empty());

  // The queued one is cancelled without a word and never starts.
  Op(protocol::kOpTransferCancel, 3);
  EXPECT_TRUE(manager_->queuedDownloadIDs().empty());
  // The running, paused one ends with "transfer cancelled".
  Op(protocol::kOpTransferCancel, 2);
  got = TakeN(1);
  EXPECT_EQ(
      got[0],
      json::parse(R"({"op":"transfer.error","transferId":2,"error":{"message":"transfer cancelled"}})"));

  Op(protocol::kOpTransferResume, 1);
  got = TakeN(1);
  ASSERT_TRUE(WaitFrames([](const Received& r) { return r.open == 1; }, ts::Scaled(10s)));
  EXPECT_EQ(got[0]["op"], "transfer.complete");
  EXPECT_EQ(got[0]["transferId"], 1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(received_.transfers[1].data.size(), 200000u);
  EXPECT_EQ(received_.transfers.count(3), 0u);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(DownloadsTest, TheTunnelsEndStopsEveryDownload) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  ASSERT_NO_FATAL_FAILURE(AttachChannel());
  for (const char* name : {"a", "b", "c"})
    ts::WriteFileWithParents(base_.File(std::string("t/") + name), Pattern(100000, 2));
  Op(protocol::kOpQueuePause);
  Download("t");
  ASSERT_EQ(TakeN(1)[0]["op"], "download.manifest");
  ASSERT_TRUE(WaitFrames([](const Received& r) { return r.transfers.size() == 2; }, ts::Scaled(10s)));

  // Both paused ones end at once, the queued one never starts, and the
  // threads are free to be joined.
  manager_->stopDownloads();
  std::vector<json> got = TakeN(2, ts::Scaled(5s));
  for (const json& m : got) EXPECT_EQ(m["error"]["message"], "file transfer failed");
  threads_.Stop();
  EXPECT_TRUE(manager_->activeDownloadIDs().empty());
  EXPECT_TRUE(manager_->queuedDownloadIDs().empty());
  Download("t");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Sent().empty()) << "nothing starts once stopped";
}

// The link stops carrying packets while a download of 1.5 MiB runs: the
// "file" channel takes all its frames at once (no more than 1 MiB waits in
// its send buffer before each one), and much of the file stays in the
// device's buffer. The download is not reported complete while its frames
// sit there: the report would reach the browser ahead of data that a
// closing channel then drops.
class StalledDownloadTest : public DownloadsTest {
 protected:
  void StartStalled() {
    ASSERT_NO_FATAL_FAILURE(AttachChannels());
    ts::WriteFileWithParents(base_.File("stall/big.bin"), content_);
    link_ = std::make_unique<StalledLink>();
    if (!link_->ok()) GTEST_SKIP() << "iptables cannot drop the packets of the test network here";
    Download("big.bin", "stall");
    ASSERT_EQ(TakeN(1)[0]["op"], "download.manifest");
    ASSERT_TRUE(ts::Eventually([&] { return device_file_->BufferedAmount() >= 262144; }, ts::Scaled(10s)))
        << "the frames did not pile up in the device's buffer";
    EXPECT_FALSE(log_.WaitFor(kLogDownloadComplete, 500ms))
        << "reported complete with its frames in the device's buffer";
  }
  void TearDown() override {
    link_.reset();
    DownloadsTest::TearDown();
  }

  const std::string content_ = Pattern(3 << 19, 7);
  ts::LogCapture log_;
  std::unique_ptr<StalledLink> link_;
};

// When the link comes back, the file arrives whole with its end, and
// "transfer.complete" follows on "status".
TEST_F(StalledDownloadTest, TheReportWaitsUntilTheFramesAreOnTheirWay) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  ASSERT_NO_FATAL_FAILURE(StartStalled());
  if (IsSkipped()) return;
  Result<std::string> hash = staging::sha256File(base_.File("stall/big.bin"));
  ASSERT_TRUE(hash);
  link_->Lift();
  ASSERT_TRUE(
      WaitFrames([](const Received& r) { return r.transfers.count(1) != 0 && r.transfers.at(1).end >= 0; },
                 ts::Scaled(30s)));
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, ts::Scaled(10s), [&] { return !status_.empty(); }));
  EXPECT_EQ(status_,
            std::vector<json>{json({{"op", "transfer.complete"}, {"transferId", 1}, {"message", *hash}})});
  const Received::Transfer& t = received_.transfers[1];
  EXPECT_FALSE(t.bad_offset);
  EXPECT_EQ(t.data, content_);
  EXPECT_EQ(t.end, static_cast<std::int64_t>(content_.size()));
  EXPECT_TRUE(sent_.empty()) << "nothing fell back to \"control\"";
  EXPECT_EQ(log_.Count(kLogDownloadComplete), 1);
}

// When the device closes "file" instead (as the tunnel does on a channel
// error), the download fails rather than being reported complete.
TEST_F(StalledDownloadTest, AChannelClosedWithTheFramesStillThereFailsTheDownload) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  ASSERT_NO_FATAL_FAILURE(StartStalled());
  if (IsSkipped()) return;
  device_file_->Close();
  ASSERT_TRUE(log_.WaitFor(kLogDownloadError, ts::Scaled(10s)));
  EXPECT_EQ(log_.Count(kLogDownloadComplete), 0);
  EXPECT_TRUE(ts::Eventually([&] { return manager_->activeDownloadIDs().empty(); }, ts::Scaled(5s)));
}

TEST(DownloadsWithoutThreads, EachDownloadFailsAndTheNextTakesItsPlace) {
  ts::TempDir base;
  for (int i = 0; i < 300; ++i) ts::WriteFileWithParents(base.File("many/" + std::to_string(1000 + i)), "x");
  std::mutex mu;
  std::vector<json> sent;
  auto manager = std::make_shared<Manager>(
      [&](const nlohmann::ordered_json& envelope) {
        std::lock_guard lock(mu);
        sent.push_back(json::parse(envelope["message"].dump()));
        return Ok();
      },
      testing::test_executors::TestExecutors::Get().blocking());
  manager->SetBaseDir(base.str());
  ControlMessage m;
  m.Op = protocol::kOpDownloadRequest;
  m.Entry = "many";
  manager->HandleControl(m);
  std::lock_guard lock(mu);
  ASSERT_EQ(sent.size(), 301u);
  EXPECT_EQ(sent[0]["op"], "download.manifest");
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], json({{"op", "transfer.error"},
                             {"transferId", i},
                             {"error", {{"message", "file transfer failed"}}}}));
  }
  EXPECT_TRUE(manager->activeDownloadIDs().empty());
  EXPECT_TRUE(manager->queuedDownloadIDs().empty());
}

}  // namespace
}  // namespace lumora::file_transfer::manager
