#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/sender/sender.hpp"
#include "file_transfer/staging/staging.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::sender {
namespace {

using namespace std::chrono_literals;
namespace ts = testing::test_support;
using protocol::FrameType;

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SentFrame {
  FrameType type;
  std::uint64_t id;
  std::int64_t offset;
  std::string payload;
};

// Keeps every frame; `fail_at` makes the n-th send fail.
struct Recorder {
  std::mutex mu;
  std::vector<SentFrame> frames;
  int fail_at = -1;

  FrameSender Sender() {
    return [this](FrameType type, std::uint64_t id, std::int64_t offset, std::string_view payload) -> Status {
      std::lock_guard lock(mu);
      if (static_cast<int>(frames.size()) == fail_at) return Error("channel closed");
      frames.push_back({type, id, offset, std::string(payload)});
      return Ok();
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

protocol::FileHeader Header(std::string name, std::string path) {
  protocol::FileHeader h;
  h.Name = std::move(name);
  h.Path = std::move(path);
  h.Size = 12345;  // replaced by the size of the open source
  return h;
}

TEST(FileSender, SendsStartChunksAndEndWithTheHashOfTheBytesSent) {
  ts::TempDir dir;
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::pair<std::int64_t, std::size_t>> chunks;  // offset, length
  };
  const std::vector<Case> cases = {
      {"empty.bin", "", {}},
      {"big.bin", data, {{0, 32768}, {32768, 32768}, {65536, 32768}, {98304, 1696}}},
      {"exact.bin", data.substr(0, 32768), {{0, 32768}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::WriteFile(dir.File(c.name), c.content);
    Result<std::shared_ptr<FileSender>> s = NewFileSender(dir.File(c.name), Header(c.name, "docs"), 7);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->Header().Size, static_cast<std::int64_t>(c.content.size()));
    Recorder r;
    Result<std::string> hash = (*s)->Send(r.Sender());
    ASSERT_TRUE(hash) << hash.error().message();
    Result<std::string> expected = staging::sha256File(dir.File(c.name));
    ASSERT_TRUE(expected);
    EXPECT_EQ(*hash, *expected);
    if (c.content.empty()) {
      EXPECT_EQ(*hash, kEmptySha256);
    }

    ASSERT_EQ(r.frames.size(), c.chunks.size() + 2);
    const SentFrame& start = r.frames.front();
    EXPECT_EQ(start.type, FrameType::kStart);
    EXPECT_EQ(start.id, 7u);
    EXPECT_EQ(start.offset, 0);
    EXPECT_EQ(start.payload,
              nlohmann::json({{"name", c.name}, {"path", "docs"}, {"size", c.content.size()}}).dump());
    std::string joined;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const SentFrame& f = r.frames[i + 1];
      EXPECT_EQ(f.type, FrameType::kChunk);
      EXPECT_EQ(f.offset, c.chunks[i].first);
      EXPECT_EQ(f.payload.size(), c.chunks[i].second);
      joined += f.payload;
    }
    EXPECT_EQ(joined, c.content);
    const SentFrame& end = r.frames.back();
    EXPECT_EQ(end.type, FrameType::kEnd);
    EXPECT_EQ(end.offset, static_cast<std::int64_t>(c.content.size()));
    EXPECT_TRUE(end.payload.empty());

    (*s)->Close();
    Result<std::string> again = (*s)->Send(r.Sender());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "sender closed");
  }
}

TEST(FileSender, OnlyRegularFilesAreOpenedAndLinksAreReadThrough) {
  ts::TempDir dir;
  ts::WriteFile(dir.File("target.txt"), "0123456789");
  ASSERT_EQ(::symlink("target.txt", dir.File("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.File("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo", dir.File("fifo-link").c_str()), 0);

  // A link: the target's content and size, the link's name.
  Result<std::shared_ptr<FileSender>> link = NewFileSender(dir.File("link"), Header("link", "."), 1);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ((*link)->Header().Size, 10);
  Recorder r;
  ASSERT_TRUE((*link)->Send(r.Sender()));
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[1].payload, "0123456789");

  // A named pipe without a writer is opened without blocking and refused.
  for (const char* name : {"fifo", "fifo-link"}) {
    SCOPED_TRACE(name);
    auto opened =
        std::async(std::launch::async, [&] { return NewFileSender(dir.File(name), Header(name, "."), 2); });
    ASSERT_EQ(opened.wait_for(ts::Scaled(5s)), std::future_status::ready) << "the open blocked";
    Result<std::shared_ptr<FileSender>> fifo = opened.get();
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().code(), kCodeNotRegularFile);
  }
  Result<std::shared_ptr<FileSender>> dir_sender = NewFileSender(dir.str(), Header("d", "."), 3);
  ASSERT_FALSE(dir_sender);
  EXPECT_EQ(dir_sender.error().code(), kCodeNotRegularFile);

  Result<std::shared_ptr<FileSender>> dangling =
      NewFileSender(dir.File("dangling"), Header("dangling", "."), 4);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().code().empty());
  EXPECT_EQ(dangling.error().message(), "open \"" + dir.File("dangling") + "\": No such file or directory");
}

TEST(FileSender, PauseResumeCancelAndStop) {
  ts::TempDir dir;
  ts::WriteFile(dir.File("f"), std::string(3 * 32768, 'x'));
  auto make = [&] {
    Result<std::shared_ptr<FileSender>> s = NewFileSender(dir.File("f"), Header("f", "."), 9);
    EXPECT_TRUE(s);
    return *s;
  };

  {
    // Paused before it starts: the start frame goes, then it waits for a
    // resume; a second resume while running changes nothing.
    std::shared_ptr<FileSender> s = make();
    s->Pause();
    s->Pause();
    Recorder r;
    auto done = std::async(std::launch::async, [&] { return s->Send(r.Sender()); });
    ASSERT_TRUE(ts::Eventually([&] { return r.Count() == 1; }, ts::Scaled(5s)));
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(r.Count(), 1u);
    s->Resume();
    s->Resume();
    ASSERT_EQ(done.wait_for(ts::Scaled(5s)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(r.Count(), 5u);
  }
  {
    // Cancelled while paused.
    std::shared_ptr<FileSender> s = make();
    s->Pause();
    Recorder r;
    auto done = std::async(std::launch::async, [&] { return s->Send(r.Sender()); });
    ASSERT_TRUE(ts::Eventually([&] { return r.Count() == 1; }, ts::Scaled(5s)));
    s->Cancel();
    ASSERT_EQ(done.wait_for(ts::Scaled(5s)), std::future_status::ready);
    Result<std::string> got = done.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "transfer cancelled");
  }
  {
    // A pending cancel ends it after the start frame.
    std::shared_ptr<FileSender> s = make();
    s->Cancel();
    Recorder r;
    Result<std::string> got = s->Send(r.Sender());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "transfer cancelled");
    EXPECT_EQ(r.frames.size(), 1u);
  }
  {
    // The tunnel's end stops a paused one.
    std::shared_ptr<FileSender> s = make();
    s->Pause();
    Recorder r;
    auto done = std::async(std::launch::async, [&] { return s->Send(r.Sender()); });
    ASSERT_TRUE(ts::Eventually([&] { return r.Count() == 1; }, ts::Scaled(5s)));
    s->Stop();
    ASSERT_EQ(done.wait_for(ts::Scaled(5s)), std::future_status::ready);
    Result<std::string> got = done.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "download stopped");
  }
  {
    // A failed frame send is the result.
    std::shared_ptr<FileSender> s = make();
    Recorder r;
    r.fail_at = 2;
    Result<std::string> got = s->Send(r.Sender());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "channel closed");
  }
}

}  // namespace
}  // namespace lumora::file_transfer::sender
