#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/gate/gate.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

namespace lumora::file_transfer::gate {
namespace {

using nlohmann::json;
using protocol::ControlMessage;
using tunnel::tunnel_connection::Config;
using tunnel::tunnel_connection::Data;

constexpr const char* kRefusal =
    R"({"type":"file-transfer","message":{"op":"log","message":"file transfer permission denied"}})";

// What reached the engine and the handler, and what went on "control".
struct Recorded {
  std::vector<std::string> engine_ops;
  std::vector<protocol::CommandMessage> commands;
  std::vector<std::string> sent;
  int handlers_made = 0;
  std::string base_dir;
};

class RecordingEngine final : public TransferEngine {
 public:
  explicit RecordingEngine(Recorded& r) : r_(r) {}
  void SetBaseDir(std::string path) override { r_.base_dir = std::move(path); }
  std::string getBaseDir() const override { return r_.base_dir; }
  void HandleControl(const ControlMessage& message) override { r_.engine_ops.push_back(message.Op); }

 private:
  Recorded& r_;
};

class RecordingHandler final : public CommandHandler {
 public:
  explicit RecordingHandler(Recorded& r) : r_(r) {}
  Status Handle(const protocol::CommandMessage& message) override {
    r_.commands.push_back(message);
    return Ok();
  }

 private:
  Recorded& r_;
};

// A gate over `config` (nullopt: no configuration).
struct Fixture {
  explicit Fixture(std::optional<Config> c) : config(std::move(c)) {
    GateTunnel t;
    t.config = [this]() -> const Config* { return config ? &*config : nullptr; };
    t.send = [this](const nlohmann::ordered_json& e) {
      rec.sent.push_back(e.dump());
      return Ok();
    };
    gate.emplace(std::move(t), std::make_shared<RecordingEngine>(rec),
                 [this](protocol::ControlSend, std::shared_ptr<TransferEngine> engine) {
                   ++rec.handlers_made;
                   engine->SetBaseDir("/start");
                   return std::make_shared<RecordingHandler>(rec);
                 });
  }
  void Envelope(std::string_view type, json message) {
    Data d;
    d.type = type;
    d.message = std::move(message);
    gate->manageFileTransfer(d);
  }
  void FileTransfer(json message) { Envelope("file-transfer", std::move(message)); }

  std::optional<Config> config;
  Recorded rec;
  std::optional<Gate> gate;
};

Config WithMap(std::map<std::string, bool> m) {
  Config c;
  c.UserCapabilities = std::move(m);
  return c;
}
Config WithCodes(std::vector<std::string> codes) {
  Config c;
  c.UserPermissionCodes = std::move(codes);
  return c;
}

// One operation as the browser sends it, and where it must go when admitted.
struct Operation {
  const char* name;
  std::string type;
  json message;
  enum Target { kEngine, kHandler } target;
};

std::vector<Operation> Operations() {
  return {
      {"open", "file-transfer", {{"op", "command"}, {"id", "1"}, {"cmd", "open"}}, Operation::kHandler},
      {"download command",
       "file-transfer",
       {{"op", "command"}, {"cmd", "download"}, {"entry", "a"}},
       Operation::kHandler},
      {"delete",
       "file-transfer",
       {{"op", "command"}, {"cmd", "delete"}, {"entry", "a"}},
       Operation::kHandler},
      {"new file", "file-transfer", {{"op", "command"}, {"cmd", "new file"}}, Operation::kHandler},
      {"conflict answer", "file-transfer", {{"op", "command"}, {"cmd", "duplicate"}}, Operation::kHandler},
      {"empty cmd", "file-transfer", {{"op", "command"}}, Operation::kHandler},
      {"upload.request", "file-transfer", {{"op", "upload.request"}}, Operation::kEngine},
      {"upload.resolve", "file-transfer", {{"op", "upload.resolve"}}, Operation::kEngine},
      {"upload.resume.resolve", "file-transfer", {{"op", "upload.resume.resolve"}}, Operation::kEngine},
      {"upload.cancel", "file-transfer", {{"op", "upload.cancel"}}, Operation::kEngine},
      {"download.request", "file-transfer", {{"op", "download.request"}}, Operation::kEngine},
      {"capabilities.request",
       "file-transfer",
       {{"op", "capabilities.request"}, {"id", "x"}},
       Operation::kEngine},
      {"transfer.cancel",
       "file-transfer",
       {{"op", "transfer.cancel"}, {"transferId", 3}},
       Operation::kEngine},
      {"queue.pause", "file-transfer", {{"op", "queue.pause"}}, Operation::kEngine},
      {"start-file-transfer", "start-file-transfer", nullptr, Operation::kHandler},
      {"older delete", "command", {{"cmd", "delete"}, {"entry", "a"}}, Operation::kHandler},
      {"older open", "command", {{"cmd", "open"}}, Operation::kHandler},
  };
}

TEST(Gate, RightsOfEveryOperation) {
  struct Case {
    const char* name;
    std::optional<Config> config;
    std::vector<std::string> passing;  // names of the operations that pass; the rest are refused
  };
  const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (const Operation& o : Operations()) v.push_back(o.name);
    return v;
  }();
  const std::vector<std::string> reads_and_any = {
      "open",        "download command",    "download.request", "capabilities.request", "transfer.cancel",
      "queue.pause", "start-file-transfer", "older open"};
  const std::vector<std::string> writes_and_any = {"delete",
                                                   "new file",
                                                   "conflict answer",
                                                   "empty cmd",
                                                   "upload.request",
                                                   "upload.resolve",
                                                   "upload.resume.resolve",
                                                   "upload.cancel",
                                                   "capabilities.request",
                                                   "transfer.cancel",
                                                   "queue.pause",
                                                   "older delete"};
  const Case cases[] = {
      {"no configuration", std::nullopt, all},
      {"neither map nor list", Config{}, all},
      {"file-transfer with write off", WithMap({{"file-transfer", true}, {"file-transfer-write", false}}),
       reads_and_any},
      {"read key decides over file-transfer",
       WithMap({{"file-transfer-read", false}, {"file-transfer", true}}), writes_and_any},
      {"write only", WithMap({{"file-transfer-write", true}}), writes_and_any},
      {"map without file-transfer keys", WithMap({{"remote-desktop", true}}), {}},
      {"empty map", WithMap({}), {}},
      {"list with file-transfer", WithCodes({"file-transfer"}), all},
      {"list without file-transfer", WithCodes({"remote-desktop", "file-transfer-read"}), {}},
      {"empty list", WithCodes({}), {}},
  };
  for (const Case& c : cases) {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(std::string(c.name) + " / " + op.name);
      Fixture f(c.config);
      f.Envelope(op.type, op.message);
      const bool passes = std::find(c.passing.begin(), c.passing.end(), op.name) != c.passing.end();
      if (passes) {
        EXPECT_TRUE(f.rec.sent.empty());
        EXPECT_EQ(f.rec.engine_ops.size() + f.rec.commands.size(), 1u);
        if (op.target == Operation::kEngine) {
          EXPECT_EQ(f.rec.engine_ops.size(), 1u);
        } else {
          EXPECT_EQ(f.rec.commands.size(), 1u);
        }
      } else {
        ASSERT_EQ(f.rec.sent.size(), 1u) << "exactly one refusal";
        EXPECT_EQ(f.rec.sent[0], kRefusal);
        EXPECT_TRUE(f.rec.engine_ops.empty());
        EXPECT_TRUE(f.rec.commands.empty());
      }
    }
  }
}

TEST(Gate, CommandRightsByExactText) {
  struct Case {
    std::string cmd;
    bool read_passes;   // with the read right only
    bool write_passes;  // with the write right only
  };
  const Case cases[] = {
      {"open", true, false},          {"download", true, false},  {"new file", false, true},
      {"new directory", false, true}, {"delete", false, true},    {"rename", false, true},
      {"move", false, true},          {"copy", false, true},      {"skip", false, true},
      {"override", false, true},      {"duplicate", false, true}, {"", false, true},
      {"chmod", false, false},        {"Open", false, false},     {" open", false, false},
      {"none", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cmd \"" + c.cmd + "\"");
    EXPECT_EQ(fileTransferCommandAllowed(c.cmd, true, false), c.read_passes);
    EXPECT_EQ(fileTransferCommandAllowed(c.cmd, false, true), c.write_passes);
    EXPECT_EQ(fileTransferCommandAllowed(c.cmd, true, true), c.read_passes || c.write_passes);
  }
  // Through the gate, with every right: "chmod" still gets the refusal.
  Fixture f(std::nullopt);
  f.FileTransfer({{"op", "command"}, {"cmd", "chmod"}, {"entry", "a"}});
  ASSERT_EQ(f.rec.sent.size(), 1u);
  EXPECT_EQ(f.rec.sent[0], kRefusal);
  EXPECT_TRUE(f.rec.commands.empty());
}

TEST(Gate, CommandsReachTheHandlerWithTheirFields) {
  Fixture f(std::nullopt);
  f.FileTransfer({{"op", "command"},
                  {"id", "r1"},
                  {"cmd", "move"},
                  {"entry", "e"},
                  {"path", "/p"},
                  {"input", "/q"},
                  {"to", "ignored"}});
  f.Envelope("start-file-transfer", "whatever");
  f.Envelope("command", {{"cmd", "rename"}, {"entry", "a"}, {"path", 5}, {"input", "b"}, {"id", "dropped"}});
  ASSERT_EQ(f.rec.commands.size(), 3u);
  const protocol::CommandMessage& m = f.rec.commands[0];
  EXPECT_EQ(m.RequestID, "r1");
  EXPECT_EQ(m.Cmd, "move");
  EXPECT_EQ(m.Entry, "e");
  EXPECT_EQ(m.Path, "/p");
  EXPECT_EQ(m.Input, "/q");
  EXPECT_EQ(f.rec.commands[1].Cmd, "open");
  EXPECT_EQ(f.rec.commands[1].RequestID, "");
  EXPECT_EQ(f.rec.commands[2].Cmd, "rename");
  EXPECT_EQ(f.rec.commands[2].Path, "") << "a member that is not text counts as empty";
  EXPECT_EQ(f.rec.commands[2].Input, "b");
  EXPECT_EQ(f.rec.commands[2].RequestID, "") << "older commands carry no id";
  EXPECT_EQ(f.rec.handlers_made, 1) << "one handler for the tunnel's life";
  EXPECT_EQ(f.rec.base_dir, "/start");
  EXPECT_TRUE(f.rec.sent.empty());
}

TEST(Gate, BadInputIsDroppedWithoutReply) {
  struct Case {
    const char* name;
    std::string type;
    json message;
    bool makes_handler;
  };
  const Case cases[] = {
      {"message a string", "file-transfer", "open", true},
      {"message missing", "file-transfer", nullptr, true},
      {"message an array", "file-transfer", json::array({1}), true},
      {"unknown op", "file-transfer", {{"op", "upload.start"}}, true},
      {"no op", "file-transfer", json::object(), true},
      {"op not text", "file-transfer", {{"op", 1}}, true},
      {"wrongly typed member", "file-transfer", {{"op", "transfer.cancel"}, {"transferId", "3"}}, true},
      {"cmd not text", "file-transfer", {{"op", "command"}, {"cmd", 7}}, true},
      {"older cmd not text", "command", {{"cmd", 7}, {"entry", "a"}}, true},
      {"older cmd missing", "command", {{"entry", "a"}}, true},
      {"older message not an object", "command", "delete", true},
      {"another type", "console", {{"op", "command"}, {"cmd", "open"}}, false},
      {"another type with file-transfer ops", "remote-desktop", {{"op", "upload.request"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(std::nullopt);
    f.Envelope(c.type, c.message);
    EXPECT_TRUE(f.rec.sent.empty());
    EXPECT_TRUE(f.rec.engine_ops.empty());
    EXPECT_TRUE(f.rec.commands.empty());
    EXPECT_EQ(f.rec.handlers_made, c.makes_handler ? 1 : 0);
  }
}

TEST(Gate, WithoutAFileManagerCommandsAreDropped) {
  GateTunnel t;
  std::vector<std::string> sent;
  t.send = [&sent](const nlohmann::ordered_json& e) {
    sent.push_back(e.dump());
    return Ok();
  };
  Recorded rec;
  Gate gate(std::move(t), std::make_shared<RecordingEngine>(rec), nullptr);
  Data d;
  d.type = "file-transfer";
  d.message = {{"op", "command"}, {"cmd", "open"}};
  gate.manageFileTransfer(d);
  d.message = {{"op", "capabilities.request"}};
  gate.manageFileTransfer(d);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(rec.engine_ops, std::vector<std::string>{"capabilities.request"});
  EXPECT_EQ(gate.commandHandler(), nullptr);
}

TEST(OwnerGroup, NamesIdsAndCaches) {
  struct Case {
    uid_t uid;
    gid_t gid;
    std::string owner;
    std::string group;
  };
  // 4000123 has no name on any machine these tests run on.
  const Case cases[] = {
      {0, 0, "root", "root"},
      {65534, 65534, "nobody", "nogroup"},
      {4000123, 4000124, "4000123", "4000124"},
  };
  OwnerCache owners;
  GroupCache groups;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    struct stat st {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    EXPECT_EQ(resolveEntryOwnerGroup(&st, owners, groups), std::make_pair(c.owner, c.group));
  }
  EXPECT_EQ(owners.size(), 3u);
  // A cached name is used as it is.
  owners[0] = "cached";
  struct stat st {};
  EXPECT_EQ(resolveEntryOwnerGroup(&st, owners, groups).first, "cached");
  EXPECT_EQ(resolveEntryOwnerGroup(nullptr, owners, groups), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace lumora::file_transfer::gate
