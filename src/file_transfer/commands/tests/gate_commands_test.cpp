#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_transfer/commands/command_handler.hpp"
#include "file_transfer/gate/gate.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

// The tunnel's gate in front of the real file manager, as the browser
// reaches it: envelopes in, replies on "control" out.
namespace lumora::file_transfer::commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Json = nlohmann::ordered_json;
using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using tunnel::tunnel_connection::Config;
using tunnel::tunnel_connection::Data;

class BaseDirEngine final : public TransferEngine {
 public:
  void SetBaseDir(std::string path) override { base_dir = std::move(path); }
  std::string getBaseDir() const override { return base_dir; }
  void HandleControl(const protocol::ControlMessage& message) override { ops.push_back(message.Op); }
  std::string base_dir;
  std::vector<std::string> ops;
};

class GateCommandsTest : public ::testing::Test {
 protected:
  void Start(std::optional<Config> config) {
    ASSERT_TRUE(home_.ok());
    env_.Set("HOME", home_.str().c_str());
    config_ = std::move(config);
    gate::GateTunnel tunnel;
    tunnel.config = [this]() -> const Config* { return config_ ? &*config_ : nullptr; };
    tunnel.send = [this](const Json& envelope) {
      sent_.push_back(envelope);
      return Ok();
    };
    gate_.emplace(std::move(tunnel), engine_, &NewCommandHandler);
  }

  // One "command" of the browser; the replies it caused.
  std::vector<Json> Command(const std::string& cmd, const std::string& entry = "",
                            const std::string& id = "") {
    json message = {{"op", "command"}, {"cmd", cmd}};
    if (!entry.empty()) message["entry"] = entry;
    if (!id.empty()) message["id"] = id;
    Data d;
    d.type = "file-transfer";
    d.message = std::move(message);
    sent_.clear();
    gate_->manageFileTransfer(d);
    return sent_;
  }

  static std::vector<std::string> Ops(const std::vector<Json>& replies) {
    std::vector<std::string> out;
    for (const Json& r : replies) {
      EXPECT_EQ(r.at("type"), "file-transfer");
      out.push_back(r.at("message").at("op"));
    }
    return out;
  }

  TempDir home_;
  ScopedEnv env_;
  std::optional<Config> config_;
  std::shared_ptr<BaseDirEngine> engine_ = std::make_shared<BaseDirEngine>();
  std::optional<gate::Gate> gate_;
  std::vector<Json> sent_;
};

TEST_F(GateCommandsTest, OpenListsAHomeOf101EntriesInTwoChunks) {
  for (int i = 0; i < 101; ++i) WriteFile(home_.File("entry" + std::to_string(100 + i)), "");
  Start(std::nullopt);
  const std::vector<Json> r = Command("open", "", "list-1");
  EXPECT_EQ(engine_->base_dir, home_.str());
  ASSERT_EQ(Ops(r), (std::vector<std::string>{"list.result.chunk", "list.result.chunk"}));
  const Json& first = r[0].at("message");
  const Json& second = r[1].at("message");
  EXPECT_FALSE(first.contains("chunkIndex"));
  EXPECT_EQ(first.at("chunkTotal"), 2);
  EXPECT_EQ(first.at("entries").size(), 100U);
  EXPECT_EQ(first.at("id"), "list-1");
  EXPECT_EQ(first.at("path"), home_.str());
  EXPECT_EQ(second.at("chunkIndex"), 1);
  ASSERT_EQ(second.at("entries").size(), 1U);
  EXPECT_EQ(second.at("entries")[0].at("name"), "entry200");
}

TEST_F(GateCommandsTest, ConflictAnsweredThroughTheGate) {
  WriteFile(home_.File("x.txt"), "old");
  Start(std::nullopt);
  std::vector<Json> r = Command("new file", "x.txt");
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].dump(), Json::parse(R"({"type":"file-transfer","message":{"op":"conflict","path":")" +
                                     home_.str() + R"(","entry":"x.txt"}})")
                             .dump());
  r = Command("duplicate");
  ASSERT_EQ(Ops(r), (std::vector<std::string>{"log", "list.result"}));
  EXPECT_EQ(r[0].at("message").at("message"), "New file created.");
  EXPECT_EQ(r[1].at("message").at("entries")[0].at("name"), "x(1).txt");

  // An "open" while a conflict is pending answers it: the command is
  // cancelled and the taken name left alone.
  Command("new file", "x.txt");
  r = Command("open");
  ASSERT_EQ(Ops(r), std::vector<std::string>{"log"});
  EXPECT_EQ(r[0].at("message").at("message"), "New file creation canceled.");
  EXPECT_EQ(ReadFile(home_.File("x.txt")), "old");
}

TEST_F(GateCommandsTest, ReadOnlyUserListsButCannotDelete) {
  WriteFile(home_.File("keep.txt"), "keep");
  Config config;
  config.UserCapabilities =
      std::map<std::string, bool>{{"file-transfer", true}, {"file-transfer-write", false}};
  Start(config);
  const std::string refusal =
      R"({"type":"file-transfer","message":{"op":"log","message":"file transfer permission denied"}})";

  std::vector<Json> r = Command("open", "", "ro");
  ASSERT_EQ(Ops(r), std::vector<std::string>{"list.result"});
  EXPECT_EQ(r[0].at("message").at("entries")[0].at("name"), "keep.txt");

  r = Command("delete", "keep.txt");
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].dump(), refusal);
  EXPECT_TRUE(fs::exists(home_.File("keep.txt")));

  r = Command("chmod", "keep.txt");
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].dump(), refusal);
}

}  // namespace
}  // namespace lumora::file_transfer::commands
