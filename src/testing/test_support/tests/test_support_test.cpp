#include "testing/test_support/test_support.hpp"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumora::testing::test_support {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(TempDirTest, MakesAFreshDirectoryAndRemovesItWithItsContent) {
  fs::path kept;
  {
    TempDir dir("test-support-test-");
    ASSERT_TRUE(dir.ok());
    kept = dir.path();
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_THAT(kept.filename().string(), ::testing::StartsWith("test-support-test-"));
    EXPECT_TRUE(fs::is_empty(kept));
    EXPECT_EQ(dir.File("a"), (kept / "a").string());
    WriteFileWithParents(kept / "deep/er/file", "x");
    TempDir other("test-support-test-");
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, ReportsADirectoryItCouldNotMake) {
  TempDir dir("x-", "/nonexistent/parent");
  EXPECT_FALSE(dir.ok());
  EXPECT_TRUE(dir.path().empty());
}

TEST(ScopedEnvTest, PutsEveryVariableBackAsItWasBeforeItsFirstChange) {
  ::setenv("TEST_SUPPORT_SET", "before", 1);
  ::unsetenv("TEST_SUPPORT_UNSET");
  {
    ScopedEnv env("TEST_SUPPORT_SET", std::nullopt);
    EXPECT_EQ(std::getenv("TEST_SUPPORT_SET"), nullptr);
    env.Set("TEST_SUPPORT_SET", "second");
    env.Set("TEST_SUPPORT_UNSET", std::string("new"));
    env.Set("TEST_SUPPORT_UNSET", "newer");
    EXPECT_STREQ(std::getenv("TEST_SUPPORT_SET"), "second");
    EXPECT_STREQ(std::getenv("TEST_SUPPORT_UNSET"), "newer");
    ScopedEnv moved(std::move(env));
  }
  EXPECT_STREQ(std::getenv("TEST_SUPPORT_SET"), "before");
  EXPECT_EQ(std::getenv("TEST_SUPPORT_UNSET"), nullptr);
  ::unsetenv("TEST_SUPPORT_SET");
}

TEST(FilesTest, WriteThenReadGivesTheBytesBack) {
  TempDir dir("test-support-test-");
  const std::string bytes("one\0two\r\n", 9);
  WriteFile(dir.path() / "f", bytes);
  EXPECT_EQ(ReadFile(dir.path() / "f"), bytes);
  WriteFile(dir.path() / "f", "short");
  EXPECT_EQ(ReadFile(dir.path() / "f"), "short");
  EXPECT_EQ(ReadFile(dir.path() / "missing"), "");
  WriteFile(dir.path() / "no/such/dir/f", "x");
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST(SplitLinesTest, Table) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},     {"a", {"a"}}, {"a\n", {"a"}}, {"a\nb", {"a", "b"}}, {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SplitLines(text), want) << text;
}

TEST(TimeFactorTest, OnlyANumberOfAtLeastOneStretchesTheDeadlines) {
  struct Case {
    const char* text;
    double factor;
  };
  for (const Case& c : {Case{nullptr, 1.0}, Case{"", 1.0}, Case{"4", 4.0}, Case{"2.5", 2.5}, Case{"1", 1.0},
                        Case{"0.5", 1.0}, Case{"0", 1.0}, Case{"-3", 1.0}, Case{"3x", 1.0}, Case{"x", 1.0},
                        Case{"nan", 1.0}, Case{"inf", 1.0}}) {
    EXPECT_DOUBLE_EQ(TimeFactorFrom(c.text), c.factor) << (c.text != nullptr ? c.text : "(unset)");
  }
  EXPECT_GE(Scaled(std::chrono::milliseconds(200)), std::chrono::milliseconds(200));
}

TEST(CaptureWriterTest, KeepsTheWritesAndAnswersQueries) {
  CaptureWriter w;
  w.Write("x  info:  aa\n");
  w.Write("y  error:  aaa\n");
  EXPECT_EQ(w.Text(), "x  info:  aa\ny  error:  aaa\n");
  EXPECT_THAT(w.Writes(), ElementsAre("x  info:  aa\n", "y  error:  aaa\n"));
  EXPECT_THAT(w.Lines(), ElementsAre("x  info:  aa", "y  error:  aaa"));
  EXPECT_EQ(w.Count("aa"), 3);
  EXPECT_TRUE(w.HasLine("info", "aa"));
  EXPECT_FALSE(w.HasLine("info", "a"));
  EXPECT_TRUE(w.HasLine("error", "aaa"));
  EXPECT_EQ(w.TakeText(), "x  info:  aa\ny  error:  aaa\n");
  EXPECT_THAT(w.Writes(), IsEmpty());
  w.Write("z\n");
  EXPECT_THAT(w.TakeWrites(), ElementsAre("z\n"));
  w.Write("gone\n");
  w.Clear();
  EXPECT_EQ(w.Text(), "");
}

TEST(CaptureWriterTest, WaitForSeesALaterWrite) {
  CaptureWriter w;
  EXPECT_FALSE(w.WaitFor("late", std::chrono::milliseconds(1)));
  std::jthread writer([&] { w.Write("it came late\n"); });
  EXPECT_TRUE(w.WaitFor("late", std::chrono::seconds(10)));
}

TEST(LogCaptureTest, CapturesTheSharedLoggerAndGivesTheWriterBack) {
  InitLogger();
  const auto before = foundation::logger::GetWriter();
  {
    LogCapture logs;
    foundation::logger::Info("captured", 1);
    EXPECT_THAT(logs.Text(), HasSubstr("  info:  captured 1\n"));
    EXPECT_TRUE(logs.HasLine("info", "captured 1"));
    {
      LogCapture inner;
      foundation::logger::Info("inner");
      EXPECT_TRUE(inner.HasLine("info", "inner"));
    }
    foundation::logger::Info("outer again");
    EXPECT_TRUE(logs.HasLine("info", "outer again"));
    EXPECT_FALSE(logs.HasLine("info", "inner"));
  }
  EXPECT_EQ(foundation::logger::GetWriter(), before);
}

}  // namespace
}  // namespace lumora::testing::test_support
