#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/logger/logger.hpp"

// Fixtures shared by the unit tests: temporary directories, environment
// changes undone at the end of a scope, captured log lines and whole-file
// reading and writing.
namespace lumora::testing::test_support {

// A new empty directory "<parent>/<prefix>XXXXXX", removed with everything
// in it at the end of its life.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "lumora-test-",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the directory could not be made; path() is then empty.
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `name` inside the directory.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Changes to the process environment, undone at the end of its life: every
// variable it changed gets back the value it had before its first change,
// or is removed again when it had none.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets one variable, or removes it when `value` is null or nullopt.
  ScopedEnv(std::string_view name, const char* value) { Set(name, value); }
  ScopedEnv(std::string_view name, std::optional<std::string_view> value) { Set(name, value); }
  ScopedEnv(ScopedEnv&& other) noexcept : saved_(std::exchange(other.saved_, {})) {}
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Restore(); }

  // Sets the variable, or removes it when `value` is null or nullopt.
  void Set(std::string_view name, const char* value) {
    Set(name, value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
  }
  void Set(std::string_view name, std::optional<std::string_view> value);
  void Unset(std::string_view name) { Set(name, std::nullopt); }
  // Undoes every change made so far, latest first.
  void Restore();

 private:
  // Each changed variable with its value before the first change.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A logger writer that keeps everything written to it. Safe to use from
// several threads.
class CaptureWriter : public foundation::logger::Writer {
 public:
  void Write(std::string_view data) override;

  // Everything written, in order.
  std::string Text() const;
  // Each write as it was made.
  std::vector<std::string> Writes() const;
  // Text() cut into lines (SplitLines).
  std::vector<std::string> Lines() const;
  // How often `part` stands in Text(), overlapping occurrences included.
  int Count(std::string_view part) const;
  // True when a standard-output line of the logger at this level ("info",
  // "error", "debug") ends with exactly this message.
  bool HasLine(std::string_view level, std::string_view message) const;
  // Waits until `part` stands in Text(); false when `deadline` passed first.
  bool WaitFor(std::string_view part, std::chrono::milliseconds deadline);

  void Clear();
  // Text() and Clear() in one step.
  std::string TakeText();
  // Writes() and Clear() in one step.
  std::vector<std::string> TakeWrites();

 private:
  std::string TextLocked() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
};

// Makes the shared logger write its standard-output lines here for the life
// of the object, then gives the writer it had before back. The shared logger
// is initialised first (InitLogger) when nothing has done that yet.
class LogCapture final : public CaptureWriter {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  std::shared_ptr<foundation::logger::Writer> previous_;
};

// Initialises the shared logger with `config`, once for the test program; an
// empty LogsPath becomes a temporary directory removed at exit. Like
// logger::Init, it does nothing once the shared logger exists.
void InitLogger(foundation::logger::Config config = {});

// How many times longer than in a plain build the waits of a test may take:
// the number in LUMORA_TEST_TIME_FACTOR, which the sanitizer test presets set
// because their builds run several times slower; 1 when it is unset or not a
// number of at least 1. Read once per program.
double TimeFactor();
// The factor that the text of LUMORA_TEST_TIME_FACTOR (null when unset)
// stands for, as TimeFactor() reads it.
double TimeFactorFrom(const char* text);

// A test's deadline stretched by TimeFactor(), so that a wait for a
// condition keeps its meaning in a slow build. Only for how long a test
// waits for something to happen, never for a duration the code under test
// is meant to keep.
std::chrono::milliseconds Scaled(std::chrono::milliseconds deadline);

// Waits for `done` to hold, checking every 2 ms, for at most `timeout`
// (not stretched: pass Scaled(...) where the build's speed matters). True
// when it held, also when only the last check after the timeout found it.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the content of a file, creating the file but not its directory.
void WriteFile(const std::filesystem::path& path, std::string_view content);
// Replaces the content of a file, creating the missing directories first.
void WriteFileWithParents(const std::filesystem::path& path, std::string_view content);

// The lines of a text without their line ends; a last line without an end
// counts, an empty text has none.
std::vector<std::string> SplitLines(std::string_view text);

// A UDP port that is free on every local address now (0 when none could
// be found), so that a runtime's discovery endpoint takes no fixed port.
int FreeUdpPort();

}  // namespace lumora::testing::test_support
