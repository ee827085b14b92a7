// The back-end against a scripted compositor: the cases a real compositor
// does not show on demand.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/wayland_clipboard/backend.hpp"
#include "desktop/wayland_clipboard_wire/wire.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "testing/fake_wayland_compositor/fake_wayland_compositor.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::desktop::wayland_clipboard {
namespace {

namespace wire = desktop::wayland_clipboard_wire;
using testing::fake_wayland_compositor::Bound;
using testing::fake_wayland_compositor::FakeClient;
using testing::fake_wayland_compositor::FakeCompositor;
using testing::fake_wayland_compositor::Global;
using testing::fake_wayland_compositor::OwnedFd;
using testing::test_support::LogCapture;
using testing::test_support::ScopedEnv;
using namespace std::chrono_literals;

const std::vector<Global> kGlobals = {{"wl_seat", 7}, {"zwlr_data_control_manager_v1", 2}};

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

class BackendFakeTest : public ::testing::Test {
 protected:
  BackendFakeTest() : env_("XDG_SESSION_TYPE", "wayland") {
    // A write into a pipe the back-end stopped reading fails instead.
    ::signal(SIGPIPE, SIG_IGN);
    env_.Set("XDG_RUNTIME_DIR", compositor_.Dir().c_str());
    env_.Set("WAYLAND_DISPLAY", "wayland-0");
  }

  // Creates the back-end, serving its probe.
  std::unique_ptr<waylandDesktopClipboardBackend> Create() {
    auto pending =
        std::async(std::launch::async, [this] { return newWaylandDesktopClipboardBackend(threads_); });
    auto probe = compositor_.Accept();
    EXPECT_TRUE(probe && probe->ServeSetup(kGlobals));
    EXPECT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto backend = pending.get();
    EXPECT_TRUE(backend) << (backend ? "" : backend.error().message());
    return backend ? std::move(*backend) : nullptr;
  }

  // Starts the watch and serves its set-up; `initial` (when given) is the
  // selection announced during the first round trip.
  std::shared_ptr<clipboard::ClipboardUpdates> StartWatch(waylandDesktopClipboardBackend& backend,
                                                          const std::optional<std::string>& initial) {
    auto updates = backend.Watch(stop_.get_token());
    watch_ = compositor_.Accept();
    EXPECT_TRUE(watch_);
    if (!watch_) return updates;
    auto bound = watch_->ServeSetup(kGlobals);
    EXPECT_TRUE(bound);
    device_ = bound ? bound->device : 0;
    auto callback = watch_->ReadUntilSync();
    EXPECT_TRUE(callback);
    if (initial) Select({"text/plain;charset=utf-8"}, *initial);
    watch_->Done(*callback);
    return updates;
  }

  // Announces a new selection with these types; when `text` is given,
  // answers the receive request with it. The receive's MIME type.
  std::string Select(const std::vector<std::string>& mimes, const std::optional<std::string>& text,
                     OwnedFd* keep_open = nullptr) {
    const std::uint32_t offer = next_offer_++;
    watch_->Send(device_, wire::op::kDeviceDataOffer, wire::WaylandArgs().Uint(offer).Bytes());
    for (const auto& m : mimes)
      watch_->Send(offer, wire::op::kOfferOffer, wire::WaylandArgs().String(m).Bytes());
    watch_->Send(device_, wire::op::kDeviceSelection, wire::WaylandArgs().Uint(offer).Bytes());
    if (!text) return {};
    auto receive = watch_->Read();
    EXPECT_TRUE(receive && receive->object_id == offer && receive->opcode == wire::op::kOfferReceive &&
                receive->fds.size() == 1);
    if (!receive || receive->fds.empty()) return {};
    if (keep_open != nullptr) {
      *keep_open = std::move(receive->fds[0]);
    } else {
      // The back-end stops reading a text over the limit: the rest fails.
      std::size_t done = 0;
      while (done < text->size()) {
        const ssize_t n = ::write(receive->fds[0].Get(), text->data() + done, text->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      receive->fds[0].Reset();
    }
    auto destroy = watch_->Read(keep_open != nullptr ? 10s : 5s);
    EXPECT_TRUE(destroy && destroy->object_id == offer && destroy->opcode == wire::op::kOfferDestroy);
    return receive->String(0);
  }

  // Serves the set-up of an offered text up to its sync; the source's id
  // and the callback's.
  std::pair<std::uint32_t, std::uint32_t> ServeSource(FakeClient& fake) {
    auto bound = fake.ServeSetup(kGlobals);
    EXPECT_TRUE(bound);
    std::vector<testing::fake_wayland_compositor::Request> seen;
    auto callback = fake.ReadUntilSync(&seen);
    EXPECT_TRUE(callback);
    EXPECT_EQ(seen.size(), 7u);  // create_data_source, 5 offers, set_selection
    if (seen.size() != 7u) return {0, 0};
    std::vector<std::string> offered;
    for (std::size_t i = 1; i < 6; ++i) offered.push_back(seen[i].String(0));
    EXPECT_EQ(offered,
              std::vector<std::string>(waylandClipboardTextMIMEs.begin(), waylandClipboardTextMIMEs.end()));
    EXPECT_EQ(seen[6].Uint(0), seen[0].Uint(0));
    return {seen[0].Uint(0), callback.value_or(0)};
  }

  // The back-end offers `text`, and a fake compositor takes the offer: its
  // connection to the back-end (null when none came) and the source's id.
  std::pair<std::unique_ptr<FakeClient>, std::uint32_t> Offer(waylandDesktopClipboardBackend& backend,
                                                              const std::string& text) {
    auto written = std::async(std::launch::async, [&] { return backend.Write(text); });
    auto fake = compositor_.Accept();
    EXPECT_TRUE(fake);
    if (!fake) return {nullptr, 0};
    auto [source, callback] = ServeSource(*fake);
    fake->Done(callback);
    EXPECT_EQ(written.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(written.get());
    return {std::move(fake), source};
  }

  // The process's joiner: it outlives every back-end.
  foundation::io_threads::ThreadJoiner threads_;
  LogCapture log_;
  FakeCompositor compositor_;
  ScopedEnv env_;
  std::stop_source stop_;
  std::unique_ptr<FakeClient> watch_;
  std::uint32_t device_ = 0;
  std::uint32_t next_offer_ = 0xff000000;
};

TEST_F(BackendFakeTest, CreationNeedsAWaylandSession) {
  struct Case {
    const char* session;
    const char* runtime;
    const char* display;
    std::string_view want;
  } cases[] = {
      {"x11", "/run/user/1", "wayland-0", kNotWayland},
      {nullptr, "/run/user/1", "wayland-0", kNotWayland},
      {" Wayland ", " ", "wayland-0", kNoDisplay},
      {"wayland", "/run/user/1", "", kNoDisplay},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_SESSION_TYPE", c.session);
    env.Set("XDG_RUNTIME_DIR", c.runtime);
    env.Set("WAYLAND_DISPLAY", c.display);
    auto backend = newWaylandDesktopClipboardBackend(threads_);
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().message(), c.want);
  }
  // The probe's error is the result.
  auto pending =
      std::async(std::launch::async, [this] { return newWaylandDesktopClipboardBackend(threads_); });
  auto probe = compositor_.Accept();
  ASSERT_TRUE(probe);
  probe->ServeRegistry({{"wl_seat", 7}});
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto backend = pending.get();
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().message(),
            "Wayland compositor does not expose a supported data-control protocol (requires "
            "ext_data_control_manager_v1 or zwlr_data_control_manager_v1)");
}

TEST_F(BackendFakeTest, WatchDeliversNewTextsOnly) {
  auto backend = Create();
  ASSERT_TRUE(backend);
  auto updates = StartWatch(*backend, "before");
  // The offer's best text type is asked for.
  EXPECT_EQ(Select({"STRING", "text/plain"}, "one"), "text/plain");
  EXPECT_EQ(updates->Pop(stop_.get_token(), 5s), "one");
  // The same text again, the primary selection and a selection without a
  // text type are not delivered; the text after the image is.
  EXPECT_EQ(Select({"STRING"}, "one"), "STRING");
  watch_->Send(device_, wire::op::kDeviceDataOffer, wire::WaylandArgs().Uint(77).Bytes());
  watch_->Send(77, wire::op::kOfferOffer, wire::WaylandArgs().String("text/plain").Bytes());
  watch_->Send(device_, wire::op::kDevicePrimarySelection, wire::WaylandArgs().Uint(77).Bytes());
  auto destroy = watch_->Read();
  ASSERT_TRUE(destroy);
  EXPECT_EQ(destroy->object_id, 77u);
  EXPECT_EQ(destroy->opcode, wire::op::kOfferDestroy);
  Select({"image/png"}, std::nullopt);
  destroy = watch_->Read();
  ASSERT_TRUE(destroy);
  EXPECT_EQ(destroy->opcode, wire::op::kOfferDestroy);
  EXPECT_EQ(Select({"UTF8_STRING"}, "one"), "UTF8_STRING");
  EXPECT_EQ(updates->Pop(stop_.get_token(), 5s), "one");
  EXPECT_FALSE(updates->Pop(stop_.get_token(), 100ms));
}

TEST_F(BackendFakeTest, SilentOwnerIsAbandonedAndTheWatchGoesOn) {
  auto backend = Create();
  ASSERT_TRUE(backend);
  auto updates = StartWatch(*backend, std::nullopt);
  OwnedFd held;
  const auto started = std::chrono::steady_clock::now();
  Select({"text/plain"}, "", &held);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  EXPECT_TRUE(log_.WaitFor(kTransferTimedOut, 5s));
  EXPECT_TRUE(log_.HasLine("info", kSelectionUnreadable));
  // Over the limit is refused too; the watch still goes on.
  Select({"text/plain"}, std::string(kWaylandClipboardLimit + 1, 'x'));
  EXPECT_TRUE(log_.WaitFor("Wayland clipboard text exceeds 1048576 bytes", 5s));
  Select({"text/plain"}, "after");
  EXPECT_EQ(updates->Pop(stop_.get_token(), 5s), "after");
}

TEST_F(BackendFakeTest, FinishedDeviceClosesTheBackend) {
  auto backend = Create();
  ASSERT_TRUE(backend);
  auto updates = StartWatch(*backend, std::nullopt);
  watch_->Send(device_, wire::op::kDeviceFinished, {});
  EXPECT_FALSE(updates->Pop(stop_.get_token(), 5s));
  EXPECT_TRUE(updates->Closed());
  EXPECT_TRUE(log_.HasLine("info", kWatchStopped));
  EXPECT_TRUE(log_.HasLine("error", kDeviceInvalidated));
  EXPECT_EQ(backend->Write("late").error().message(), kBackendClosed);
  EXPECT_TRUE(watch_->WaitClosed(5s));
}

TEST_F(BackendFakeTest, WatchEndsWithItsContext) {
  auto backend = Create();
  ASSERT_TRUE(backend);
  auto updates = StartWatch(*backend, std::nullopt);
  stop_.request_stop();
  EXPECT_TRUE(watch_->WaitClosed(5s));
  EXPECT_FALSE(updates->Pop({}, 5s));
  EXPECT_TRUE(updates->Closed());
  EXPECT_FALSE(log_.HasLine("info", kWatchStopped));
  EXPECT_EQ(backend->Write("late").error().message(), kBackendClosed);
}

TEST_F(BackendFakeTest, OfferedTextServesUpToEightPastes) {
  auto backend = Create();
  ASSERT_TRUE(backend);
  // Larger than a pipe holds, so that unread transfers stay in progress.
  const std::string text(300000, 'p');
  auto [fake, source] = Offer(*backend, text);
  ASSERT_TRUE(fake);

  std::vector<OwnedFd> readers;
  for (int i = 0; i < 9; ++i) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    readers.emplace_back(ends[0]);
    fake->Send(source, wire::op::kSourceSend,
               wire::WaylandArgs().String(i % 2 ? "UTF8_STRING" : "text/plain").Bytes(), ends[1]);
    ::close(ends[1]);
  }
  // The ninth is closed unwritten while eight are in progress.
  EXPECT_EQ(ReadAll(readers[8].Get()), "");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ReadAll(readers[i].Get()).size(), text.size()) << i;
  // A type outside the text types gets nothing.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  OwnedFd image(ends[0]);
  fake->Send(source, wire::op::kSourceSend, wire::WaylandArgs().String("image/png").Bytes(), ends[1]);
  ::close(ends[1]);
  EXPECT_EQ(ReadAll(image.Get()), "");
  // A send without a descriptor ends the source.
  fake->Send(source, wire::op::kSourceSend, wire::WaylandArgs().String("text/plain").Bytes());
  EXPECT_TRUE(fake->WaitClosed(5s));
}

TEST_F(BackendFakeTest, DestructionWaitsForATransferInProgressAndLeavesTheJoinerRunning) {
  auto backend = Create();
  ASSERT_TRUE(backend);
  auto updates = StartWatch(*backend, std::nullopt);
  // Larger than a pipe holds: the transfer waits for a reader that never comes.
  const std::string text(300000, 't');
  auto [fake, source] = Offer(*backend, text);
  ASSERT_TRUE(fake);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  OwnedFd reader(ends[0]);
  fake->Send(source, wire::op::kSourceSend, wire::WaylandArgs().String("text/plain").Bytes(), ends[1]);
  ::close(ends[1]);
  pollfd p{reader.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the transfer has started

  const auto started = std::chrono::steady_clock::now();
  backend.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_TRUE(watch_->WaitClosed(5s));
  EXPECT_TRUE(fake->WaitClosed(5s));
  EXPECT_TRUE(updates->Closed());
  // The transfer had ended: its end of the pipe is closed, what it wrote
  // before is all there is.
  ::fcntl(reader.Get(), F_SETFL, ::fcntl(reader.Get(), F_GETFL) | O_NONBLOCK);
  std::size_t got = 0;
  char buf[65536];
  ssize_t r;
  while ((r = ::read(reader.Get(), buf, sizeof(buf))) > 0) got += static_cast<std::size_t>(r);
  EXPECT_EQ(r, 0) << "the transfer still holds its pipe";
  EXPECT_LT(got, text.size());
  // The process's joiner is not the back-end's to stop.
  std::promise<void> ran;
  ASSERT_TRUE(threads_.Start([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(BackendFakeTest, StoppedJoinerStartsNothing) {
  auto backend = Create();
  ASSERT_TRUE(backend);
  threads_.Stop();
  auto updates = backend->Watch(stop_.get_token());
  EXPECT_TRUE(updates->Closed());
  EXPECT_FALSE(updates->Pop(stop_.get_token(), 100ms));
  EXPECT_EQ(backend->Write("late").error().message(), kBackendClosed);
}

TEST_F(BackendFakeTest, WritesReplaceAndCancelledSetUpFails) {
  auto backend = Create();
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->Write(std::string(kWaylandClipboardLimit + 1, 'x')).error().message(),
            "clipboard text exceeds 1048576 bytes");

  auto written = std::async(std::launch::async, [&] { return backend->Write("first"); });
  auto first = compositor_.Accept();
  ASSERT_TRUE(first);
  auto [source, callback] = ServeSource(*first);
  first->Done(callback);
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(written.get());

  // Another client took the selection before ours was established.
  written = std::async(std::launch::async, [&] { return backend->Write("second"); });
  auto second = compositor_.Accept();
  ASSERT_TRUE(second);
  auto [source2, callback2] = ServeSource(*second);
  second->Send(source2, wire::op::kSourceCancelled, {});
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(written.get().error().message(), kOwnershipCancelled);
  EXPECT_TRUE(second->WaitClosed(5s));

  // A newer text replaces and closes the current source.
  written = std::async(std::launch::async, [&] { return backend->Write("third"); });
  auto third = compositor_.Accept();
  ASSERT_TRUE(third);
  auto [source3, callback3] = ServeSource(*third);
  third->Done(callback3);
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(written.get());
  EXPECT_TRUE(first->WaitClosed(5s));

  backend->Close();
  EXPECT_TRUE(third->WaitClosed(5s));
  EXPECT_EQ(backend->Write("late").error().message(), kBackendClosed);
}

}  // namespace
}  // namespace lumora::desktop::wayland_clipboard
