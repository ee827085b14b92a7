#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/wire_text/wire_text.hpp"
#include "vpn/vpn_log/log.hpp"

namespace lumora::app::wire_text {
namespace {

using vpn::vpn_log::Log;

struct TextCase {
  const char* name;
  std::string input;
  std::string want;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<TextCase>& info) { return info.param.name; }

class CompactTest : public testing::TestWithParam<TextCase> {};

TEST_P(CompactTest, Compacts) { EXPECT_EQ(compactErrorString(GetParam().input), GetParam().want); }

const std::string k300(300, 'a');
const std::string kTooDeep =
    R"({"message":"m","code":"c","x":)" + std::string(100, '[') + std::string(100, ']') + "}";

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactTest,
    testing::Values(
        TextCase{"Empty", "", ""}, TextCase{"Blank", " \n\t ", ""},
        // JSON error bodies.
        TextCase{"JsonMessageAndCode",
                 R"( {"message": "Supernode Binary not found", "code": "ERR_NOT_FOUND"} )",
                 "Supernode Binary not found ERR_NOT_FOUND"},
        TextCase{"JsonEmptyMessageGivesCode", R"({"message": "  ", "code": " E1 "})", "E1"},
        TextCase{"JsonOnlyName", R"({"name": "NotFound"})", "NotFound"},
        TextCase{"JsonCodeBeatsName", R"({"message":"m","code":"c","name":"n"})", "m c"},
        TextCase{"JsonKeysAnyCase", R"({"MESSAGE":" m ","Name":"n"})", "m n"},
        TextCase{"JsonNullMemberIgnored", R"({"message":null,"code":"c"})", "c"},
        TextCase{"JsonNoneOfTheThreeIsPlainText", "{\"other\":\n 1}", R"({"other": 1})"},
        TextCase{"JsonWrongTypeIsPlainText", R"({"message": 5, "code": "c"})",
                 R"({"message": 5, "code": "c"})"},
        TextCase{"JsonBrokenIsPlainText", R"({"message": "a",)", R"({"message": "a",)"},
        TextCase{"JsonArrayIsPlainText", R"(["message"])", R"(["message"])"},
        // Nesting deeper than any error body is refused while it is read.
        TextCase{"JsonTooDeepIsPlainText", kTooDeep, kTooDeep},
        TextCase{"JsonSummaryIsRedacted", R"({"message":"bad token=abc","code":"E"})",
                 "bad token=[redacted] E"},
        TextCase{"JsonSummaryIsCut", "{\"message\":\"" + k300 + "b\"}", k300 + "..."},
        // HTML pages.
        TextCase{"Html403", "<HTML><body><h1>403 Forbidden</h1></body></HTML>", "HTTP 403 Forbidden"},
        TextCase{"HtmlOther", "<!doctype html><html>502 Bad Gateway</html>", "HTTP error response"},
        TextCase{"Html403WithoutWord", "<html>error 403</html>", "HTTP error response"},
        // Plain texts.
        TextCase{"IncidentRemoved", "Access denied.  This incident has been reported. Bye",
                 "Access denied. Bye"},
        TextCase{"IncidentOtherCaseStays", "this incident has been reported.",
                 "this incident has been reported."},
        TextCase{"WhiteSpaceCollapsed", " a \n\t b   c\r\n", "a b c"},
        TextCase{"PlainRedacted", "login failed: password=abc rest",
                 "login failed: password=[redacted] rest"},
        TextCase{"Exactly300Kept", k300, k300}, TextCase{"Over300Cut", k300 + "bc", k300 + "..."},
        TextCase{"CutInsideMultiByteCharacter", std::string(299, 'a') + "\xC3\xA9",
                 std::string(299, 'a') + "\xC3..."},
        TextCase{"CollapsingDecidesLength", "a" + std::string(400, ' ') + "b", "a b"},
        // Redaction runs before the cut: the secret is judged whole and the
        // result stays bounded even when redaction makes the text longer.
        TextCase{"SecretPastTheCut", std::string(295, 'a') + " key=verysecretvalue",
                 std::string(295, 'a') + " key=..."},
        TextCase{"RedactionGrowthIsCut", std::string(292, 'a') + " key=x",
                 std::string(292, 'a') + " key=[re..."}),
    CaseName);

class FilterTest : public testing::TestWithParam<TextCase> {};

TEST_P(FilterTest, Filters) { EXPECT_EQ(safeWireErrorMessage(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    testing::Values(TextCase{"Empty", "", ""}, TextCase{"Blank", "  \n", ""},
                    TextCase{"HttpPrefix", "HTTP 403 Forbidden", "HTTP 403 Forbidden"},
                    TextCase{"HttpErrorResponse", "HTTP error response", "HTTP error response"},
                    TextCase{"HttpLowerCase", "http 500", "request failed"},
                    TextCase{"HttpWithoutBlank", "HTTPS handshake failed", "request failed"},
                    TextCase{"InvalidChannelType", "invalid channel type", "invalid channel type"},
                    TextCase{"InvalidChannelTypeTrimmed", " invalid channel type\n", "invalid channel type"},
                    TextCase{"InvalidChannelTypeLonger", "invalid channel type: x", "request failed"},
                    TextCase{"SupernodeNotFound", "Supernode Binary not found ERR_NOT_FOUND",
                             "Supernode Binary not found ERR_NOT_FOUND"},
                    TextCase{"SupernodeNotFoundWithoutCode", "Supernode Binary not found", "request failed"},
                    TextCase{"RedactedTextIsNotSafe", "password=[redacted]", "request failed"},
                    TextCase{"RequestFailedStays", "request failed", "request failed"}),
    CaseName);

TEST(ErrorMessageForWireTest, GivesTheWireText) {
  struct Case {
    Status error;
    std::string want;
  };
  const Case cases[] = {
      {Ok(), ""},
      {Error(""), ""},
      {Error("invalid character 'x' looking for beginning of value"), "request failed"},
      {Error("invalid channel type"), "invalid channel type"},
      {Error("<html><title>403 Forbidden</title></html>"), "HTTP 403 Forbidden"},
      {Error("<html>oops</html>"), "HTTP error response"},
      {Error(R"({"message": "Supernode Binary not found", "code": "ERR_NOT_FOUND"})"),
       "Supernode Binary not found ERR_NOT_FOUND"},
      {Error("edge -c community1 -k secretkey failed"), "request failed"},
      {Error("HTTP 500:\n  token=abc"), "HTTP 500: token=[redacted]"},
      {Error("HTTP 502 " + std::string(400, 'x')), "HTTP 502 " + std::string(291, 'x') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorMessageForWire(c.error), c.want) << (c.error ? "(none)" : c.error.error().message());
  }
}

TEST(LogsForWireTest, AbsentAndEmptyListsStayAsTheyAre) {
  EXPECT_EQ(logsForWire(std::nullopt), std::nullopt);
  const auto empty = logsForWire(std::vector<Log>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(LogsForWireTest, CleansACopyAndLeavesTheCallersList) {
  const std::vector<Log> in = {
      {"error", "vpn-start-error", "timeout starting Vpn -k s3cr3t"},
      {"error", "error-unmarshal-json", "request failed"},
      {"warning", "vpn-reset-routes-error", ""},
      {"error", "vpn-error", "invalid channel type"},
      {"status", "vpn-runtime-socket-connecting", "", 1, 3, 2000},
  };
  const std::optional<std::vector<Log>> callers = in;

  const auto out = logsForWire(callers);

  EXPECT_EQ(callers, in);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), in.size());
  EXPECT_EQ((*out)[0].Message, "vpn-edge-start-timeout-error");
  EXPECT_EQ((*out)[0].Error, "request failed");
  EXPECT_EQ((*out)[1].Message, "error-unmarshal-json");
  EXPECT_EQ((*out)[1].Error, "request failed");
  EXPECT_EQ((*out)[2].Error, "");
  // Every non-blank error text leaves as "request failed", safe text or not.
  EXPECT_EQ((*out)[3].Error, "request failed");
  EXPECT_EQ((*out)[4], in[4]);
}

TEST(ErrorAnswerTest, LogsAreNullWhenAbsentAndAListOtherwise) {
  errorAnswerData none{"vpn-error", "request failed", std::nullopt};
  errorAnswerData empty{"webrtc-error", "", std::vector<Log>{}};
  errorAnswerData some{"update-error", "HTTP error response", std::vector<Log>{{"warning", "w", ""}}};

  EXPECT_EQ(nlohmann::ordered_json(none).dump(),
            R"({"error":"vpn-error","message":"request failed","logs":null})");
  EXPECT_EQ(nlohmann::ordered_json(empty).dump(), R"({"error":"webrtc-error","message":"","logs":[]})");
  EXPECT_EQ(nlohmann::ordered_json(some).dump(), R"({"error":"update-error","message":"HTTP error response",)"
                                                 R"("logs":[{"kind":"warning","message":"w","error":""}]})");
  EXPECT_TRUE(nlohmann::json(none)["logs"].is_null());
  EXPECT_TRUE(nlohmann::json(empty)["logs"].is_array());
}

TEST(MarshalTest, LeavesHtmlCharactersAndTrims) {
  const errorAnswerData data{"vpn-error", "<a href=\"x\">&</a>", std::nullopt};

  const auto plain = marshalJSONNoHTMLEscape(data);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, R"({"error":"vpn-error","logs":null,"message":"<a href=\"x\">&</a>"})");

  const auto ordered = marshalJSONNoHTMLEscape(nlohmann::ordered_json(data));
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message();
  EXPECT_EQ(*ordered, R"({"error":"vpn-error","message":"<a href=\"x\">&</a>","logs":null})");
}

TEST(MarshalTest, TextCutInsideACharacterStillEncodes) {
  // A cut wire text can end inside a multi-byte character; the document must
  // still be valid JSON.
  const std::string cut =
      compactErrorString("HTTP 500 " + std::string(290, 'x') + "\xE2\x82\xAC\xE2\x82\xAC");
  ASSERT_EQ(cut.size(), 303u);
  const auto text = marshalJSONNoHTMLEscape(nlohmann::json{{"message", cut}});
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const auto back = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_FALSE(back.is_discarded());
  EXPECT_EQ(back["message"].get<std::string>().substr(299), "\xEF\xBF\xBD...");
}

}  // namespace
}  // namespace lumora::app::wire_text
