#include "channels/console/client_text.hpp"

#include <system_error>

#include <gtest/gtest.h>

namespace lumora::channels::console {
namespace {

TEST(ConsoleClientText, OwnTextsPassAndEveryOtherBecomesTheFixedSentence) {
  struct Case {
    const char* text;
    const char* client;
  };
  const Case cases[] = {
      {"", ""},
      {"  \n", ""},
      {" console command is empty\n", "console command is empty"},
      {"console command contains an invalid character", "console command contains an invalid character"},
      {"console working directory contains an invalid character",
       "console working directory contains an invalid character"},
      {"console working directory is not a directory", "console working directory is not a directory"},
      {"console command already running", "console command already running"},
      {"console command exceeds 2048 bytes", "console command exceeds 2048 bytes"},
      {"console working directory exceeds 4096 bytes", "console working directory exceeds 4096 bytes"},
      {"console command timed out after 2m0s", "console command timed out after 2m0s"},
      {"console command canceled: context canceled", "console command canceled: context canceled"},
      {"console output truncated after 1048576 bytes", "console output truncated after 1048576 bytes"},
      {"exit status 2", "exit status 2"},
      // Worded by the operating system, or near misses of the own texts.
      {"stat /nope: no such file or directory", "console request failed"},
      {"signal: killed", "console request failed"},
      {"fork/exec /bin/sh: permission denied", "console request failed"},
      {"console command is empty!", "console request failed"},
      {"exit status", "console request failed"},
      {"Exit status 2", "console request failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consoleClientErrorText(c.text), c.client) << c.text;
  }
}

TEST(ConsoleClientText, ErrorsAndEventsAreSanitised) {
  EXPECT_EQ(consoleClientError(Ok()), "");
  EXPECT_EQ(consoleClientError(Fail("lstat /gone: no such file or directory")), "console request failed");
  EXPECT_EQ(consoleClientError(Fail("exit status 3")), "exit status 3");

  std::vector<Event> events(3);
  events[0].Type = "started";
  events[0].Cwd = "/tmp";
  events[1].Type = "output";
  events[1].Data = "signal: killed";  // output is never touched
  events[2].Type = "done";
  events[2].ExitCode = -1;
  events[2].Error = "signal: killed";
  const std::vector<Event> clean = sanitizeConsoleEvents(events);
  ASSERT_EQ(clean.size(), 3u);
  EXPECT_EQ(clean[0], events[0]);
  EXPECT_EQ(clean[1], events[1]);
  EXPECT_EQ(clean[2].Error, "console request failed");
  EXPECT_EQ(clean[2].ExitCode, -1);
  EXPECT_EQ(events[2].Error, "signal: killed") << "the list given is left as it was";
}

}  // namespace
}  // namespace lumora::channels::console
