#include "app/announcements/feed.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumora::app::announcements {
namespace {

using namespace std::chrono_literals;

TEST(TimestampTest, TextsReadBackAsWritten) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00.250+02:00", "2026-03-01T12:00:00.25+02:00"},
      {"2026-03-01T12:00:00.000000000Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00+00:00", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00-05:30", "2026-03-01T12:00:00-05:30"},
      // Digits past the ninth are dropped.
      {"2026-03-01T12:00:00.1234567891Z", "2026-03-01T12:00:00.123456789Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    auto text = FormatRFC3339(*t);
    ASSERT_TRUE(text) << c.in;
    EXPECT_EQ(*text, c.out) << c.in;
  }
  EXPECT_EQ(ParseRFC3339("2026-03-01T12:00:00+02:00")->unixSeconds,
            ParseRFC3339("2026-03-01T10:00:00Z")->unixSeconds);
}

TEST(TimestampTest, MalformedTextsAreRefused) {
  for (const char* text : {"",
                           "2026-03-01",
                           "2026-03-01 12:00:00Z",
                           "2026-03-01t12:00:00Z",
                           "2026-03-01T12:00:00z",
                           "2026-03-01T12:00:00",
                           "2026-13-01T12:00:00Z",
                           "2026-02-30T12:00:00Z",
                           "2026-03-01T24:00:00Z",
                           "2026-03-01T12:60:00Z",
                           "2026-03-01T12:00:60Z",
                           "2026-03-01T12:00:00.Z",
                           "2026-03-01T12:00:00,5Z",
                           "2026-03-01T12:00:00+2:00",
                           "2026-03-01T12:00:00+24:00",
                           "2026-03-01T12:00:00+02:60",
                           "2026-03-01T12:00:00+0200",
                           "2026-03-01T12:00:00Z ",
                           "+2026-03-01T12:00:00Z",
                           "2026-03-01T1:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

TEST(TimestampTest, MovesOnAndMeasuresAcrossSecondsAndOffsets) {
  const Timestamp t = *ParseRFC3339("2026-03-01T23:59:59.900+02:00");
  EXPECT_EQ(*FormatRFC3339(t.Add(10s)), "2026-03-02T00:00:09.9+02:00");
  EXPECT_EQ(*FormatRFC3339(t.Add(200ms)), "2026-03-02T00:00:00.1+02:00");
  EXPECT_EQ(*FormatRFC3339(t.Add(-1s)), "2026-03-01T23:59:58.9+02:00");
  EXPECT_EQ(ParseRFC3339("2026-03-01T22:00:03Z")->Sub(t), 3100ms);
  EXPECT_EQ(t.Sub(*ParseRFC3339("2026-03-01T22:00:03Z")), -3100ms);
  // Far apart: held to the range.
  EXPECT_EQ(ParseRFC3339("9999-01-01T00:00:00Z")->Sub(*ParseRFC3339("0001-01-01T00:00:00Z")),
            std::chrono::nanoseconds::max());
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00+01:00")->IsZero());
  // Moved past year 9999 it cannot be written.
  EXPECT_FALSE(FormatRFC3339(ParseRFC3339("9999-12-31T23:59:59Z")->Add(1s)));
}

TEST(FeedTest, ItemsArePassedOnAsReceived) {
  const std::string body =
      "{ \"nextChangeAt\" : null,\n"
      "  \"items\" : [ {\"id\": 1.50, \"big\": 123456789012345678901234567890,\n"
      "               \"text\": \"a <b> & \\\"c\\\" \\u00e9 \xE2\x80\xA8 x y\"}, [ ], \"\" ],\n"
      "  \"other\": {\"items\": 7},\n"
      "  \"serverTime\" : \"2026-03-01T12:00:00Z\" }";
  auto feed = DecodeFeed(body);
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_FALSE(feed->nextChangeAt);
  EXPECT_EQ(feed->items, R"([{"id":1.50,"big":123456789012345678901234567890,)"
                         R"("text":"a \u003cb\u003e \u0026 \"c\" \u00e9 \u2028 x y"},[],""])");
  // The same values as received.
  EXPECT_EQ(nlohmann::json::parse(feed->items), nlohmann::json::parse(body)["items"]);
  auto encoded = EncodeFeed(*feed);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded,
            R"({"serverTime":"2026-03-01T12:00:00Z","nextChangeAt":null,"items":)" + feed->items + "}");
}

TEST(FeedTest, TheLastOfARepeatedMemberCounts) {
  auto feed = DecodeFeed(R"({"items":[1],"serverTime":"2026-03-01T12:00:00Z","\u0069tems":[2],)"
                         R"("nextChangeAt":"2026-03-01T12:00:03+01:00"})");
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_EQ(feed->items, "[2]");
  ASSERT_TRUE(feed->nextChangeAt);
  EXPECT_EQ(
      *EncodeFeed(*feed),
      R"({"serverTime":"2026-03-01T12:00:00Z","nextChangeAt":"2026-03-01T12:00:03+01:00","items":[2]})");
}

TEST(FeedTest, InvalidFeedsAreRefused) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const std::string& body : {
           std::string(""),
           std::string("not json"),
           std::string("[]"),
           std::string("null"),
           std::string(R"({"serverTime":"2026-03-01T12:00:00Z","items":[]} x)"),
           std::string("\xEF\xBB\xBF"
                       R"({"serverTime":"2026-03-01T12:00:00Z","items":[]})"),
           std::string(R"({"items":[]})"),
           std::string(R"({"serverTime":null,"items":[]})"),
           std::string(R"({"serverTime":"0001-01-01T00:00:00Z","items":[]})"),
           std::string(R"({"serverTime":1772366400,"items":[]})"),
           std::string(R"({"serverTime":"yesterday","items":[]})"),
           std::string(R"({"serverTime":"2026-03-01T12:00:00Z"})"),
           std::string(R"({"serverTime":"2026-03-01T12:00:00Z","items":null})"),
           std::string(R"({"serverTime":"2026-03-01T12:00:00Z","items":{}})"),
           std::string(R"({"serverTime":"2026-03-01T12:00:00Z","items":[],"nextChangeAt":"soon"})"),
           std::string(R"({"serverTime":"2026-03-01T12:00:00Z","items":[],"nextChangeAt":5})"),
           std::string(R"({"serverTime":"2026-03-01T12:00:00Z","items":[")"
                       "\xFF"
                       R"("]})"),
           R"({"serverTime":"2026-03-01T12:00:00Z","items":)" + deep + "}",
       }) {
    auto feed = DecodeFeed(body);
    ASSERT_FALSE(feed) << body;
    EXPECT_EQ(feed.error().message(), kErrInvalidResponse) << body;
  }
}

}  // namespace
}  // namespace lumora::app::announcements
