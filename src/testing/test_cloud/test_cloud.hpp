#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/result.hpp"
#include "testing/test_cloud/test_broker.hpp"

namespace lumora::testing::test_cloud {

// Name -> values, decoded from URL form encoding.
using FormFields = std::map<std::string, std::vector<std::string>>;

// Decodes "a=1&b=x+y&a=%32" into {a: [1, 2], b: ["x y"]}.
FormFields ParseFormFields(std::string_view encoded);

// One request as the test cloud received it.
struct RecordedRequest {
  bool tls = false;
  // The accepted connection that carried it: 1 for the cloud's first, then
  // counting up over both listeners.
  std::uint64_t connection = 0;
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before "?", not decoded
  std::string query;   // target after "?", not decoded
  FormFields query_fields;
  std::string body;
  FormFields form;  // the body decoded as URL form fields
  std::map<std::string, std::string> cookies;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The first value of the header `name` (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// The answer to one request. "Content-Type: application/json" is added
// unless the headers give one.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before answering
  // Sent with the chunked transfer coding, so without a declared length.
  bool chunked = false;
};

// Answers a request. Runs on a server thread: it must not block for long.
using Handler = std::function<Reply(const RecordedRequest&)>;

enum class TlsVersion { kTls1_1, kTls1_2, kTls1_3 };

struct TestCloudOptions {
  // Protocol versions the HTTPS server offers. A range reaching below
  // TLS 1.2 also lowers the OpenSSL security level so that it can be used.
  TlsVersion https_min = TlsVersion::kTls1_2;
  TlsVersion https_max = TlsVersion::kTls1_3;
  int threads = 2;
  // The IPv4 address both servers listen on (the server certificate names
  // it too), and their ports; 0 picks a free port. A fixed port belongs only
  // inside a network namespace private to the test.
  std::string bind_address = "127.0.0.1";
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  // More DNS names for the server certificate besides "localhost" (for a
  // client that reaches the cloud through a proxy under another name).
  std::vector<std::string> extra_dns_names;
};

// A scriptable stand-in of the cloud service for tests: its REST API served
// over HTTP and HTTPS (on free loopback ports unless the options say
// otherwise), with a CA of its own made at start. Every request is
// recorded, then answered from the script: the handler registered for its
// method and path, else the default handler (404 {"code":"ERR_NOT_FOUND"}).
//
// Everything runs on the cloud's own io_context threads; the methods are
// safe to call from any thread. The working directory (CA, certificates)
// is removed at destruction.
class TestCloud {
 public:
  static Result<std::unique_ptr<TestCloud>> Start(TestCloudOptions options = {});
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  // Scripts the answer for `method` and `path` (the target before "?").
  void On(std::string_view method, std::string_view path, Handler handler);
  void On(std::string_view method, std::string_view path, Reply reply);
  // The answer to requests without a script.
  void SetDefault(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  // How many connections the listeners have accepted (TLS handshake or not).
  std::uint64_t AcceptedConnections() const;
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  void ClearRequests();
  // True once at least `n` requests have been recorded; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // True once `done` holds for the recorded requests; false on time-out.
  // `done` runs under the cloud's lock: it must not call the cloud.
  bool WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
               std::chrono::milliseconds timeout) const;

  std::string HttpUrl() const;   // "http://<bind address>:<port>"
  std::string HttpsUrl() const;  // "https://<bind address>:<port>"
  std::uint16_t HttpPort() const;
  std::uint16_t HttpsPort() const;
  // The test CA's certificate; the server certificate names "localhost",
  // 127.0.0.1 and the bind address.
  std::string CaFile() const;
  // The cloud's private working directory.
  const std::filesystem::path& Dir() const;

  // Starts the cloud's MQTT broker (see TestBroker) in a directory of the
  // system's temporary directory, its certificate from the cloud's CA; the
  // cloud stops and removes it at its end. Once per
  // cloud. Broker() is null until then.
  Result<TestBroker*> StartBroker(TestBrokerOptions options);
  TestBroker* Broker() const;

 private:
  struct Impl;
  explicit TestCloud(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::testing::test_cloud
