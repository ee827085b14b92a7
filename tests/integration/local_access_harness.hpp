#pragma once

// The runtime's test build serving its web interface in one of the three
// access-control modes, chosen by what its data directory holds when it
// starts, and a libcurl client with its cookie engine to call it: HTTPS
// trusting the runtime's own "ca.crt", plain HTTP to localhost, and calls
// from 192.0.2.2 of the tests' private network namespace (a caller on the
// network, not the device itself).

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_control/store/store.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/parser/parser.hpp"
#include "runtime_harness.hpp"

namespace lumora::integration {

// The remote caller's address inside the test namespace, and the address
// it reaches the device at.
inline constexpr std::string_view kRemoteCaller = "192.0.2.2";
inline constexpr std::string_view kDeviceAddress = "192.0.2.1";

// The store's key file; a key of any other length makes a database that
// exists unusable.
inline constexpr std::string_view kKeyFile = "access-control.key";

enum class AccessMode { kModern, kFailedClosed, kLegacy };

inline std::string_view ModeName(AccessMode mode) {
  switch (mode) {
    case AccessMode::kModern:
      return "modern";
    case AccessMode::kFailedClosed:
      return "failed-closed";
    case AccessMode::kLegacy:
      return "legacy";
  }
  return "?";
}

// A store created in `data` before the runtime starts, as a first start
// would leave it, closed again; the generated first password (empty on
// failure, with the reason in `error`).
inline std::string CreateStore(const fs::path& data, const access_control::store::LegacyConfig& legacy,
                               std::string* error) {
  fs::create_directories(data);
  access_control::store::OpenOptions options;
  options.clock = foundation::clock::SystemClock();
  options.durable = false;
  auto store = access_control::store::Store::Open(data.string(), legacy, options);
  if (!store) {
    *error = store.error().message();
    return "";
  }
  std::string password;
  if (auto initial = (*store)->InitialAdminPassword(); initial) password = *initial;
  if (auto closed = (*store)->Close(); !closed) *error = closed.error().message();
  return password;
}

// Prepares `data` for the mode: nothing for modern; a real database with
// a key file of 31 bytes for failed closed; a directory where the key file
// belongs and no database for legacy. Empty on success, else the reason.
inline std::string PrepareDataDir(AccessMode mode, const fs::path& data) {
  std::error_code ec;
  switch (mode) {
    case AccessMode::kModern:
      return "";
    case AccessMode::kFailedClosed: {
      std::string error;
      CreateStore(data, {}, &error);
      if (!error.empty()) return error;
      if (!WriteAll(data / kKeyFile, std::string(31, 'k'))) return "cannot write the short key file";
      return "";
    }
    case AccessMode::kLegacy:
      fs::create_directories(data / kKeyFile, ec);
      return ec ? ec.message() : "";
  }
  return "unknown mode";
}

// The older single-password settings of a device that had them before
// access control came: ".preferences.env" in `data` (created) holding
// SETTINGS_REQUIRE_AUTH true and SETTINGS_PASSWORD the bcrypt hash (cost 10)
// of `password`, as they stand before the first start that adopts them for
// "admin". Empty on success, else the reason.
inline std::string SeedSettingsPassword(const fs::path& data, std::string_view password) {
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return ec.message();
  auto hash = foundation::crypto::HashPassword(password);
  if (!hash) return hash.error().message();
  const foundation::parser::EnvTable table = {{"SETTINGS_REQUIRE_AUTH", "true"},
                                              {"SETTINGS_PASSWORD", *hash}};
  if (auto written = foundation::parser::writeEnvFileAtomic(table, (data / ".preferences.env").string());
      !written)
    return written.error().message();
  return "";
}

// A device registered with the cloud service before this start: ".device.env"
// in `data` (created) with the id and a device password. Empty on success,
// else the reason.
inline std::string SeedRegisteredDevice(const fs::path& data, int id) {
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return ec.message();
  const foundation::parser::EnvTable table = {
      {"ID", std::to_string(id)}, {"PASSWORD", "device-password-of-the-test"}, {"SECRET_KEY", ""}};
  if (auto written = foundation::parser::writeEnvFileAtomic(table, (data / ".device.env").string()); !written)
    return written.error().message();
  return "";
}

// One reply as the client saw it.
struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string error;                                         // curl's failure, empty when a reply came

  // The first value of the header, "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
  std::vector<std::string> SetCookies() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n == "set-cookie") out.push_back(v);
    }
    return out;
  }
  // The Set-Cookie field of the cookie, "" when the reply sets none.
  std::string SetCookie(std::string_view name) const {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& c : SetCookies()) {
      if (c.starts_with(prefix)) return c;
    }
    return "";
  }
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false); }
  // The error body's "code", "" when the body is not one.
  std::string Code() const {
    const auto j = Json();
    return j.is_object() && j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : "";
  }
};

// A cookie of the client's cookie engine.
struct StoredCookie {
  std::string name;
  std::string value;
  bool http_only = false;
  bool secure = false;
  std::int64_t expires = 0;  // Unix seconds; 0 for a cookie of the browser session
};

// One libcurl handle, so that its cookie engine carries the cookies from
// one call to the next like a browser does.
class Client {
 public:
  struct Options {
    std::string ca_file;  // trusted for HTTPS; the system's trust is not used
    // Source address of every connection ("" for the system's choice).
    std::string source;
    // "host:port:address" entries: the name in the URL (and so in Host,
    // SNI and the cookie domain) is reached at the address.
    std::vector<std::string> resolve;
  };

  explicit Client(Options options) : options_(std::move(options)), curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 20'000L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 5'000L);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::OnHeader);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::OnBody);
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(curl_, CURLOPT_CAINFO, options_.ca_file.c_str());
      curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    }
    if (!options_.source.empty()) curl_easy_setopt(curl_, CURLOPT_INTERFACE, options_.source.c_str());
    for (const std::string& r : options_.resolve) resolve_ = curl_slist_append(resolve_, r.c_str());
    if (resolve_ != nullptr) curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
  }
  ~Client() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(resolve_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request; `headers` are whole lines ("Name: value").
  Reply Call(const std::string& method, const std::string& url, const std::string& body = "",
             const std::vector<std::string>& headers = {}) {
    Reply reply;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    if (!body.empty() && !HasHeader(headers, "content-type")) {
      list = curl_slist_append(list, "Content-Type: application/json");
    }
    // No "Expect: 100-continue" pause before a larger body.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (method == "GET") {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK) {
      reply.error = curl_easy_strerror(rc);
    } else {
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    return reply;
  }

  // The cookie engine's cookies (every domain).
  std::vector<StoredCookie> Cookies() {
    std::vector<StoredCookie> out;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
    for (curl_slist* e = list; e != nullptr; e = e->next) {
      // Netscape format: domain, tailmatch, path, secure, expires, name, value.
      std::vector<std::string> f;
      std::string_view line = e->data;
      std::size_t at = 0;
      while (f.size() < 6) {
        const std::size_t tab = line.find('\t', at);
        if (tab == std::string_view::npos) break;
        f.emplace_back(line.substr(at, tab - at));
        at = tab + 1;
      }
      if (f.size() < 6) continue;
      StoredCookie c;
      c.http_only = f[0].starts_with("#HttpOnly_");
      c.secure = f[3] == "TRUE";
      c.expires = std::stoll(f[4]);
      c.name = f[5];
      c.value = std::string(line.substr(at));
      out.push_back(std::move(c));
    }
    curl_slist_free_all(list);
    return out;
  }
  std::optional<StoredCookie> Cookie(std::string_view name) {
    for (StoredCookie& c : Cookies()) {
      if (c.name == name) return std::move(c);
    }
    return std::nullopt;
  }
  // Puts a cookie into the engine as if `host` had set it.
  void PutCookie(std::string_view host, std::string_view name, std::string_view value) {
    const std::string line =
        std::string(host) + "\tFALSE\t/\tFALSE\t0\t" + std::string(name) + "\t" + std::string(value);
    curl_easy_setopt(curl_, CURLOPT_COOKIELIST, line.c_str());
  }
  void ForgetCookies() { curl_easy_setopt(curl_, CURLOPT_COOKIELIST, "ALL"); }

 private:
  static bool HasHeader(const std::vector<std::string>& headers, std::string_view lower_name) {
    for (const std::string& h : headers) {
      std::string n = h.substr(0, h.find(':'));
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == lower_name) return true;
    }
    return false;
  }
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::string_view line(data, size * n);
    // A new status line: a reply after an interim one starts afresh.
    if (line.starts_with("HTTP/")) reply->headers.clear();
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      reply->headers.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
  }
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * n);
    return size * n;
  }

  Options options_;
  CURL* curl_;
  curl_slist* resolve_ = nullptr;
};

// The runtime's test build serving from a data directory prepared for one
// mode, with the ports of its main web server once it serves.
class ServingRuntime {
 public:
  ServingRuntime(std::string executable, std::string_view prefix)
      : dir_(prefix), process_(std::move(executable), dir_) {}

  const ScratchDir& dir() const { return dir_; }
  fs::path Data() const { return dir_.Data(); }
  RuntimeProcess& process() { return process_; }

  // Starts the runtime with the extra variables and waits until its main
  // web server serves; empty on success, else what went wrong with the
  // program's output.
  std::string Start(const std::vector<std::string>& env = {}) {
    if (!process_.Spawn({}, env)) return "the runtime could not be started";
    const auto port = process_.AwaitOutput(
        std::regex(R"(Starting web server \(TLS=(?:true|false), local UI: http://localhost:(\d+)\))"));
    if (!port) return "the web server did not start:\n" + process_.Output();
    port_ = std::stoi(*port);
    // The listener is bound before the line is logged; wait for the first
    // answer all the same, so that a slow start does not fail a call.
    if (StatusLine(port_).empty()) return "the web server does not answer:\n" + process_.Output();
    return "";
  }

  int port() const { return port_; }

  // Ends the runtime with SIGTERM; empty once it exited with 0, else what
  // went wrong with the program's output.
  std::string Stop() {
    if (!process_.Signal(SIGTERM)) return "the runtime is not running";
    const auto code = process_.AwaitExit();
    if (!code) return "the runtime did not end:\n" + process_.Output();
    if (*code != 0) return "the runtime ended with " + std::to_string(*code) + ":\n" + process_.Output();
    return "";
  }

  // Starts the runtime again on the same data directory and, when it is
  // free, the same port of its main web server (as the service manager
  // would after a restart); the extra variables as for Start. Empty on
  // success.
  std::string StartAgain(std::vector<std::string> env = {}) {
    if (port_ > 0) env.push_back("WEB_SERVER_PORT=" + std::to_string(port_));
    return Start(env);
  }

  std::string CAFile() const { return (dir_.Data() / "ca.crt").string(); }

  // https://localhost:<port><path>
  std::string Https(std::string_view path) const {
    return "https://localhost:" + std::to_string(port_) + std::string(path);
  }
  // http://localhost:<port><path> (the device's own plain side)
  std::string Http(std::string_view path) const {
    return "http://localhost:" + std::to_string(port_) + std::string(path);
  }

  // http://127.0.0.1:<port><path>: the main port's plain side as a browser
  // on the device reaches it by address.
  std::string HttpLoopback(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // A client on the device itself.
  std::unique_ptr<Client> LocalClient() const {
    return std::make_unique<Client>(
        Client::Options{.ca_file = CAFile(),
                        .source = "127.0.0.1",
                        .resolve = {"localhost:" + std::to_string(port_) + ":127.0.0.1"}});
  }
  // A client on the network: connects from 192.0.2.2 to 192.0.2.1, the URL
  // still naming localhost (so the certificate's name matches).
  std::unique_ptr<Client> RemoteClient() const {
    return std::make_unique<Client>(Client::Options{
        .ca_file = CAFile(),
        .source = std::string(kRemoteCaller),
        .resolve = {"localhost:" + std::to_string(port_) + ":" + std::string(kDeviceAddress)}});
  }

 private:
  ScratchDir dir_;
  RuntimeProcess process_;
  int port_ = 0;
};

}  // namespace lumora::integration
