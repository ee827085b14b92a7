// The remote file manager from end to end: the core's poller gets a cloud
// request with file-transfer rights, the real session manager starts a
// tunnel with the runtime's file-transfer part, and headless Chromium joins
// it, opens "file" and "status", lists a home directory that holds every
// kind of entry, changes entries, and negotiates uploads; a user with only
// the read right is refused the changes. Runs as root (entries of other
// owners, a character device) in a private network namespace, with the
// system Chromium; skipped otherwise.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_transfer/commands/command_handler.hpp"
#include "file_transfer/feature/feature.hpp"
#include "file_transfer/staging/staging.hpp"
#include "testing/browser/browser.hpp"
#include "testing/entry_kinds/entry_kinds.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::test_cloud::RecordedRequest;
using testing::test_support::ReadFile;
using testing::test_support::Scaled;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;
constexpr std::string_view kRefusal = "file transfer permission denied";

std::string FormValue(const RecordedRequest& r, const std::string& name) {
  auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? std::string() : it->second.front();
}

// The listed entries by name.
std::map<std::string, json> ByName(const json& entries) {
  std::map<std::string, json> out;
  if (!entries.is_array()) return out;
  for (const json& e : entries) out[e.value("name", "")] = e;
  return out;
}

std::set<std::string> Names(const json& entries) {
  std::set<std::string> out;
  for (const auto& [name, e] : ByName(entries)) out.insert(name);
  return out;
}

class FileManagerBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries to other owners";
    if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(home_.ok() && browser_dirs_.ok());
    // The file manager starts in $HOME, read when the tunnel's first
    // file-transfer message makes it. The browser keeps its own files
    // elsewhere. Set before any thread of the core runs.
    home_path_ = fs::canonical(home_.path()).string();
    env_.Set("HOME", home_path_.c_str());
    env_.Set("XDG_CONFIG_HOME", browser_dirs_.File("config").c_str());
    env_.Set("XDG_CACHE_HOME", browser_dirs_.File("cache").c_str());
    testing::session_harness::SessionHarnessOptions options;
    options.features.FileTransfer =
        file_transfer::feature::Factory(&file_transfer::commands::NewCommandHandler,
                                        testing::test_executors::TestExecutors::Get().blocking());
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
  }

  void TearDown() override { h_.reset(); }

  // A session with these user capabilities (a JSON object's text); the
  // page joins it and opens "file" and "status", which the tunnel keeps.
  void Join(std::int64_t id, const std::string& capabilities) {
    h_->List({testing::session_harness::ConnectionRecord(id, "request", "webrtc",
                                                         R"({"userCapabilities":)" + capabilities + "}")});
    h_->Poll();
    const auto puts = h_->cloud().Requests("PUT", "/connections/" + std::to_string(id));
    ASSERT_EQ(puts.size(), 1u);
    const json room = json::parse(FormValue(puts[0], "data"), nullptr, false);
    ASSERT_TRUE(room.is_object() && room.contains("room") && room.contains("password"));
    // From a local origin: the page checks hashes with crypto.subtle.
    ASSERT_TRUE(h_->OpenPageFromLocalOrigin("tunnel_session.html", h_->JoinParams(room), {.deadline = 4min}));
    ASSERT_TRUE(h_->browser().WaitForEvent("open", Scaled(kDeadline))) << "the control channel did not open";
    for (const char* label : {"file", "status"}) {
      ASSERT_TRUE(h_->browser().Evaluate(std::string("openChannel('") + label + "')"));
      auto opened = h_->browser().WaitForEvent(
          [&](const json& e) {
            return e.value("type", "") == "channel-open" && e.value("label", "") == label;
          },
          Scaled(kDeadline));
      ASSERT_TRUE(opened) << label << " did not open: " << opened.error().message();
    }
  }

  void Send(const json& message) {
    Result<json> sent = h_->browser().Evaluate(
        "sendControl(" + json{{"type", "file-transfer"}, {"message", message}}.dump() + ")");
    ASSERT_TRUE(sent) << sent.error().message();
  }
  void Command(const json& fields) {
    json message = fields;
    message["op"] = "command";
    Send(message);
  }

  // The next "file-transfer" envelope on "control" whose message has this
  // op (and satisfies `match`); its message. Envelopes of the tunnel's
  // other parts are passed over; every envelope of ours is exactly
  // {"type", "message"}.
  json Next(std::string_view op, const std::function<bool(const json&)>& match = {}) {
    auto e = h_->browser().WaitForEvent(
        [&](const json& event) {
          if (event.value("type", "") != "message") return false;
          const json envelope = event.value("envelope", json());
          if (!envelope.is_object() || envelope.value("type", "") != "file-transfer") return false;
          const json message = envelope.value("message", json());
          return message.is_object() && message.value("op", "") == op && (!match || match(message));
        },
        Scaled(kDeadline));
    if (!e) {
      std::string seen;
      for (const json& event : h_->browser().Events()) seen += event.dump().substr(0, 300) + "\n";
      ADD_FAILURE() << "no " << op << ": " << e.error().message() << "; the page saw:\n" << seen;
      return json();
    }
    const json& envelope = (*e)["envelope"];
    EXPECT_EQ(envelope.size(), 2u) << envelope;
    return envelope["message"];
  }
  // The next "log" message: its text.
  std::string Log() { return Next("log").value("message", "<none>"); }
  // The listing that follows a change: one "list.result" of the working
  // directory without an id; its entries.
  json Refresh(const std::string& dir) {
    const json list = Next("list.result");
    EXPECT_FALSE(list.contains("id")) << list;
    EXPECT_EQ(list.value("path", ""), dir);
    return list.value("entries", json::array());
  }

  // Every file-transfer message the page received so far, in order, with
  // the channel it came on.
  std::vector<std::pair<std::string, json>> Received() {
    std::vector<std::pair<std::string, json>> out;
    for (const json& e : h_->browser().Events()) {
      const std::string type = e.value("type", "");
      std::string label;
      if (type == "message") label = "control";
      if (type == "channel-message") label = e.value("label", "");
      const json envelope = e.value("envelope", json());
      if (!label.empty() && envelope.is_object() && envelope.value("type", "") == "file-transfer")
        out.emplace_back(label, envelope.value("message", json()));
    }
    return out;
  }

  TempDir home_{"lumora-file-manager-home-"};
  TempDir browser_dirs_{"lumora-file-manager-browser-"};
  std::string home_path_;
  lumora::testing::test_support::ScopedEnv env_;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
};

TEST_F(FileManagerBrowserTest, ListsChangesAndNegotiatesUploadsWithTheWriteRight) {
  // A home of 101 entries: one of every kind, fillers, and "work" last in
  // byte order, where the changes happen.
  Result<testing::entry_kinds::EveryKind> kinds = testing::entry_kinds::MakeEveryKind(home_.path());
  ASSERT_TRUE(kinds) << kinds.error().message();
  const fs::path work = home_.path() / "work";
  const std::string work_path = home_path_ + "/work";
  WriteFileWithParents(work / "x.txt", "");
  fs::create_directories(work / "sub");
  WriteFileWithParents(work / "tree" / "a.txt", "new a");
  WriteFileWithParents(work / "tree" / "nested" / "b.txt", "b");
  WriteFileWithParents(work / "dest" / "tree" / "a.txt", "old a");
  WriteFileWithParents(work / "dest" / "tree" / "c.txt", "c");
  fs::create_symlink(work / "nowhere", work / "gone-link");
  WriteFileWithParents(work / "up" / "report.pdf", "abc");
  WriteFileWithParents(work / "up" / "report(1).pdf", "abcd");
  const struct timespec report_time[2] = {{1700000001, 500000000}, {1700000001, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (work / "up" / "report.pdf").c_str(), report_time, 0), 0);
  for (int i = kinds->count + 1; i < 101; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "f%03d", i);
    WriteFile(home_.path() / name, "");
  }
  ASSERT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 101);

  ASSERT_NO_FATAL_FAILURE(Join(41, R"({"file-transfer":true})"));

  // 1. The capabilities, without the request's id.
  Send({{"op", "capabilities.request"}, {"id", "c1"}});
  EXPECT_EQ(Next("capabilities"), json::parse(R"({"op":"capabilities","resumeVersion":2,"verifiedResume":true,
                                                  "maxChunkBytes":65519})"));

  // 2. "open" lists the home directory in two parts: 100 entries without a
  // "chunkIndex", then the last one.
  Command({{"id", "o1"}, {"cmd", "open"}});
  const json first = Next("list.result.chunk");
  EXPECT_EQ(first.value("id", ""), "o1");
  EXPECT_EQ(first.value("path", ""), home_path_);
  EXPECT_FALSE(first.contains("chunkIndex")) << first.dump().substr(0, 200);
  EXPECT_EQ(first.value("chunkTotal", 0), 2);
  ASSERT_EQ(first.value("entries", json::array()).size(), 100u);
  const json second = Next("list.result.chunk");
  EXPECT_EQ(second.value("id", ""), "o1");
  EXPECT_EQ(second.value("chunkIndex", 0), 1);
  EXPECT_EQ(second.value("chunkTotal", 0), 2);
  ASSERT_EQ(second.value("entries", json::array()).size(), 1u);
  EXPECT_EQ(second["entries"][0].value("name", ""), "work");
  json all = first["entries"];
  all.push_back(second["entries"][0]);
  std::vector<std::string> order;
  for (const json& e : all) {
    ASSERT_EQ(e.size(), 7u) << e;
    for (const char* key : {"name", "size", "mtime", "mode", "owner", "group", "isDir"})
      EXPECT_TRUE(e.contains(key)) << key << " missing: " << e;
    order.push_back(e.value("name", ""));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const std::map<std::string, json> by = ByName(all);
  EXPECT_EQ(by.at("plain.txt"), json::parse(R"({"name":"plain.txt","size":5,"mtime":1700000000123,
      "mode":"-rw-r--r--","owner":"root","group":"root","isDir":false})"));
  EXPECT_EQ(by.at("nobody.txt").value("owner", ""), "nobody");
  EXPECT_EQ(by.at("unnamed.txt").value("owner", ""), std::to_string(kinds->unnamed_id));
  EXPECT_EQ(by.at("unnamed.txt").value("group", ""), std::to_string(kinds->unnamed_id));
  EXPECT_EQ(by.at("link-to-dir").value("mode", ""), "Lrwxrwxrwx");
  EXPECT_EQ(by.at("link-to-dir").value("isDir", true), false);
  EXPECT_EQ(by.at("dangling").value("mode", ""), "Lrwxrwxrwx");
  EXPECT_EQ(by.at("fifo").value("mode", ""), "prw-------");
  EXPECT_EQ(by.at("sock").value("mode", ""), "Srwxr-xr-x");
  EXPECT_EQ(by.at("setuid").value("mode", ""), "urwxr-xr-x");
  EXPECT_EQ(by.at("sticky").value("mode", ""), "dtrwxrwxrwx");
  EXPECT_EQ(by.at("sticky").value("isDir", false), true);
  if (kinds->device) {
    EXPECT_EQ(by.at("null-device").value("mode", ""), "Dcrw-rw-rw-");
  } else {
    std::printf("mknod of a character device is not allowed here: no device in the listing\n");
  }

  // 3. Into "work": one "list.result" with the request's id.
  Command({{"id", "o2"}, {"cmd", "open"}, {"entry", "work"}});
  const json listed = Next("list.result");
  EXPECT_EQ(listed.value("id", ""), "o2");
  EXPECT_EQ(listed.value("path", ""), work_path);
  EXPECT_EQ(Names(listed.value("entries", json::array())),
            (std::set<std::string>{"dest", "gone-link", "sub", "tree", "up", "x.txt"}));

  // 4. "new file" on a taken name is a conflict; "duplicate" makes x(1).txt.
  Command({{"id", "n1"}, {"cmd", "new file"}, {"entry", "x.txt"}});
  EXPECT_EQ(Next("conflict"), json({{"op", "conflict"}, {"path", work_path}, {"entry", "x.txt"}}));
  Command({{"id", "n2"}, {"cmd", "duplicate"}});
  EXPECT_EQ(Log(), "New file created.");
  EXPECT_TRUE(Names(Refresh(work_path)).contains("x(1).txt"));
  EXPECT_TRUE(fs::is_regular_file(work / "x(1).txt"));

  // 5. Rename, then move into "sub".
  Command({{"cmd", "rename"}, {"entry", "x(1).txt"}, {"input", "y.txt"}});
  EXPECT_EQ(Log(), "Remote entry succesfully renamed.");
  std::set<std::string> names = Names(Refresh(work_path));
  EXPECT_TRUE(names.contains("y.txt") && !names.contains("x(1).txt"));
  Command({{"cmd", "move"}, {"entry", "y.txt"}, {"input", "sub"}});
  EXPECT_EQ(Log(), "Remote entry succesfully moved.");
  EXPECT_FALSE(Names(Refresh(work_path)).contains("y.txt"));
  EXPECT_TRUE(fs::is_regular_file(work / "sub" / "y.txt"));

  // 6. A tree copied over an existing one, answered "override": merged.
  Command({{"cmd", "copy"}, {"entry", "tree"}, {"input", "dest"}});
  EXPECT_EQ(Next("conflict"), json({{"op", "conflict"}, {"path", work_path}, {"entry", "tree"}}));
  Command({{"cmd", "override"}});
  EXPECT_EQ(Log(), "The copy was succesful.");
  Refresh(work_path);
  EXPECT_EQ(ReadFile(work / "dest" / "tree" / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(work / "dest" / "tree" / "c.txt"), "c");
  EXPECT_EQ(ReadFile(work / "dest" / "tree" / "nested" / "b.txt"), "b");

  // 7. Delete a tree, and a dangling link that the listing showed.
  Command({{"cmd", "delete"}, {"entry", "tree"}});
  EXPECT_EQ(Log(), work_path + "/tree has been succesfully deleted.");
  EXPECT_FALSE(Names(Refresh(work_path)).contains("tree"));
  EXPECT_FALSE(fs::exists(work / "tree"));
  Command({{"cmd", "delete"}, {"entry", "gone-link"}});
  EXPECT_EQ(Log(), work_path + "/gone-link has been succesfully deleted.");
  EXPECT_FALSE(Names(Refresh(work_path)).contains("gone-link"));
  EXPECT_FALSE(fs::is_symlink(work / "gone-link"));

  // 8. Uploads resolve against the directory last opened ("work"). A path
  // that stays absolute after its one "/" is taken off is refused.
  const std::string up = work_path + "/up";
  Send(json::parse(
      R"({"op":"upload.request","files":[{"clientId":"r1","name":"a.txt","path":"//etc","size":1}]})"));
  EXPECT_EQ(Next("upload.reject"), json::parse(R"({"op":"upload.reject","clientId":"r1",
                                                   "error":{"message":"absolute path not allowed"}})"));

  // An existing destination: the conflict with both sizes and times, then
  // the answer "skip".
  Send(json::parse(R"({"op":"upload.request","files":[{"clientId":"c1","name":"report.pdf","path":"up",
                                                        "size":5,"mtime":1234}]})"));
  EXPECT_EQ(Next("upload.conflict"), json({{"op", "upload.conflict"},
                                           {"clientId", "c1"},
                                           {"path", up},
                                           {"entry", "report.pdf"},
                                           {"incomingSize", 5},
                                           {"incomingMtime", 1234},
                                           {"existingSize", 3},
                                           {"existingMtime", 1700000001500}}));
  Send({{"op", "upload.resolve"}, {"clientId", "c1"}, {"action", "skip"}});
  EXPECT_EQ(Next("upload.skipped"),
            json({{"op", "upload.skipped"}, {"clientId", "c1"}, {"entry", "report.pdf"}}));

  // "duplicate" beside report.pdf and report(1).pdf stores report(2).pdf;
  // its place is given back with "transfer.cancel" (no reply).
  Send(json::parse(R"({"op":"upload.request","action":"duplicate",
                       "files":[{"clientId":"d1","name":"report.pdf","path":"/up","size":5}]})"));
  EXPECT_EQ(Next("upload.accept"), json({{"op", "upload.accept"},
                                         {"transfers", json::array({json{{"clientId", "d1"},
                                                                         {"transferId", 1},
                                                                         {"path", up},
                                                                         {"name", "report(2).pdf"},
                                                                         {"size", 5},
                                                                         {"action", "duplicate"}}})}}));
  Send({{"op", "transfer.cancel"}, {"transferId", 1}});

  // Three new files: two accepted at once, the third when a place is free.
  Send(json::parse(R"({"op":"upload.request","files":[{"clientId":"t1","name":"one.bin","path":"up","size":1},
                       {"clientId":"t2","name":"two.bin","path":"up","size":1},
                       {"clientId":"t3","name":"three.bin","path":"up","size":1}]})"));
  const json two = Next("upload.accept");
  ASSERT_EQ(two.value("transfers", json::array()).size(), 2u) << two;
  EXPECT_EQ(two["transfers"][0].value("clientId", ""), "t1");
  EXPECT_EQ(two["transfers"][0].value("transferId", 0), 2);
  EXPECT_EQ(two["transfers"][0].value("action", ""), "none");
  EXPECT_EQ(two["transfers"][1].value("clientId", ""), "t2");
  EXPECT_EQ(two["transfers"][1].value("transferId", 0), 3);
  Send({{"op", "transfer.cancel"}, {"transferId", 2}});
  const json third = Next("upload.accept");
  ASSERT_EQ(third.value("transfers", json::array()).size(), 1u) << third;
  EXPECT_EQ(third["transfers"][0].value("clientId", ""), "t3");
  EXPECT_EQ(third["transfers"][0].value("transferId", 0), 4);
  Send({{"op", "transfer.cancel"}, {"transferId", 3}});
  Send({{"op", "transfer.cancel"}, {"transferId", 4}});

  // 9. A staged prefix of a verified-resume upload is offered with its
  // SHA-256, which the page checks against the first bytes of its file;
  // declined, the transfer starts at 0 (no "offset").
  const std::string content = "0123456789";
  const std::string big = up + "/big.bin";
  Result<std::string> staged = file_transfer::staging::stagedUploadPath(big, 10);
  ASSERT_TRUE(staged) << staged.error().message();
  WriteFile(*staged, content.substr(0, 4));
  Send(json::parse(R"({"op":"upload.request","resumeVersion":2,
                       "files":[{"clientId":"v1","name":"big.bin","path":"up","size":10}]})"));
  const json offer = Next("upload.resume.offer");
  EXPECT_EQ(offer.value("clientId", ""), "v1");
  EXPECT_EQ(offer.value("offset", 0), 4);
  const std::string script =
      "(async () => { const bytes = new TextEncoder().encode(" + json(content).dump() + ").slice(0, " +
      std::to_string(offer.value("offset", 0)) +
      "); const d = await crypto.subtle.digest('SHA-256', bytes); "
      "return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('') "
      "=== " +
      json(offer.value("prefixHash", "")).dump() + "; })()";
  Result<json> checked = h_->browser().Evaluate(script);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, json(true)) << "the page's SHA-256 of the prefix differs from " << offer;
  Send({{"op", "upload.resume.resolve"}, {"clientId", "v1"}, {"accept", false}});
  EXPECT_EQ(Next("upload.accept"), json({{"op", "upload.accept"},
                                         {"transfers", json::array({json{{"clientId", "v1"},
                                                                         {"transferId", 5},
                                                                         {"path", up},
                                                                         {"name", "big.bin"},
                                                                         {"size", 10},
                                                                         {"action", "none"},
                                                                         {"verifiedResume", true}}})}}));

  // Every reply came on "control"; nothing of this went to "status".
  for (const auto& [label, message] : Received())
    EXPECT_EQ(label, "control") << message.dump().substr(0, 200);
}

TEST_F(FileManagerBrowserTest, TheReadRightListsButRefusesChanges) {
  WriteFile(home_.path() / "keep.txt", "kept");
  ASSERT_NO_FATAL_FAILURE(Join(42, R"({"file-transfer":true,"file-transfer-write":false})"));

  Command({{"id", "o1"}, {"cmd", "open"}});
  const json listed = Next("list.result");
  EXPECT_EQ(listed.value("id", ""), "o1");
  EXPECT_EQ(listed.value("path", ""), home_path_);
  EXPECT_EQ(Names(listed.value("entries", json::array())), std::set<std::string>{"keep.txt"});

  // A change and an upload are refused, one refusal each; a message that is
  // not an object is dropped without a reply. The capabilities, which need
  // any right, come after all of them.
  Command({{"cmd", "delete"}, {"entry", "keep.txt"}});
  Send(json::parse(R"({"op":"upload.request","files":[{"clientId":"u1","name":"n.txt","size":1}]})"));
  ASSERT_TRUE(h_->browser().Evaluate(R"(sendControl({type: 'file-transfer', message: 'open'}))"));
  Send({{"op", "capabilities.request"}});
  Next("capabilities");

  std::vector<json> seen;
  for (const auto& [label, message] : Received()) {
    EXPECT_EQ(label, "control") << message;
    seen.push_back(message);
  }
  const json refusal = {{"op", "log"}, {"message", kRefusal}};
  ASSERT_EQ(seen.size(), 4u) << json(seen).dump().substr(0, 2000);
  EXPECT_EQ(seen[0].value("op", ""), "list.result");
  EXPECT_EQ(seen[1], refusal);
  EXPECT_EQ(seen[2], refusal);
  EXPECT_EQ(seen[3].value("op", ""), "capabilities");
  EXPECT_EQ(ReadFile(home_.path() / "keep.txt"), "kept");
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
