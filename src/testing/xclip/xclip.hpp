#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_support/test_support.hpp"

// Test-only: xclip as the other client of an X display's "CLIPBOARD"
// selection, copying and pasting as a user's program would.
namespace lumora::testing::xclip {

class Xclip {
 public:
  // `display` is the display name (":N").
  explicit Xclip(std::string display);
  // Ends the copiers still running.
  ~Xclip();
  Xclip(const Xclip&) = delete;
  Xclip& operator=(const Xclip&) = delete;

  // Makes `text` the clipboard's content in the form `target`, and waits
  // (at most `deadline`) until a paste of that form gives it back. The
  // copying xclip serves it until another client takes the selection, and
  // then ends. False when xclip did not start or the text never came back.
  bool Copy(const std::string& text, const std::string& target = "UTF8_STRING",
            std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Ends every copier of ours: the selection has no owner afterwards when
  // the last one held it.
  void EndCopiers();
  // Sends `signal` to every copier of ours (SIGSTOP: a selection owner that
  // does not answer; SIGCONT: it answers again).
  void SignalCopiers(int signal);

  // What a paste of the form `target` gives; nothing when xclip fails (no
  // owner, no such form).
  std::optional<std::string> Paste(const std::string& target = "UTF8_STRING");
  // Waits (at most `deadline`) until a paste gives `text`.
  bool WaitPaste(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  std::string display_;
  test_support::TempDir dir_{"lumora-xclip-"};
  int files_ = 0;
  std::vector<pid_t> copiers_;
};

}  // namespace lumora::testing::xclip
