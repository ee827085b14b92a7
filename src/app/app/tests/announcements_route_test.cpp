// The announcements relay as the serving runtime has it: on the main web
// server's "/announcements", anonymous, fed from the REST host of the setup
// through the App's REST trust (CA file) and clock.

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using lumora::testing::fake_clock::FakeClock;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestCloud;
using lumora::testing::test_support::Scaled;

struct Answer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case
};

// A loopback port that was free a moment ago (the servers' port 0 stands
// for their default port).
int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

Answer Http(int port, bhttp::verb method, const std::string& target) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(Scaled(20s));
  beast::error_code ec;
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return {};
  }
  bhttp::request<bhttp::string_body> req(method, target, 11);
  req.set(bhttp::field::host, "localhost:" + std::to_string(port));
  bhttp::write(stream, req, ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  if (method == bhttp::verb::head) parser.skip(true);
  if (!ec) bhttp::read(stream, buffer, parser, ec);
  if (ec) {
    ADD_FAILURE() << "exchange: " << ec.message();
    return {};
  }
  Answer a{static_cast<int>(parser.get().result_int()), parser.get().body(), {}};
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = field.value();
  }
  return a;
}

TEST(AnnouncementsRouteTest, TheMainServerRelaysTheCloudFeedToAnonymousCallers) {
  auto started = TestCloud::Start();
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<TestCloud> cloud = std::move(started).value();
  cloud->On("GET", "/api/announcements",
            Reply{200, R"({"serverTime":"2026-03-01T12:00:00Z","items":[{"id":"n1"}]})"});

  lumora::testing::test_support::TempDir dir;
  auto setup = std::make_shared<foundation::setup::Setup>(dir.File(".setup.env"), dir.str());
  setup->DataPath = dir.str();
  setup->SslEnabled = false;
  // The REST host with the path of the API: the feed is beside it.
  setup->RestfulApiUrl = cloud->HttpsUrl() + "/api/";
  auto preferences = std::make_shared<foundation::preferences::Preferences>();
  preferences->fileName = dir.File(".preferences.env");
  preferences->WebServerPort = FreePort();
  preferences->LocalWebServerPort = FreePort();
  auto device = std::make_shared<foundation::device::Device>(dir.File(".device.env"));
  auto features = std::make_shared<foundation::features::Features>(dir.File(".features.env"));
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context;
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kManual);
  Options options;
  options.caFile = cloud->CaFile();
  context.clock = clock;
  options.installLogCapture = false;
  lumora::testing::app_fakes::FakeComponents fakes;
  context.records = {.application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
                     .setup = setup,
                     .preferences = preferences,
                     .device = device,
                     .features = features,
                     .staticFiles = nullptr};
  context.role = {.serviceInstalled = false, .fromService = false, .serving = true};
  auto made = lumora::testing::app_fakes::NewApp(context, fakes.Make(), options);
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<App> app = std::move(made).value();
  app->WebServer()->Start();
  ASSERT_TRUE(lumora::testing::test_support::Eventually([&] { return app->WebServer()->RealPort() != 0; },
                                                        Scaled(10s)));
  const int port = app->WebServer()->RealPort();

  Answer first = Http(port, bhttp::verb::get, "/announcements");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers["content-type"], "application/json");
  EXPECT_EQ(first.headers["cache-control"], "no-store");
  EXPECT_EQ(first.body, R"({"serverTime":"2026-03-01T12:00:00Z","nextChangeAt":null,"items":[{"id":"n1"}]})"
                        "\n");
  // The App's clock drives the cache.
  clock->Advance(10s);
  Answer later = Http(port, bhttp::verb::get, "/announcements");
  EXPECT_EQ(nlohmann::json::parse(later.body)["serverTime"], "2026-03-01T12:00:10Z");
  const auto fetches = cloud->Requests("GET", "/api/announcements");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].query, "target=runtime");
  EXPECT_TRUE(fetches[0].tls);

  for (const bhttp::verb method : {bhttp::verb::post, bhttp::verb::head}) {
    Answer refused = Http(port, method, "/announcements");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.headers["allow"], "GET") << method;
    EXPECT_EQ(refused.headers["cache-control"], "no-store") << method;
  }
  Answer query = Http(port, bhttp::verb::get, "/announcements?x=1");
  EXPECT_EQ(query.status, 400);
  EXPECT_EQ(query.body, "Invalid announcement query\n");

  app->Destroy();
  app.reset();
}

}  // namespace
}  // namespace lumora::app
