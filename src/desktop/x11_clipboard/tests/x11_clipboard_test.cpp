// The X11 clipboard on Xvfb servers of the test's own, with xclip as the
// other client: text both ways, transfers in increments of a mebibyte, the
// limit, the loss of the server, and the back-end's watch.
#include "desktop/x11_clipboard/x11_clipboard.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/x11_clipboard/native_backend.hpp"
#include "desktop/x11_geometry/x_error.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xclip/xclip.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::desktop::x11_clipboard {
namespace {

using lumora::testing::test_support::LogCapture;
using lumora::testing::test_support::Scaled;
using lumora::testing::xclip::Xclip;
using lumora::testing::xvfb::PrivateXvfb;
using namespace std::chrono_literals;

using Text = Result<std::optional<std::string>>;

std::string Describe(const Text& t) {
  if (!t) return "error: " + t.error().message();
  if (!t->has_value()) return "no text";
  return "text of " + std::to_string((*t)->size()) + " bytes";
}

// The text read, or what came instead.
std::string Shown(const Text& t) { return t && t->has_value() ? **t : "<" + Describe(t) + ">"; }

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Display()) GTEST_SKIP() << server_.Problem();
    display_ = *server_.Display();
    xclip_ = std::make_unique<Xclip>(display_);
    auto opened = X11Clipboard::Open(threads_, display_);
    ASSERT_TRUE(opened) << opened.error().message();
    clipboard_ = std::move(*opened);
  }

  void TearDown() override {
    clipboard_.reset();
    xclip_.reset();
  }

  LogCapture log_;
  foundation::io_threads::ThreadJoiner threads_;
  PrivateXvfb server_;
  std::string display_;
  std::unique_ptr<Xclip> xclip_;
  std::shared_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, TextBothWaysWithXclip) {
  // Nobody owns the selection of a new server.
  Text none = clipboard_->Read();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  const std::string copied = "copied on the desktop: h\xc3\xa9llo \xe2\x9c\x93";
  ASSERT_TRUE(xclip_->Copy(copied));
  EXPECT_EQ(Shown(clipboard_->Read()), copied);

  const std::string written = "from the browser \xe2\x9c\x93\nsecond line";
  ASSERT_TRUE(clipboard_->Write(written));
  EXPECT_EQ(xclip_->Paste(), written);
  const std::optional<std::string> targets = xclip_->Paste("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
  // Reading our own selection goes through the server like anybody's.
  EXPECT_EQ(Shown(clipboard_->Read()), written);
  // A new write replaces the text; the empty text is a text.
  ASSERT_TRUE(clipboard_->Write(""));
  EXPECT_EQ(xclip_->Paste(), "");

  // An owner without a text form gives no text.
  ASSERT_TRUE(xclip_->Copy("\x89PNG", "image/png"));
  Text image = clipboard_->Read();
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_FALSE(image->has_value());
  // Taking the selection back from another client works too.
  ASSERT_TRUE(clipboard_->Write(written));
  EXPECT_EQ(xclip_->Paste(), written);
}

TEST_F(X11ClipboardTest, AMebibyteInIncrementsBothWaysAndNotAByteMore) {
  const std::string limit(kX11ClipboardLimit, 'm');
  // Ours, served in increments (over a quarter mebibyte a piece).
  ASSERT_TRUE(clipboard_->Write(limit));
  std::optional<std::string> pasted = xclip_->Paste();
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->size(), limit.size());
  EXPECT_EQ(*pasted, limit);
  Status refused = clipboard_->Write(limit + "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kErrWriteTooLarge);
  EXPECT_EQ(xclip_->Paste()->size(), limit.size()) << "a refused write changed the clipboard";

  // xclip's, which a mebibyte makes incremental too.
  std::string theirs(kX11ClipboardLimit, 'c');
  theirs.front() = 'a';
  theirs.back() = 'z';
  ASSERT_TRUE(xclip_->Copy(theirs));
  Text read = clipboard_->Read();
  ASSERT_TRUE(read && read->has_value()) << Describe(read);
  EXPECT_EQ(**read, theirs);

  ASSERT_TRUE(xclip_->Copy(std::string(kX11ClipboardLimit + 1, 'x')));
  Text over = clipboard_->Read();
  ASSERT_FALSE(over) << Describe(over);
  EXPECT_EQ(over.error().message(), kErrReadTooLarge);
  // Not taken again while it stays: an owner that does not answer any more
  // is not asked.
  xclip_->SignalCopiers(SIGSTOP);
  Text again = clipboard_->Read();
  xclip_->SignalCopiers(SIGCONT);
  ASSERT_FALSE(again) << Describe(again);
  EXPECT_EQ(again.error().message(), kErrReadTooLarge);
  // The refused transfer was taken to its end: the owner still answers.
  ASSERT_TRUE(xclip_->Copy("small"));
  EXPECT_EQ(Shown(clipboard_->Read()), "small");
}

TEST_F(X11ClipboardTest, TheLossOfTheServerFailsReadsAndWrites) {
  ASSERT_TRUE(clipboard_->Write("held"));
  ASSERT_EQ(xclip_->Paste(), "held");
  xclip_.reset();
  server_.Kill();
  Status write = clipboard_->Write("after the server");
  ASSERT_FALSE(write) << "a write without a server succeeded";
  EXPECT_EQ(write.error().message(), x11_geometry::kErrDisplayLost);
  Text read = clipboard_->Read();
  ASSERT_FALSE(read) << Describe(read);
  EXPECT_EQ(read.error().message(), x11_geometry::kErrDisplayLost);
  // Also once another server takes the display's name.
  PrivateXvfb next;
  EXPECT_EQ(clipboard_->Write("on another server").error().message(), x11_geometry::kErrDisplayLost);

  clipboard_->Close();
  EXPECT_EQ(clipboard_->Write("closed").error().message(), kErrClosed);
  EXPECT_EQ(clipboard_->Read().error().message(), kErrClosed);
}

TEST(X11ClipboardOpenTest, NoDisplayNoClipboard) {
  foundation::io_threads::ThreadJoiner threads;
  auto opened = X11Clipboard::Open(threads, ":4093");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), std::string(kErrNoDisplay) + " :4093");
}

// ---- the back-end ----

class NativeBackendTest : public X11ClipboardTest {
 protected:
  std::optional<std::string> Next(std::chrono::milliseconds wait = 10s) {
    return updates_->Pop(stop_.get_token(), Scaled(wait));
  }

  std::stop_source stop_;
  std::shared_ptr<clipboard::ClipboardUpdates> updates_;
};

TEST_F(NativeBackendTest, DeliversEachNewTextOnceButNotTheFirstNorItsOwn) {
  ASSERT_TRUE(xclip_->Copy("present before"));
  nativeDesktopClipboardBackend backend(clipboard_, threads_);
  updates_ = backend.Watch(stop_.get_token());
  ASSERT_TRUE(xclip_->Copy("after the start"));
  EXPECT_EQ(Next(), "after the start") << "the text present at the start came first";

  // The same text again (another owner), then emptied, then no owner at
  // all: nothing; the next text is delivered.
  ASSERT_TRUE(xclip_->Copy("after the start"));
  EXPECT_EQ(Next(2500ms), std::nullopt);
  ASSERT_TRUE(xclip_->Copy(""));
  EXPECT_EQ(Next(2500ms), std::nullopt);
  xclip_->EndCopiers();
  EXPECT_EQ(Next(2500ms), std::nullopt);
  ASSERT_TRUE(xclip_->Copy("next"));
  EXPECT_EQ(Next(), "next");

  // Our own write is not sent back; a later copy is.
  ASSERT_TRUE(backend.Write("from the browser"));
  EXPECT_EQ(xclip_->Paste(), "from the browser");
  EXPECT_EQ(Next(2500ms), std::nullopt);
  ASSERT_TRUE(xclip_->Copy("copied again"));
  EXPECT_EQ(Next(), "copied again");

  // A text over the limit is skipped and logged once.
  ASSERT_TRUE(xclip_->Copy(std::string(kX11ClipboardLimit + 1, 'x')));
  EXPECT_TRUE(log_.WaitFor(std::string(kErrReadTooLarge), Scaled(10s)));
  EXPECT_EQ(Next(2500ms), std::nullopt);
  EXPECT_EQ(log_.Count(kLogSelectionUnreadable), 1);
  ASSERT_TRUE(xclip_->Copy("small again"));
  EXPECT_EQ(Next(), "small again");

  // Close ends the watch and refuses writes; the queue closes.
  backend.Close();
  EXPECT_TRUE(lumora::testing::test_support::Eventually([&] { return updates_->Closed(); }, Scaled(5s)));
  EXPECT_EQ(backend.Write("late").error().message(), kErrBackendClosed);
  EXPECT_EQ(xclip_->Paste(), "small again");
}

TEST_F(NativeBackendTest, TheWatchEndsWithItsStopAndWithTheServer) {
  {
    nativeDesktopClipboardBackend backend(clipboard_, threads_);
    updates_ = backend.Watch(stop_.get_token());
    EXPECT_EQ(backend.Watch(stop_.get_token()), updates_) << "a second watch";
    stop_.request_stop();
    EXPECT_TRUE(lumora::testing::test_support::Eventually([&] { return updates_->Closed(); }, Scaled(5s)));
  }
  std::stop_source stop;
  nativeDesktopClipboardBackend backend(clipboard_, threads_);
  auto updates = backend.Watch(stop.get_token());
  xclip_.reset();
  server_.Kill();
  EXPECT_TRUE(lumora::testing::test_support::Eventually([&] { return updates->Closed(); }, Scaled(10s)));
  EXPECT_TRUE(log_.WaitFor(std::string(kLogWatchStopped), Scaled(5s)));
  // The failure of the writer is the write's.
  Status write = backend.Write("no server");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), x11_geometry::kErrDisplayLost);
}

}  // namespace
}  // namespace lumora::desktop::x11_clipboard
