#include "entry/command_line/flag_set.hpp"

#include <array>
#include <utility>

namespace lumora::entry::command_line {
namespace {

constexpr std::array<std::string_view, 6> kTrueTexts = {"1", "t", "T", "true", "TRUE", "True"};
constexpr std::array<std::string_view, 6> kFalseTexts = {"0", "f", "F", "false", "FALSE", "False"};

constexpr int kExitHelp = 0;
constexpr int kExitSyntax = 2;

bool IsHelpName(std::string_view name) { return name == "h" || name == "help"; }

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

}  // namespace

Status BoolValue::Set(std::string_view text) {
  for (std::string_view t : kTrueTexts) {
    if (text == t) {
      *target_ = true;
      return Ok();
    }
  }
  for (std::string_view f : kFalseTexts) {
    if (text == f) {
      *target_ = false;
      return Ok();
    }
  }
  return Fail("not a boolean");
}

void FlagSet::Add(std::unique_ptr<Value> owned, Value* value, std::string name, std::string usage) {
  if (Find(name) != nullptr) return;
  if (owned) owned_.push_back(std::move(owned));
  flags_.push_back(Flag{.name = std::move(name), .usage = std::move(usage), .value = value});
}

void FlagSet::Bool(bool* target, std::string name, bool defaultValue, std::string usage) {
  if (Find(name) != nullptr) return;
  *target = defaultValue;
  auto v = std::make_unique<BoolValue>(target);
  Value* raw = v.get();
  Add(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::String(std::string* target, std::string name, std::string defaultValue, std::string usage) {
  if (Find(name) != nullptr) return;
  *target = std::move(defaultValue);
  auto v = std::make_unique<StringValue>(target);
  Value* raw = v.get();
  Add(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::Var(Value* value, std::string name, std::string usage) {
  Add(nullptr, value, std::move(name), std::move(usage));
}

Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->given;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad option syntax: " + arg);

    std::string_view name = body;
    std::optional<std::string_view> inline_value;
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inline_value = body.substr(eq + 1);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      if (IsHelpName(name)) return Error("help requested", std::string(kHelpRequested));
      return Fail("unknown option: -" + std::string(name));
    }

    std::string value;
    if (inline_value) {
      value = std::string(*inline_value);
    } else if (flag->value->IsBool()) {
      value = "true";
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail("option needs a value: -" + flag->name);
    }
    if (Status st = flag->value->Set(value); !st) {
      return Fail("invalid value " + Quoted(value) + " for option -" + flag->name + ": " +
                  st.error().message());
    }
    flag->given = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& f : flags_) {
    out << "  -" << f.name;
    if (!f.value->IsBool()) out << " <text>";
    out << '\n';
    if (!f.usage.empty()) out << "    \t" << f.usage << '\n';
  }
}

std::optional<int> ParseCommandLine(FlagSet& flags, const std::vector<std::string>& args, std::ostream& err) {
  Status st = flags.Parse(args);
  if (st) return std::nullopt;
  if (st.error().code() == kHelpRequested) {
    flags.PrintUsage(err);
    err.flush();
    return kExitHelp;
  }
  err << flags.Program() << ": " << st.error().message() << '\n';
  flags.PrintUsage(err);
  err.flush();
  return kExitSyntax;
}

}  // namespace lumora::entry::command_line
