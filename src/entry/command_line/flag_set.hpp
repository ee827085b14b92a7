#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

// A small command-line option parser. Every option is written with one or
// two leading dashes before its name; a value follows after "=" or as the
// next argument, except for boolean options, which take a value only after
// "=" ("-w=false"). Parsing stops at the first argument that is not an
// option ("-" alone is not one) or after "--"; the rest is kept unparsed.
namespace lumora::entry::command_line {

// Code of the error Parse returns for "-h" / "-help" when no option of that
// name is registered.
inline constexpr std::string_view kHelpRequested = "help-requested";

// The value side of one option.
class Value {
 public:
  virtual ~Value() = default;
  // Stores the option's text; an error for a text the type does not accept.
  virtual Status Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // A boolean option takes no separate value.
  virtual bool IsBool() const { return false; }
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  // Accepts 1, t, T, true, TRUE, True and 0, f, F, false, FALSE, False.
  Status Set(std::string_view text) override;
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* target_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Status Set(std::string_view text) override {
    *target_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
};

// One registered option.
struct Flag {
  std::string name;
  std::string usage;  // empty: listed without a description
  Value* value = nullptr;
  bool given = false;  // seen on the command line
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration; the targets are set to the defaults at once and must
  // outlive the set. A name registered twice keeps its first registration.
  void Bool(bool* target, std::string name, bool defaultValue, std::string usage);
  void String(std::string* target, std::string name, std::string defaultValue, std::string usage);
  // An option with a value type of the caller's (not owned).
  void Var(Value* value, std::string name, std::string usage);

  // Parses the arguments after the program name. An unknown option, a bad
  // syntax, a missing or bad value is an error naming the argument; "-h" and
  // "-help" give an error with the code kHelpRequested.
  Status Parse(const std::vector<std::string>& args);

  const Flag* Lookup(std::string_view name) const;
  // Whether the option was given on the command line.
  bool Given(std::string_view name) const;
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  const std::vector<Flag>& Flags() const { return flags_; }
  const std::string& Program() const { return program_; }

  // "Usage of <program>:" and every option in registration order, each as
  // "  -name" (with " <text>" for an option that takes a value) and, when it
  // has one, its usage text on the next line.
  void PrintUsage(std::ostream& out) const;

 private:
  Flag* Find(std::string_view name);
  void Add(std::unique_ptr<Value> owned, Value* value, std::string name, std::string usage);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> rest_;
};

// Parses and reports: nothing when the process goes on; 0 after "-h" (usage
// on `err`); 2 after an error ("<program>: <error>" and the usage on `err`).
std::optional<int> ParseCommandLine(FlagSet& flags, const std::vector<std::string>& args, std::ostream& err);

}  // namespace lumora::entry::command_line
