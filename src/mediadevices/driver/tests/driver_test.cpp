#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mediadevices/driver/driver.hpp"
#include "mediadevices/driver/manager.hpp"
#include "mediadevices/frames/image.hpp"

namespace lumora::mediadevices::driver {
namespace {

// What a fake adapter was asked to do, and how it answers.
struct Script {
  int opens = 0;
  int closes = 0;
  int records = 0;
  std::string open_error;
  std::string close_error;
  std::string record_error;
};

class FakeAdapter : public Adapter {
 public:
  explicit FakeAdapter(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  lumora::Status Close() override {
    ++script_->closes;
    if (!script_->close_error.empty()) return Error(script_->close_error);
    return Ok();
  }
  lumora::Status Open() override {
    ++script_->opens;
    if (!script_->open_error.empty()) return Error(script_->open_error);
    return Ok();
  }
  std::vector<prop::Media> Properties() override {
    prop::Media a, b;
    a.DeviceID = "X11Screen0";
    a.Width = 1920;
    b.DeviceID = "X11Screen0";
    b.Width = 1280;
    return {a, b};
  }

 protected:
  std::shared_ptr<Script> script_;
};

class VideoAdapter : public FakeAdapter, public VideoRecorder {
 public:
  using FakeAdapter::FakeAdapter;
  Result<std::shared_ptr<frames::video::Reader>> VideoRecord(const prop::Media&) override {
    ++script_->records;
    if (!script_->record_error.empty()) return Error(script_->record_error);
    return std::shared_ptr<frames::video::Reader>(
        std::make_shared<frames::video::ReaderFunc>([] { return frames::video::ReadResult{}; }));
  }
};

class AudioAdapter final : public FakeAdapter, public AudioRecorder {
 public:
  using FakeAdapter::FakeAdapter;
  Result<std::shared_ptr<audio::Reader>> AudioRecord(const prop::Media&) override {
    ++script_->records;
    if (!script_->record_error.empty()) return Error(script_->record_error);
    return std::shared_ptr<audio::Reader>();
  }
};

class BothAdapter final : public VideoAdapter, public AudioRecorder {
 public:
  using VideoAdapter::VideoAdapter;
  Result<std::shared_ptr<audio::Reader>> AudioRecord(const prop::Media&) override {
    return std::shared_ptr<audio::Reader>();
  }
};

class AvailableAdapter final : public VideoAdapter, public AvailabilityAdapter {
 public:
  using VideoAdapter::VideoAdapter;
  Result<bool> IsAvailable() override { return true; }
};

Info ScreenInfo(std::string label) {
  return Info{.Label = std::move(label),
              .DeviceType = "screen",
              .Priority = 1.5f,
              .Bounds = frames::Rect(0, 0, 800, 600),
              .Name = "screen-name"};
}

// Registers one adapter in a fresh registry and returns its driver.
struct Registered {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Manager manager;
  std::shared_ptr<Driver> driver;

  template <typename A = VideoAdapter>
  static std::unique_ptr<Registered> Make() {
    auto r = std::make_unique<Registered>();
    EXPECT_TRUE(r->manager.Register(std::make_shared<A>(r->script), ScreenInfo("X11Screen0")).has_value());
    auto all = r->manager.Query(FilterAnd());
    EXPECT_EQ(all.size(), 1u);
    if (!all.empty()) r->driver = all[0];
    return r;
  }
};

lumora::Status Record(Driver& d) {
  auto* rec = dynamic_cast<VideoRecorder*>(&d);
  if (rec == nullptr) return Error("not a video recorder");
  Result<std::shared_ptr<frames::video::Reader>> r = rec->VideoRecord(prop::Media{});
  if (!r) return std::move(r).error();
  if (*r == nullptr) return Error("no reader");
  return Ok();
}

std::string Text(const lumora::Status& s) { return s.has_value() ? "ok" : s.error().message(); }

// Each case runs steps on a fresh driver; after every step the returned
// text, the state and the adapter's counters are checked.
TEST(DriverStateTest, TransitionsAndTheirErrors) {
  enum Op { kOpen, kClose, kRecord };
  struct Step {
    Op op;
    std::string want;  // "ok" or the error text
    std::string state;
    int opens, closes, records;
  };
  struct Case {
    const char* name;
    Script script;
    std::vector<Step> steps;
  };
  const std::string opened(kErrAlreadyOpened), closed(kErrClosed), running(kErrAlreadyRunning);
  const std::vector<Case> cases = {
      {"open twice", {}, {{kOpen, "ok", "opened", 1, 0, 0}, {kOpen, opened, "opened", 1, 0, 0}}},
      {"record on a closed driver closes the adapter", {}, {{kRecord, closed, "closed", 0, 1, 0}}},
      {"open, record, record again",
       {},
       {{kOpen, "ok", "opened", 1, 0, 0},
        {kRecord, "ok", "running", 1, 0, 1},
        {kOpen, opened, "running", 1, 0, 1},
        {kRecord, running, "closed", 1, 1, 1},
        {kOpen, "ok", "opened", 2, 1, 1}}},
      {"failing record leaves the driver closed",
       {.record_error = "no capture"},
       {{kOpen, "ok", "opened", 1, 0, 0}, {kRecord, "no capture", "closed", 1, 1, 1}}},
      {"failing open keeps the state",
       {.open_error = "no display"},
       {{kOpen, "no display", "closed", 1, 0, 0}, {kRecord, closed, "closed", 1, 1, 0}}},
      {"failing close keeps the state",
       {.close_error = "busy"},
       {{kOpen, "ok", "opened", 1, 0, 0},
        {kClose, "busy", "opened", 1, 1, 0},
        {kRecord, "ok", "running", 1, 1, 1}}},
      {"closing a closed driver closes the adapter again",
       {},
       {{kClose, "ok", "closed", 0, 1, 0}, {kClose, "ok", "closed", 0, 2, 0}}},
      {"running to closed",
       {},
       {{kOpen, "ok", "opened", 1, 0, 0},
        {kRecord, "ok", "running", 1, 0, 1},
        {kClose, "ok", "closed", 1, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Registered::Make();
    ASSERT_NE(r->driver, nullptr);
    *r->script = c.script;
    EXPECT_EQ(r->driver->Status(), "closed");
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      lumora::Status got = s.op == kOpen    ? r->driver->Open()
                           : s.op == kClose ? r->driver->Close()
                                            : Record(*r->driver);
      EXPECT_EQ(Text(got), s.want);
      EXPECT_EQ(r->driver->Status(), s.state);
      EXPECT_EQ(r->script->opens, s.opens);
      EXPECT_EQ(r->script->closes, s.closes);
      EXPECT_EQ(r->script->records, s.records);
    }
  }
}

TEST(DriverStateTest, AudioRecordFollowsTheSameRules) {
  auto r = Registered::Make<AudioAdapter>();
  auto* rec = dynamic_cast<AudioRecorder*>(r->driver.get());
  ASSERT_NE(rec, nullptr);
  Result<std::shared_ptr<audio::Reader>> refused = rec->AudioRecord(prop::Media{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid state: driver is closed");
  EXPECT_EQ(r->script->closes, 1);
  ASSERT_TRUE(r->driver->Open().has_value());
  EXPECT_TRUE(rec->AudioRecord(prop::Media{}).has_value());
  EXPECT_EQ(r->driver->Status(), "running");
}

TEST(DriverTest, PropertiesAreEmptyUntilOpenedThenCarryTheDriverId) {
  auto r = Registered::Make();
  EXPECT_TRUE(r->driver->Properties().empty());
  ASSERT_TRUE(r->driver->Open().has_value());
  std::vector<prop::Media> props = r->driver->Properties();
  ASSERT_EQ(props.size(), 2u);
  for (const prop::Media& m : props) EXPECT_EQ(m.DeviceID, r->driver->ID());
  EXPECT_EQ(props[0].Width, 1920) << "the adapter's order";
  EXPECT_EQ(props[1].Width, 1280);
  ASSERT_TRUE(r->driver->Close().has_value());
  EXPECT_TRUE(r->driver->Properties().empty());
}

TEST(DriverTest, InfoAndIdAreThoseOfTheRegistration) {
  auto r = Registered::Make();
  Info info = r->driver->Info();
  EXPECT_EQ(info.Label, "X11Screen0");
  EXPECT_EQ(info.DeviceType, "screen");
  EXPECT_EQ(info.Priority, 1.5f);
  EXPECT_EQ(info.Bounds, frames::Rect(0, 0, 800, 600));
  EXPECT_EQ(info.Name, "screen-name");
  static const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(r->driver->ID(), kUuid4)) << r->driver->ID();
}

TEST(DriverTest, Availability) {
  auto plain = Registered::Make();
  auto* a = dynamic_cast<AvailabilityAdapter*>(plain->driver.get());
  ASSERT_NE(a, nullptr) << "every driver offers IsAvailable";
  Result<bool> unknown = a->IsAvailable();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "not implemented");

  auto available = Registered::Make<AvailableAdapter>();
  Result<bool> yes = dynamic_cast<AvailabilityAdapter&>(*available->driver).IsAvailable();
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
}

TEST(ManagerTest, RegisterWrapsEachRecorderKind) {
  Manager m;
  auto script = std::make_shared<Script>();
  ASSERT_TRUE(m.Register(std::make_shared<VideoAdapter>(script), ScreenInfo("video")).has_value());
  ASSERT_TRUE(m.Register(std::make_shared<AudioAdapter>(script), Info{.Label = "audio", .DeviceType = "mic"})
                  .has_value());
  ASSERT_TRUE(m.Register(std::make_shared<BothAdapter>(script), ScreenInfo("both")).has_value());

  auto labels = [&](const FilterFn& f) {
    std::set<std::string> out;
    for (const auto& d : m.Query(f)) out.insert(d->Info().Label);
    return out;
  };
  EXPECT_EQ(labels(FilterVideoRecorder()), (std::set<std::string>{"video", "both"}));
  EXPECT_EQ(labels(FilterAudioRecorder()), (std::set<std::string>{"audio"})) << "both counts as video";
  EXPECT_EQ(labels(FilterAnd()), (std::set<std::string>{"video", "audio", "both"}));
  EXPECT_EQ(labels(nullptr), labels(FilterAnd()));
}

TEST(ManagerTest, AnAdapterWithoutARecorderIsRefused) {
  Manager m;
  lumora::Status s =
      m.Register(std::make_shared<FakeAdapter>(std::make_shared<Script>()), ScreenInfo("none"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "adapter has to be either VideoRecorder/AudioRecorder");
  EXPECT_EQ(Text(m.Register(nullptr, ScreenInfo("null"))), kErrNotRecorder);
  EXPECT_TRUE(m.Query(FilterAnd()).empty());
}

TEST(ManagerTest, FiltersSelectScreenCaptureDrivers) {
  Manager m;
  auto script = std::make_shared<Script>();
  ASSERT_TRUE(m.Register(std::make_shared<VideoAdapter>(script), ScreenInfo("screen 1")).has_value());
  ASSERT_TRUE(m.Register(std::make_shared<VideoAdapter>(script), ScreenInfo("screen 2")).has_value());
  ASSERT_TRUE(
      m.Register(std::make_shared<VideoAdapter>(script), Info{.Label = "camera", .DeviceType = "camera"})
          .has_value());
  ASSERT_TRUE(
      m.Register(std::make_shared<AudioAdapter>(script), Info{.Label = "audio", .DeviceType = "screen"})
          .has_value());

  auto labels = [&](const FilterFn& f) {
    std::set<std::string> out;
    for (const auto& d : m.Query(f)) out.insert(d->Info().Label);
    return out;
  };
  EXPECT_EQ(labels(FilterAnd(FilterVideoRecorder(), FilterDeviceType("screen"))),
            (std::set<std::string>{"screen 1", "screen 2"}));
  EXPECT_EQ(labels(FilterAnd(FilterVideoRecorder(), FilterNot(FilterDeviceType("screen")))),
            (std::set<std::string>{"camera"}));
  EXPECT_TRUE(labels(FilterDeviceType("Screen")).empty()) << "exact text";

  int evaluated = 0;
  FilterFn counting = [&](const Driver&) { return ++evaluated, true; };
  (void)m.Query(FilterAnd(FilterDeviceType("camera"), counting));
  EXPECT_EQ(evaluated, 1) << "evaluation stops at the first false filter";
}

TEST(ManagerTest, SameAdapterTwiceGivesTwoDriversAndDeleteRemovesOne) {
  Manager m;
  auto adapter = std::make_shared<VideoAdapter>(std::make_shared<Script>());
  ASSERT_TRUE(m.Register(adapter, ScreenInfo("a")).has_value());
  ASSERT_TRUE(m.Register(adapter, ScreenInfo("a")).has_value());
  auto all = m.Query(FilterAnd());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0]->ID(), all[1]->ID());

  m.Delete("00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(m.Query(FilterAnd()).size(), 2u) << "an unknown id changes nothing";
  m.Delete(all[0]->ID());
  auto left = m.Query(FilterAnd());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->ID(), all[1]->ID());
  EXPECT_TRUE(all[0]->Open().has_value()) << "a deleted driver handed out before stays usable";
}

TEST(ManagerTest, OneProcessWideRegistry) { EXPECT_EQ(&GetManager(), &GetManager()); }

TEST(ManagerTest, ConcurrentRegisterQueryDelete) {
  Manager m;
  auto script = std::make_shared<Script>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<bool> failed = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string label = std::to_string(t) + "/" + std::to_string(i);
        if (!m.Register(std::make_shared<VideoAdapter>(script), ScreenInfo(label)).has_value()) failed = true;
        for (const auto& d : m.Query(FilterDeviceType("screen"))) {
          if (d->Info().Label == label) {
            (void)d->Status();
            m.Delete(d->ID());
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  EXPECT_TRUE(m.Query(FilterAnd()).empty());
}

// An adapter that records how many of its operations run at once; each
// one lasts a little, so that overlapping callers would meet inside it.
class OverlapAdapter final : public Adapter, public VideoRecorder {
 public:
  lumora::Status Close() override { return Inside(); }
  lumora::Status Open() override { return Inside(); }
  std::vector<prop::Media> Properties() override {
    (void)Inside();
    return {prop::Media{}};
  }
  Result<std::shared_ptr<frames::video::Reader>> VideoRecord(const prop::Media&) override {
    (void)Inside();
    return std::shared_ptr<frames::video::Reader>(
        std::make_shared<frames::video::ReaderFunc>([] { return frames::video::ReadResult{}; }));
  }
  int MostAtOnce() const { return most_.load(); }

 private:
  lumora::Status Inside() {
    const int now = ++inside_;
    int most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside_;
    return Ok();
  }
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
};

// A track's end closes its driver from its own thread while a selection on
// another opens, reads and closes the same driver, and a new recording
// starts: the adapter sees one operation at a time.
TEST(DriverTest, OperationsFromSeveralThreadsNeverOverlapInTheAdapter) {
  Manager m;
  auto adapter = std::make_shared<OverlapAdapter>();
  ASSERT_TRUE(m.Register(adapter, ScreenInfo("X11Screen0")).has_value());
  const std::vector<std::shared_ptr<Driver>> all = m.Query(FilterAnd());
  ASSERT_EQ(all.size(), 1u);
  const std::shared_ptr<Driver> d = all[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::thread selection([&] {
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
      (void)d->Open();
      (void)d->Properties();
      (void)Record(*d);
    }
  });
  std::thread ends([&] {
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) (void)d->Close();
  });
  selection.join();
  ends.join();
  EXPECT_EQ(adapter->MostAtOnce(), 1);
}

}  // namespace
}  // namespace lumora::mediadevices::driver
