#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vpn/vpn_log/log.hpp"
#include "vpn/vpn_log/message_keys.hpp"
#include "vpn/vpn_log/redact.hpp"
#include "vpn/vpn_log/sanitize.hpp"

namespace lumora::vpn::vpn_log {
namespace {

struct RedactCase {
  const char* name;
  std::string input;
  std::string want;
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

std::string RedactCaseName(const testing::TestParamInfo<RedactCase>& info) { return info.param.name; }

class RedactTest : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, Redacts) { EXPECT_EQ(RedactSensitiveText(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTest,
    testing::Values(
        // JSON members.
        RedactCase{"JsonQuotedAndNumberKeyboardUntouched",
                   R"({"community":"my net","Password": 12345, "keyboard": "k1"})",
                   R"({"community":"[redacted]","Password": "[redacted]", "keyboard": "k1"})"},
        RedactCase{"JsonTokenAnyCaseValueWithComma", R"({"tOKEN" : "a,b;c}", "x":1})",
                   R"({"tOKEN" : "[redacted]", "x":1})"},
        RedactCase{"JsonRunValueEndsAtBrace", R"({"key":abc})", R"({"key":"[redacted]"})"},
        RedactCase{"JsonSingleQuotedValue", R"({"secret": 'a b'})", R"({"secret": "[redacted]"})"},
        RedactCase{"JsonWholeKeyMustBeSecretWord", R"({"monkey": "banana", "keys": "x"})",
                   R"({"monkey": "banana", "keys": "x"})"},
        RedactCase{"JsonQuotedValueSpansLines", "{\"passwd\": \"a\nb\"}", R"({"passwd": "[redacted]"})"},
        // Name-value pairs.
        RedactCase{"AssignmentKeepsWordSignAndTail", "password=hunter2, user=bob",
                   "password=[redacted], user=bob"},
        RedactCase{"ColonSingleQuotedWithBlank", "KEY: 'two words' rest", "KEY: [redacted] rest"},
        RedactCase{"SpacesAroundSign", "secret = \"x y\"; next", "secret = [redacted]; next"},
        RedactCase{"SemicolonEndsValue", "passwd:abc;def", "passwd:[redacted];def"},
        RedactCase{"UnclosedQuoteIsARun", "token=\"abc def", "token=[redacted] def"},
        RedactCase{"WordInsideLongerWord", "monkey=banana apikey=1 my_token=2 token2=3",
                   "monkey=banana apikey=1 my_token=2 token2=3"},
        RedactCase{"NonWordCharIsABoundary", "api-key=1 (community:x)",
                   "api-key=[redacted] (community:[redacted]"},
        RedactCase{"NoValue", "key= , token", "key= , token"},
        RedactCase{"EverySecretWord", "community=1 password=2 passwd=3 secret=4 token=5 key=6",
                   "community=[redacted] password=[redacted] passwd=[redacted] secret=[redacted] "
                   "token=[redacted] key=[redacted]"},
        // Edge flags.
        RedactCase{"EdgeCommandLine", "edge -d tap0 -c mynet -k s3cr3t -a 10.0.0.2 -l host:7777",
                   "edge -d tap0 -c [redacted] -k [redacted] -a 10.0.0.2 -l host:7777"},
        RedactCase{"FlagGluedWithEquals", "-k=abc tail", "-k [redacted] tail"},
        RedactCase{"UpperCaseFlagQuotedValue", "edge -K=\"a b\" -C  'x y' -l x",
                   "edge -K [redacted] -C [redacted] -l x"},
        RedactCase{"FlagAfterNewlineKeepsIt", "a\n-c\tnet", "a\n-c [redacted]"},
        RedactCase{"FlagMustFollowWhiteSpace", "x-c net -cnet -c", "x-c net -cnet -c"},
        RedactCase{"FlagAfterAssignment", "edge -k key=abc", "edge -k [redacted]"},
        // Blank and plain texts.
        RedactCase{"Empty", "", ""}, RedactCase{"BlanksOnly", " \t\n ", " \t\n "},
        RedactCase{"NothingSecret", "connection refused", "connection refused"}),
    RedactCaseName);

TEST(RedactTest, RedactionIsIdempotent) {
  const std::string once = RedactSensitiveText(R"({"token":"a"} password=b -k c "key": 'd')");
  EXPECT_EQ(RedactSensitiveText(once), once);
}

TEST(RedactTest, LargeHostileInputsStayLinear) {
  // Unclosed quotes, long quoted values and many near-matches: a backtracking
  // engine would recurse or go quadratic here.
  const std::size_t kRepeat = 200000;
  std::string unclosed;
  std::string near_miss;
  for (std::size_t i = 0; i < kRepeat; ++i) {
    unclosed += "\"key\": 'x key=\" -k '";
    near_miss += "\"key\" key -k";
  }
  const std::string long_quoted = "token=\"" + std::string(4 << 20, 'a') + "\" tail";

  const auto start = std::chrono::steady_clock::now();
  const std::string a = RedactSensitiveText(unclosed);
  const std::string b = RedactSensitiveText(near_miss);
  const std::string c = RedactSensitiveText(long_quoted);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(b, near_miss);
  EXPECT_EQ(c, "token=[redacted] tail");
  EXPECT_NE(a.find("[redacted]"), std::string::npos);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

struct RefineCase {
  std::string key;
  std::string text;
  std::string_view want;
};

TEST(DiagnosticMessageTest, RefinesGenericKeysFromTheText) {
  const RefineCase cases[] = {
      {"vpn-start-error", "timeout starting Vpn", kVpnEdgeStartTimeoutError},
      {"", "VPN already running", kVpnDeviceBusyError},
      {"vpn-error", "Cannot find TAP device tap0", kVpnTapUnavailableError},
      {"vpn-start-error", "  VPN TAP adapter is unavailable or busy\n", kVpnTapUnavailableError},
      {"vpn-start-error", "Unable to resolve the VPN server host x", kVpnSupernodeDnsError},
      {"vpn-start-error", "unable to contact the VPN server", kVpnSupernodeUnreachableError},
      {"vpn-start-error", "unable to send data to the VPN server", kVpnSupernodeSendError},
      {"vpn-start-error", "Unable to open a TCP connection to the VPN server",
       kVpnSupernodeTcpUnreachableError},
      {"vpn-start-error", "no supernode urls available found", kVpnSupernodeUnavailableError},
      {"vpn-start-error", "edge process stopped unexpectedly", kVpnEdgeStoppedError},
      {"vpn-start-error", "Edge failed to connect: x", kVpnEdgeStartError},
      // The first phrase of the list wins, not the first in the text.
      {"vpn-start-error", "edge failed to connect because VPN already running", kVpnDeviceBusyError},
      // Nothing known: the given key, even an empty one.
      {"vpn-start-error", "something else", kVpnStartError},
      {"", "", ""},
      // Only generic keys are refined.
      {"vpn-assign-ip-error", "timeout starting vpn", kVpnAssignIpError},
      {"vpn-start-errors", "timeout starting vpn", "vpn-start-errors"},
      // The text is redacted first: a phrase that is a secret's value is gone.
      {"", "secret=edge failed to connect", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnosticMessageForError(c.key, c.text), c.want) << c.key << " / " << c.text;
  }
}

TEST(SanitizeLogTest, RefinesKeyAndReducesError) {
  struct Case {
    std::string key;
    std::string error;
    std::string want_key;
    std::string want_error;
  };
  const Case cases[] = {
      {"vpn-start-error", "timeout starting Vpn", "vpn-edge-start-timeout-error", "request failed"},
      {"vpn-assign-ip-error", "impossible to assign the address in subnet 10.0.0.0", "vpn-assign-ip-error",
       "request failed"},
      {"", "", "", ""},
      {"vpn-reset-routes-error", " \t", "vpn-reset-routes-error", ""},
      {"vpn-start-error", "request failed", "vpn-start-error", "request failed"},
      // A secret in the key itself is redacted.
      {"token=abc", "", "token=[redacted]", ""},
  };
  for (const auto& c : cases) {
    Log in;
    in.Kind = "error";
    in.Message = c.key;
    in.Error = c.error;
    const Log out = SanitizeLog(in);
    EXPECT_EQ(out.Message, c.want_key) << c.key << " / " << c.error;
    EXPECT_EQ(out.Error, c.want_error) << c.key << " / " << c.error;
  }
}

TEST(SanitizeLogTest, KeepsEveryOtherField) {
  Log in{"transport", "vpn-transport-status", "", 2, 5, 1500, 42, "good", "udp", "up", "relay", "blocked"};
  Log want = in;
  EXPECT_EQ(SanitizeLog(in), want);
  in.Error = "password=x";
  want.Error = "request failed";
  EXPECT_EQ(SanitizeLog(in), want);
}

TEST(SanitizedErrorLogTest, BuildsSanitisedErrorRecord) {
  const Log busy = SanitizedErrorLog(kVpnStartError, Error("VPN already running"));
  EXPECT_EQ(busy.Kind, "error");
  EXPECT_EQ(busy.Message, "vpn-device-busy-error");
  EXPECT_EQ(busy.Error, "request failed");

  const Log none = SanitizedErrorLog(kVpnAlreadyRunningError, Ok());
  EXPECT_EQ(none.Kind, "error");
  EXPECT_EQ(none.Message, "vpn-already-running-error");
  EXPECT_EQ(none.Error, "");
}

TEST(LogJsonTest, WritesFixedMembersAndOmitsZeroOnes) {
  const Log status{"status", "vpn-runtime-socket-reconnecting", "", 2, 5, 1500};
  EXPECT_EQ(nlohmann::ordered_json(status).dump(),
            R"({"kind":"status","message":"vpn-runtime-socket-reconnecting","error":"","attempt":2,)"
            R"("maxAttempts":5,"retryDelayMillisecond":1500})");

  Log transport;
  transport.Kind = "transport";
  transport.Message = "vpn-transport-status";
  transport.LatencyMillisecond = 7;
  transport.Quality = "weak";
  transport.Transport = "tcp";
  transport.TransportStatus = "fallback";
  transport.ObservedPath = "relay";
  transport.FallbackReason = "udp blocked";
  EXPECT_EQ(nlohmann::ordered_json(transport).dump(),
            R"({"kind":"transport","message":"vpn-transport-status","error":"","latencyMillisecond":7,)"
            R"("quality":"weak","transport":"tcp","transportStatus":"fallback","observedPath":"relay",)"
            R"("fallbackReason":"udp blocked"})");

  EXPECT_EQ(nlohmann::json(Log{}).dump(), R"({"error":"","kind":"","message":""})");
}

TEST(LogJsonTest, ReadsBackAndToleratesMissingMembers) {
  Log full{"transport", "vpn-transport-status", "e", 1, 2, 3000000000LL, 4, "good", "udp", "up", "p2p", "r"};
  EXPECT_EQ(nlohmann::json(full).get<Log>(), full);

  Log partial;
  partial.Quality = "poor";
  nlohmann::json::parse(R"({"kind":"quality","latencyMillisecond":null,"message":"m"})").get_to(partial);
  EXPECT_EQ(partial.Kind, "quality");
  EXPECT_EQ(partial.Message, "m");
  EXPECT_EQ(partial.Quality, "poor");
  EXPECT_EQ(partial.LatencyMillisecond, 0);

  EXPECT_THROW(nlohmann::json::parse(R"({"attempt":"two"})").get<Log>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace lumora::vpn::vpn_log
