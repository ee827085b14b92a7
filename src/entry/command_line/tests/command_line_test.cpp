#include "entry/command_line/command_line.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumora::entry::command_line {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// What a successful parse is checked for.
struct Expect {
  bool d = false;
  bool q = false;
  bool w = true;
  std::string p;
  bool service_set = false;
  std::string service;
  std::string service_actions;
  Args rest;
};

struct ParseCase {
  const char* name;
  Args args;
  Expect want;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesIntoTheOptionValues) {
  const ParseCase& c = GetParam();
  CommandLine cl(true, true);
  std::ostringstream err;
  EXPECT_EQ(ParseCommandLine(cl.flags, c.args, err), std::nullopt) << err.str();
  EXPECT_EQ(err.str(), "");
  const Options& o = cl.values;
  EXPECT_EQ(o.d, c.want.d);
  EXPECT_EQ(o.q, c.want.q);
  EXPECT_EQ(o.w, c.want.w);
  EXPECT_EQ(o.p, c.want.p);
  EXPECT_EQ(o.service.set, c.want.service_set);
  EXPECT_EQ(o.service.value, c.want.service);
  EXPECT_EQ(o.serviceActions, c.want.service_actions);
  EXPECT_EQ(cl.flags.Args(), c.want.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseTable,
    ::testing::Values(
        ParseCase{"Nothing", {}, {}}, ParseCase{"OneDash", {"-d"}, {.d = true}},
        ParseCase{"TwoDashes", {"--d"}, {.d = true}}, ParseCase{"BoolEqualsFalse", {"-d=false"}, {}},
        ParseCase{"BoolEqualsOne", {"--q=1"}, {.q = true}},
        ParseCase{"DefaultTrueSwitchedOff", {"-w=false"}, {.w = false}},
        ParseCase{"BoolDoesNotTakeTheNextArgument", {"-d", "false"}, {.d = true, .rest = {"false"}}},
        ParseCase{"TextAfterEquals", {"-p=a=b"}, {.p = "a=b"}},
        ParseCase{"TextAsNextArgument", {"--p", "secret", "-q"}, {.q = true, .p = "secret"}},
        ParseCase{"TextEqualsEmpty", {"-p="}, {.p = ""}},
        ParseCase{"ServiceEmptyValue", {"-service="}, {.service_set = true}},
        ParseCase{"ServiceTakesNextArgumentEvenWithADash",
                  {"-service", "-d"},
                  {.service_set = true, .service = "-d"}},
        ParseCase{"ServiceAndActions",
                  {"-service", "start", "--service-actions=install,start"},
                  {.service_set = true, .service = "start", .service_actions = "install,start"}},
        ParseCase{"StopsAtFirstNonOption", {"-d", "x", "-q"}, {.d = true, .rest = {"x", "-q"}}},
        ParseCase{
            "StopsAtUrl", {"zk-lumora://connect?id=1", "-d"}, {.rest = {"zk-lumora://connect?id=1", "-d"}}},
        ParseCase{"DoubleDashEndsOptions", {"-q", "--", "-d"}, {.q = true, .rest = {"-d"}}},
        ParseCase{"SingleDashIsNotAnOption", {"-", "-d"}, {.rest = {"-", "-d"}}},
        ParseCase{"LastOneWins", {"-d", "-d=false"}, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

struct ErrorCase {
  const char* name;
  Args args;
  const char* message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTable, PrintsTheErrorAndTheUsageAndGivesStatusTwo) {
  const ErrorCase& c = GetParam();
  CommandLine cl(true, true);
  std::ostringstream err;
  EXPECT_EQ(ParseCommandLine(cl.flags, c.args, err), 2);
  const std::string text = err.str();
  EXPECT_THAT(text, HasSubstr(std::string("zk-lumora-runtime: ") + c.message + "\n"));
  EXPECT_THAT(text, HasSubstr("Usage of zk-lumora-runtime:\n"));
  EXPECT_THAT(text, HasSubstr("Print the software version and quit"));
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ErrorTable,
    ::testing::Values(
        ErrorCase{"UnknownOption", {"-zz"}, "unknown option: -zz"},
        ErrorCase{"UnknownOptionWithValue", {"--zz=1"}, "unknown option: -zz"},
        ErrorCase{"BadBoolean", {"-d=maybe"}, "invalid value \"maybe\" for option -d: not a boolean"},
        ErrorCase{"MissingValue", {"-q", "-update-guard"}, "option needs a value: -update-guard"},
        ErrorCase{"ThreeDashes", {"---d"}, "bad option syntax: ---d"},
        ErrorCase{"EmptyName", {"-=x"}, "bad option syntax: -=x"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(CommandLine, HelpPrintsTheListAndGivesStatusZero) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}}) {
    CommandLine cl(true, true);
    std::ostringstream err;
    EXPECT_EQ(ParseCommandLine(cl.flags, args, err), 0) << args[0];
    EXPECT_THAT(err.str(), HasSubstr("Usage of zk-lumora-runtime:\n"));
  }
}

TEST(CommandLine, UsageListsEveryOptionInRegistrationOrderWithItsText) {
  CommandLine cl(true, true);
  std::ostringstream out;
  cl.flags.PrintUsage(out);
  const std::string text = out.str();
  const std::vector<std::string> names = {"v",
                                          "d",
                                          "q",
                                          "r",
                                          "c",
                                          "p",
                                          "n",
                                          "e",
                                          "i",
                                          "service",
                                          "service-actions",
                                          "fromService",
                                          "standalone",
                                          "privilegedRpcServer",
                                          "w",
                                          "s",
                                          "u",
                                          "update-channel",
                                          "update-version",
                                          "remoteDesktopOverlayHelper",
                                          "update-compatibility-probe",
                                          "update-guard",
                                          "reset-local-admin",
                                          "show-initial-admin-password"};
  std::size_t at = 0;
  for (const auto& n : names) {
    const auto found =
        text.find("\n  -" + n +
                      (n == "p" || n == "service" || n == "service-actions" || n == "update-channel" ||
                               n == "update-version" || n == "update-guard"
                           ? " <text>\n"
                           : "\n"),
                  at);
    ASSERT_NE(found, std::string::npos) << n;
    at = found + 1;
  }
  EXPECT_THAT(text, HasSubstr("  -fromService\n  -standalone\n"));
  EXPECT_THAT(text, HasSubstr("Configure a password to connect to the device. Default: (empty)"));
  EXPECT_THAT(text, HasSubstr("Exact version to install with -u. Requires -update-channel"));
}

TEST(CommandLine, DefaultsAndGivenOptions) {
  CommandLine cl(true, true);
  std::ostringstream err;
  ASSERT_EQ(ParseCommandLine(cl.flags, {"-c=true", "-n=false"}, err), std::nullopt);
  const Options& o = cl.values;
  EXPECT_TRUE(o.c);
  EXPECT_FALSE(o.n);
  EXPECT_TRUE(o.e);
  EXPECT_TRUE(o.i);
  EXPECT_FALSE(o.service.set);
  EXPECT_TRUE(cl.flags.Given("c"));
  EXPECT_TRUE(cl.flags.Given("n"));
  EXPECT_FALSE(cl.flags.Given("e"));
  EXPECT_FALSE(cl.flags.Given("w"));
}

TEST(CommandLine, BuildFlagsDecideWhichOptionsExist) {
  CommandLine bare(false, false);
  EXPECT_EQ(bare.flags.Lookup("i"), nullptr);
  EXPECT_EQ(bare.flags.Lookup("service"), nullptr);
  EXPECT_EQ(bare.flags.Lookup("standalone"), nullptr);
  EXPECT_NE(bare.flags.Lookup("privilegedRpcServer"), nullptr);
  std::ostringstream err;
  EXPECT_EQ(ParseCommandLine(bare.flags, {"-service="}, err), 2);
  EXPECT_THAT(err.str(), HasSubstr("unknown option: -service"));
}

struct UpdateCase {
  const char* name;
  Args in;
  Args want;
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateTable : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTable, DropsOnlyTheUpdateOptions) {
  CommandLine cl(true, true);
  EXPECT_THAT(argumentsAfterUpdate(cl.flags, GetParam().in), ElementsAreArray(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(
    Restart, UpdateTable,
    ::testing::Values(
        UpdateCase{"Empty", {}, {}}, UpdateCase{"ProgramOnly", {"prog"}, {"prog"}},
        UpdateCase{"NonOptionEndsTheWalk",
                   {"prog", "-u", "-update-channel", "beta", "-d", "x", "-w=false"},
                   {"prog", "-d", "x", "-w=false"}},
        UpdateCase{"TwoDashesWithEquals", {"prog", "--update-version=1.2.3", "-q"}, {"prog", "-q"}},
        UpdateCase{"UnknownOptionKeepsEverything", {"prog", "-zz", "-u"}, {"prog", "-zz", "-u"}},
        UpdateCase{"DoubleDashKeepsTheRest", {"prog", "-u=true", "--", "-u"}, {"prog", "--", "-u"}},
        UpdateCase{"ValueOfKeptTextOptionStays",
                   {"prog", "-p", "-u", "--u", "-update-version", "2.0.0"},
                   {"prog", "-p", "-u"}},
        UpdateCase{"DroppedOptionAtTheEnd", {"prog", "-d", "-update-channel"}, {"prog", "-d"}},
        UpdateCase{"ServiceValueIsSkipped", {"prog", "-service", "-u", "-u"}, {"prog", "-service", "-u"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(CommandLine, StringFlagKeepsSetAndValue) {
  stringFlag f;
  EXPECT_FALSE(f.set);
  ASSERT_TRUE(f.Set(""));
  EXPECT_TRUE(f.set);
  EXPECT_EQ(f.String(), "");
  ASSERT_TRUE(f.Set("install"));
  EXPECT_EQ(f.String(), "install");
  EXPECT_FALSE(f.IsBool());
}

}  // namespace
}  // namespace lumora::entry::command_line
