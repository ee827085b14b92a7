#include "foundation/parser/parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "testing/test_support/test_support.hpp"

// The rename of this program, so that a test can act in the moment after a
// save's rename and before whatever the save does next: with nothing armed
// it is the plain rename.
namespace {
std::function<void(const char* to)>& AfterRename() {
  static std::function<void(const char* to)> hook;
  return hook;
}
}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  const int rc = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
  if (rc == 0 && AfterRename()) AfterRename()(to);
  return rc;
}

namespace lumora::foundation::parser {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

// The standard-output lines of the shared logger, for the whole program.
testing::test_support::LogCapture& Logs() {
  static testing::test_support::LogCapture capture;
  return capture;
}

// A record with one field of every kind.
struct Sample {
  bool Flag = false;
  std::int32_t Count = 0;
  double Ratio = 0;
  std::string Name;
  std::vector<std::string> Items;

  parser::Fields Fields() {
    return {
        {"PT_FLAG", "", "true", &Flag},  {"PT_COUNT", "", "7", &Count},   {"PT_RATIO", "", "0.5", &Ratio},
        {"PT_NAME", "", "plain", &Name}, {"PT_ITEMS", "", "x y", &Items},
    };
  }
};

Lookup MapLookup(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// ---- conversions ---------------------------------------------------------------

struct ConversionCase {
  std::string_view kind;  // "bool", "int", "float"
  std::optional<std::string> found;
  std::string_view def;
  std::string_view expected;  // text form of the field afterwards
  std::string_view info;      // the expected info line, "" for none
};

TEST(ParserConversion, ValuesDefaultsAndFallbacks) {
  const std::vector<ConversionCase> cases = {
      {"bool", "1", "false", "true", ""},
      {"bool", "t", "false", "true", ""},
      {"bool", "T", "false", "true", ""},
      {"bool", "True", "false", "true", ""},
      {"bool", "TRUE", "false", "true", ""},
      {"bool", "0", "true", "false", ""},
      {"bool", "f", "true", "false", ""},
      {"bool", "FALSE", "true", "false", ""},
      {"bool", "yes", "true", "true", "Error converting 'V' as bool, using defaultValue[true]"},
      {"bool", "tRUE", "false", "false", "Error converting 'V' as bool, using defaultValue[false]"},
      {"bool", "", "true", "true", "Error converting 'V' as bool, using defaultValue[true]"},
      {"bool", std::nullopt, "true", "true", ""},
      {"bool", std::nullopt, "maybe", "false", "Error converting defaultValue of 'V' as bool, using false"},
      {"int", "42", "0", "42", ""},
      {"int", "+5", "0", "5", ""},
      {"int", "-2147483648", "0", "-2147483648", ""},
      {"int", "2147483647", "0", "2147483647", ""},
      {"int", "0123", "0", "123", ""},
      {"int", "2147483648", "9", "9", "Error converting 'V' as int, using defaultValue[9]"},
      {"int", "12a", "9", "9", "Error converting 'V' as int, using defaultValue[9]"},
      {"int", " 1", "9", "9", "Error converting 'V' as int, using defaultValue[9]"},
      {"int", "", "9", "9", "Error converting 'V' as int, using defaultValue[9]"},
      {"int", std::nullopt, "", "0", "Error converting defaultValue of 'V' as int, using 0"},
      {"float", "1.5", "0", "1.5", ""},
      {"float", "+0.25", "0", "0.25", ""},
      {"float", "-2e3", "0", "-2000", ""},
      {"float", "1234567", "0", "1.234567e+06", ""},
      {"float", "0.00001", "0", "1e-05", ""},
      {"float", "inf", "0", "+Inf", ""},
      {"float", "NaN", "0", "NaN", ""},
      {"float", "1e400", "2", "2", "Error converting 'V' as float, using defaultValue[2]"},
      {"float", "+-1", "2", "2", "Error converting 'V' as float, using defaultValue[2]"},
      {"float", std::nullopt, "x", "0", "Error converting defaultValue of 'V' as float, using 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} found={} default={}", c.kind, c.found.value_or("<none>"), c.def));
    bool b = false;
    std::int32_t i = 0;
    double d = 0;
    Field field{"V", "", c.def, &b};
    if (c.kind == "int") field.target = &i;
    if (c.kind == "float") field.target = &d;
    std::map<std::string, std::string> values;
    if (c.found) values["V"] = *c.found;
    Logs().Clear();
    ASSERT_TRUE(parse({field}, MapLookup(values)));
    EXPECT_EQ(formatEnvValue(field), c.expected);
    if (c.info.empty()) {
      EXPECT_THAT(Logs().Text(), Not(HasSubstr("Error converting"))) << Logs().Text();
    } else {
      EXPECT_TRUE(Logs().HasLine("info", c.info)) << Logs().Text();
      // The conversion error's own text follows at error level.
      EXPECT_THAT(Logs().Text(), HasSubstr("  error:  parsing \""));
    }
  }
}

TEST(ParserWalk, AttributesTextsAndLists) {
  struct Rec {
    std::string Linux = "untouched";
    std::string Plain = "untouched";
    std::string Ignored = "untouched";
    std::string DefaultOnly = "untouched";
    std::vector<std::string> Empty{"untouched"};
    std::vector<std::string> Doubled;
  } r;
  Fields fields = {
      {"LINUX", "on-linux", "elsewhere", &r.Linux},
      {"PLAIN", "", "", &r.Plain},
      {"", "", "", &r.Ignored},
      {"", "", "fixed", &r.DefaultOnly},
      {"EMPTY", "", "", &r.Empty},
      {"DOUBLED", "", "", &r.Doubled},
  };
  ASSERT_TRUE(parse(fields, MapLookup({{"DOUBLED", "a  b"}, {"", "never"}})));
  EXPECT_EQ(r.Linux, "on-linux");
  EXPECT_EQ(r.Plain, "");             // a text field without value or default becomes empty
  EXPECT_EQ(r.Ignored, "untouched");  // no name and no default: left alone
  EXPECT_EQ(r.DefaultOnly, "fixed");
  EXPECT_EQ(r.Empty, std::vector<std::string>{""});
  EXPECT_EQ(r.Doubled, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(formatEnvValue(fields[5]), "a  b");
}

// ---- ParseEnv ------------------------------------------------------------------

TEST(ParseEnv, EnvironmentBeatsFileBeatsDefault) {
  TempDir dir;
  const std::string file = dir.File(".sample.env");
  WriteFile(file, "PT_NAME=from-file\nPT_COUNT=3\nPT_FLAG=false\nPT_RATIO=2.5\n");
  ScopedEnv name("PT_NAME", "");       // present but empty: still wins
  ScopedEnv count("PT_COUNT", "");     // empty is a bad integer: default
  ScopedEnv flag("PT_FLAG", nullptr);  // not set: the file's value
  ScopedEnv ratio("PT_RATIO", "4");
  ScopedEnv items("PT_ITEMS", nullptr);  // neither: the default
  Sample s;
  Logs().Clear();
  ASSERT_TRUE(ParseEnv(s, file));
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.Count, 7);
  EXPECT_TRUE(Logs().HasLine("info", "Error converting 'PT_COUNT' as int, using defaultValue[7]"));
  EXPECT_FALSE(s.Flag);
  EXPECT_EQ(s.Ratio, 4);
  EXPECT_EQ(s.Items, (std::vector<std::string>{"x", "y"}));
}

TEST(ParseEnv, MissingOrNoFileGivesDefaults) {
  TempDir dir;
  for (const std::string& file : {dir.File("absent.env"), std::string()}) {
    Sample s;
    ASSERT_TRUE(ParseEnv(s, file)) << file;
    EXPECT_TRUE(s.Flag);
    EXPECT_EQ(s.Count, 7);
    EXPECT_EQ(s.Name, "plain");
  }
}

TEST(ParseEnv, UnreadableFileIsLoggedReturnedAndChangesNothing) {
  TempDir dir;
  const std::string rejected = dir.File("bad.env");
  WriteFile(rejected, "PT_NAME=fine\n# note\nthis line has no equals sign\n");
  const std::string directory = dir.File("dir.env");
  fs::create_directory(directory);
  struct Case {
    std::string file;
    std::string error_part;
  };
  for (const Case& c : {Case{rejected, "line 3"}, Case{directory, "is a directory"}}) {
    SCOPED_TRACE(c.file);
    Sample s;
    s.Name = "before";
    s.Count = -1;
    Logs().Clear();
    auto st = ParseEnv(s, c.file);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error_part));
    EXPECT_EQ(s.Name, "before");
    EXPECT_EQ(s.Count, -1);
    EXPECT_TRUE(Logs().HasLine("info", "Error loading " + c.file + " file")) << Logs().Text();
    EXPECT_TRUE(Logs().HasLine("error", st.error().message())) << Logs().Text();
  }
}

// ---- writing -------------------------------------------------------------------

TEST(SerializeEnv, BareOnlyCanonicalIntegersEverythingElseQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7", "K=7"},           {"-12", "K=-12"},
      {"0", "K=0"},           {"2147483647", "K=2147483647"},
      {"0123", "K=\"0123\""}, {"+5", "K=\"+5\""},
      {"-0", "K=\"-0\""},     {"007", "K=\"007\""},
      {"", "K=\"\""},         {"2147483648", "K=\"2147483648\""},
      {"12a", "K=\"12a\""},   {"a\"b$c!d`e\\f\ng\rh", R"(K="a\"b\$c\!d\`e\\f\ng\rh")"},
  };
  for (const auto& [value, line] : cases) {
    EXPECT_EQ(SerializeEnv({{"K", value}}), line + "\n") << value;
  }
}

TEST(SerializeEnv, LinesSortedByWholeLineAndEndWithNewline) {
  EXPECT_EQ(SerializeEnv({{"B", "1"}, {"A_B", "2"}, {"A", "3"}}), "A=3\nA_B=2\nB=1\n");
  EXPECT_EQ(SerializeEnv({}), "\n");
}

TEST(SaveEnv, RoundTripsEveryTextUnchanged) {
  const std::vector<std::string> texts = {
      "0123",          "+5",        "-0",           "007",        "",
      " padded ",      "a #b",      "#start",       "'single'",   "\"double\"",
      "$HOME ${HOME}", "\\$x",      "line1\nline2", "cr\rlf\r\n", "back\\slash\\",
      "bang!`tick`",   "tab\there", "uni\xC3\xA9",  "trailing\\", "=equals=",
  };
  TempDir dir;
  const std::string file = dir.File(".texts.env");
  for (const std::string& text : texts) {
    std::string value = text;
    std::string back;
    ScopedEnv env("PT_TEXT", nullptr);
    ASSERT_TRUE(SaveEnv({{"PT_TEXT", "", "", &value}}, file)) << text;
    ASSERT_TRUE(ParseEnv({{"PT_TEXT", "", "", &back}}, file)) << text;
    EXPECT_EQ(back, text) << ReadFile(file);
  }
}

TEST(SaveEnv, WritesNamedFieldsWithMode0660AndNoTempFile) {
  TempDir dir;
  const std::string file = dir.File(".sample.env");
  WriteFile(file, "OLD=1\n");
  ::chmod(file.c_str(), 0644);
  Sample s;
  s.Flag = true;
  s.Count = 12;
  s.Ratio = 0.125;
  s.Name = "n";
  s.Items = {"a", "b"};
  std::string hidden = "never written";
  Fields fields = s.Fields();
  fields.push_back({"", "", "default-only", &hidden});
  ASSERT_TRUE(SaveEnv(fields, file));
  EXPECT_EQ(ReadFile(file),
            "PT_COUNT=12\nPT_FLAG=\"true\"\nPT_ITEMS=\"a b\"\nPT_NAME=\"n\"\nPT_RATIO=\"0.125\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// Someone who may write to the directory swaps a link to another file in
// right after the rename: the save must not change that file's mode.
TEST(SaveEnv, LinkSwappedInAfterTheRenameIsNotFollowed) {
  TempDir dir;
  const std::string file = dir.File(".sample.env");
  const std::string victim = dir.File("victim");
  WriteFile(victim, "private\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  AfterRename() = [&](const char* to) {
    if (file != to) return;
    ::unlink(to);
    ASSERT_EQ(::symlink(victim.c_str(), to), 0);
  };
  std::string value = "v";
  Status saved = SaveEnv({{"PT_V", "", "", &value}}, file);
  AfterRename() = nullptr;
  EXPECT_TRUE(saved) << saved.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(victim), "private\n");
}

TEST(WriteFileAtomic, FailureLeavesTargetAndNoTempFile) {
  TempDir dir;
  // The target is a non-empty directory: the final rename fails.
  const std::string target = dir.File("occupied");
  fs::create_directory(target);
  WriteFile(target + "/keep", "x");
  auto st = WriteFileAtomic(target, "content\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("rename"));
  EXPECT_TRUE(fs::exists(target + "/keep"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"occupied"});

  // A missing directory: nothing is created, SaveEnv logs the failure.
  const std::string nowhere = dir.File("missing/.x.env");
  std::string value = "v";
  Logs().Clear();
  auto saved = SaveEnv({{"PT_V", "", "", &value}}, nowhere);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(Logs().HasLine("info", "Error saving " + nowhere + "  file")) << Logs().Text();
  EXPECT_FALSE(fs::exists(dir.File("missing")));
}

// ---- the dotenv reader ------------------------------------------------------------

TEST(ReadEnvFile, MissingFileIsNoSuchFile) {
  TempDir dir;
  auto r = ReadEnvFile(dir.File("none.env"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::no_such_file_or_directory));
}

TEST(ParseEnvText, Conveniences) {
  ScopedEnv from_env("PT_FROM_ENV", "env-value");
  ScopedEnv unknown("PT_UNKNOWN_VAR", nullptr);
  struct Case {
    std::string text;
    EnvTable expected;
  };
  const std::vector<Case> cases = {
      {"\n# comment\n   \nA=1\n", {{"A", "1"}}},
      {"export A=x\nexport\tB=y\n", {{"A", "x"}, {"B", "y"}}},
      {"A =  spaced value  \n", {{"A", "spaced value"}}},
      {"A=value # comment\nB=a#b\nC= #only comment\n", {{"A", "value"}, {"B", "a#b"}, {"C", ""}}},
      {"A='lit $B \\n \"q\"' # c\n", {{"A", "lit $B \\n \"q\""}}},
      {"A=\"x\" # c\nB=\"\"\n", {{"A", "x"}, {"B", ""}}},
      {"A=one\nB=$A-${A}\nC=\"[$A]\"\n", {{"A", "one"}, {"B", "one-one"}, {"C", "[one]"}}},
      {"A=$PT_FROM_ENV\nB=\"${PT_UNKNOWN_VAR}x\"\n", {{"A", "env-value"}, {"B", "x"}}},
      {"A=\\$A\nB=\"\\$A\"\nC=$\nD=${\n", {{"A", "$A"}, {"B", "$A"}, {"C", "$"}, {"D", "${"}}},
      {"A=later$B\nB=2\n", {{"A", "later"}, {"B", "2"}}},
      {"A=1\nA=2\n", {{"A", "2"}}},
      {"A=1\r\nB=\"x\"\r\n", {{"A", "1"}, {"B", "x"}}},
      {"A=\"\\t\\q\"\n", {{"A", "\\t\\q"}}},
      {"\xEF\xBB\xBF"
       "A=bom\n",
       {{"A", "bom"}}},
      {"A.b_C9=ok", {{"A.b_C9", "ok"}}},
  };
  for (const auto& c : cases) {
    auto r = ParseEnvText(c.text, "t.env");
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(ParseEnvText, RejectedLinesNameTheirLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A=1\nnoequals\n", "t.env: line 2: "}, {"=x\n", "t.env: line 1: "},
      {"A=1\n\n1A=x\n", "t.env: line 3: "},   {"A B=x\n", "t.env: line 1: "},
      {"A=\"open\n", "t.env: line 1: "},      {"A=1\nB='open\n", "t.env: line 2: "},
      {"A=\"x\"junk\n", "t.env: line 1: "},   {"A=\"ends with \\\"\n", "t.env: line 1: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto r = ParseEnvText(text, "t.env");
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << text << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace lumora::foundation::parser
