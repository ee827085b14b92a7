#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_transfer/commands/command_handler.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::commands {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::test_support::LogCapture;
using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

class RecordingManager : public TransferEngine {
 public:
  void SetBaseDir(std::string path) override { base_dirs.push_back(path); }
  std::string getBaseDir() const override { return base_dirs.empty() ? std::string() : base_dirs.back(); }
  void HandleControl(const protocol::ControlMessage& message) override { handed.push_back(message); }
  std::vector<std::string> base_dirs;
  std::vector<protocol::ControlMessage> handed;
};

class CommandHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    env_.Set("HOME", home_.str().c_str());
    handler_ = NewCommandHandler(
        [this](const Json& envelope) {
          EXPECT_EQ(envelope.at("type"), "file-transfer");
          EXPECT_EQ(envelope.size(), 2U);
          sent_.push_back(envelope.at("message"));
          return send_status_;
        },
        manager_);
  }

  // Runs one command and gives the replies it sent.
  std::vector<Json> Run(const std::string& cmd, const std::string& entry = "", const std::string& path = "",
                        const std::string& input = "", const std::string& id = "") {
    sent_.clear();
    (void)handler_->Handle(CommandMessage{id, cmd, entry, path, input});
    return sent_;
  }

  // The "message" of every "log" reply.
  static std::vector<std::string> Logs(const std::vector<Json>& replies) {
    std::vector<std::string> out;
    for (const Json& r : replies) {
      if (r.at("op") == "log") out.push_back(r.at("message"));
    }
    return out;
  }

  // The names of the listing replies.
  static std::vector<std::string> Listed(const std::vector<Json>& replies) {
    std::vector<std::string> out;
    for (const Json& r : replies) {
      if (r.at("op") != "list.result" && r.at("op") != "list.result.chunk") continue;
      for (const Json& e : r.value("entries", Json::array())) out.push_back(e.at("name"));
    }
    return out;
  }

  std::string Home(const std::string& name = "") const {
    return name.empty() ? home_.str() : home_.File(name);
  }

  TempDir home_;
  ScopedEnv env_;
  std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
  std::shared_ptr<CommandHandler> handler_;
  std::vector<Json> sent_;
  Status send_status_;
};

TEST_F(CommandHandlerTest, StartsAtHomeAndOpensDirectories) {
  EXPECT_EQ(handler_->WorkingDirectory(), Home());
  EXPECT_EQ(manager_->base_dirs, std::vector<std::string>{Home()});
  fs::create_directory(Home("sub"));
  WriteFile(Home("file.txt"), "x");

  std::vector<Json> r = Run("open", "sub", "", "", "req-1");
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].dump(), Json({{"op", "list.result"}, {"id", "req-1"}, {"path", Home("sub")}}).dump());
  EXPECT_EQ(handler_->WorkingDirectory(), Home("sub"));
  EXPECT_EQ(manager_->base_dirs.back(), Home("sub"));

  r = Run("open", "..", "", "", "req-2");
  EXPECT_EQ(r.at(0).at("path"), Home());
  EXPECT_EQ(Listed(r), (std::vector<std::string>{"file.txt", "sub"}));

  struct Case {
    std::string entry, path, log;
  };
  const std::vector<Case> failures = {
      {"file.txt", "", "The path you want to open is not a directory."},
      {"missing", "", "The path you want to open does not exist."},
      {"", "/no/such/dir", "The path you want to open does not exist."},
      {"", Home("file.txt"), "The path you want to open is not a directory."},
  };
  for (const Case& c : failures) {
    EXPECT_EQ(Logs(Run("open", c.entry, c.path)), std::vector<std::string>{c.log});
    EXPECT_EQ(handler_->WorkingDirectory(), Home());
  }

  // A relative path from the working directory; then home again with
  // neither entry nor path.
  r = Run("open", "", "sub/.", "");
  EXPECT_EQ(r.at(0).at("path"), Home("sub"));
  r = Run("open");
  EXPECT_EQ(r.at(0).at("path"), Home());

  // ".." at the root stays at the root.
  Run("open", "", "/");
  r = Run("open", "..");
  EXPECT_EQ(r.at(0).at("path"), "/");
  EXPECT_EQ(handler_->WorkingDirectory(), "/");
}

TEST_F(CommandHandlerTest, LargeListingsGoOutInChunks) {
  for (int i = 0; i < 100; ++i) WriteFile(Home("f" + std::to_string(1000 + i)), "");
  std::vector<Json> r = Run("open", "", "", "", "hundred");
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].at("op"), "list.result");
  EXPECT_EQ(r[0].at("entries").size(), 100U);

  WriteFile(Home("f2000"), "");
  r = Run("open", "", "", "", "more");
  ASSERT_EQ(r.size(), 2U);
  EXPECT_EQ(r[0].at("op"), "list.result.chunk");
  EXPECT_FALSE(r[0].contains("chunkIndex"));
  EXPECT_EQ(r[0].at("chunkTotal"), 2);
  EXPECT_EQ(r[0].at("id"), "more");
  EXPECT_EQ(r[0].at("entries").size(), 100U);
  EXPECT_EQ(r[1].at("chunkIndex"), 1);
  EXPECT_EQ(r[1].at("chunkTotal"), 2);
  EXPECT_EQ(r[1].at("path"), Home());
  ASSERT_EQ(r[1].at("entries").size(), 1U);
  EXPECT_EQ(r[1].at("entries")[0].at("name"), "f2000");
  // Member order on the wire.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "id", "path", "entries", "chunkIndex", "chunkTotal"}));
}

TEST_F(CommandHandlerTest, BadInputIsAnsweredWithItsText) {
  struct Case {
    std::string cmd, entry, path, input, log;
  };
  const std::vector<Case> cases = {
      {"chmod", "x", "", "", "unsupported command \"chmod\""},
      {"new file", std::string(256, 'a'), "", "", "entry name too long"},
      {"new file", "a/b", "", "", "entry name contains invalid path separators"},
      {"new directory", std::string("a\0b", 3), "", "", "entry name contains invalid characters"},
      {"delete", " . ", "", "", "invalid entry name"},
      {"move", "a", "", "/" + std::string(4096, 'p'), "path too long"},
      {"rename", "a", "", "", "empty entry name"},
  };
  for (const Case& c : cases) {
    sent_.clear();
    const Status s = handler_->Handle(CommandMessage{"", c.cmd, c.entry, c.path, c.input});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.log);
    EXPECT_EQ(Logs(sent_), std::vector<std::string>{c.log});
  }
  // A command that passes validation only once trimmed has no handler:
  // nothing is sent.
  sent_.clear();
  const Status s = handler_->Handle(CommandMessage{"", " open", "", "", ""});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no handler registered for command \" open\"");
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(fs::is_empty(Home()));
}

TEST_F(CommandHandlerTest, NewFileConflictAndItsAnswers) {
  WriteFile(Home("x.txt"), "old");
  std::vector<Json> r = Run("new file", "x.txt");
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].dump(), Json({{"op", "conflict"}, {"path", Home()}, {"entry", "x.txt"}}).dump());
  EXPECT_TRUE(handler_->HasPendingCommand());

  // "duplicate" creates the name with (1) after the stem.
  r = Run("duplicate");
  EXPECT_EQ(Logs(r), std::vector<std::string>{"New file created."});
  EXPECT_EQ(Listed(r), (std::vector<std::string>{"x(1).txt", "x.txt"}));
  EXPECT_FALSE(r.back().contains("id"));
  EXPECT_FALSE(handler_->HasPendingCommand());

  // "skip" cancels.
  Run("new file", "x.txt");
  EXPECT_EQ(Logs(Run("skip")), std::vector<std::string>{"New file creation canceled."});
  EXPECT_EQ(ReadFile(Home("x.txt")), "old");

  // An empty answer asks again while the name is taken; then "override"
  // truncates.
  Run("new file", "x.txt");
  r = Run("");
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].at("op"), "conflict");
  EXPECT_EQ(Logs(Run("override")), std::vector<std::string>{"New file created."});
  EXPECT_EQ(fs::file_size(Home("x.txt")), 0U);

  // Any other answer cancels the pending command and leaves the target.
  WriteFile(Home("x.txt"), "again");
  Run("new file", "x.txt");
  EXPECT_EQ(Logs(Run("open", "", "/")), std::vector<std::string>{"New file creation canceled."});
  EXPECT_EQ(ReadFile(Home("x.txt")), "again");
  EXPECT_FALSE(handler_->HasPendingCommand());
  EXPECT_EQ(handler_->WorkingDirectory(), Home());
}

TEST_F(CommandHandlerTest, NewFileNeverWritesThroughAPlantedLink) {
  TempDir elsewhere;
  fs::create_symlink(elsewhere.File("created"), Home("dangling"));
  EXPECT_EQ(Logs(Run("new file", "dangling")),
            std::vector<std::string>{"Failed to create a new file with this path: " + Home("dangling")});
  EXPECT_FALSE(fs::exists(elsewhere.File("created")));

  WriteFile(elsewhere.File("precious"), "keep");
  fs::create_symlink(elsewhere.File("precious"), Home("link"));
  ASSERT_EQ(Run("new file", "link").at(0).at("op"), "conflict");
  EXPECT_EQ(Logs(Run("override")),
            std::vector<std::string>{"Failed to create a new file with this path: " + Home("link")});
  EXPECT_EQ(ReadFile(elsewhere.File("precious")), "keep");
}

TEST_F(CommandHandlerTest, NewDirectory) {
  std::vector<Json> r = Run("new directory", "d");
  EXPECT_EQ(Logs(r), std::vector<std::string>{"New directory created."});
  EXPECT_EQ(Listed(r), std::vector<std::string>{"d"});
  struct stat st {};
  ASSERT_EQ(::stat(Home("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0U);

  EXPECT_EQ(Run("new directory", "d").at(0).at("op"), "conflict");
  EXPECT_EQ(Logs(Run("override")), std::vector<std::string>{"New directory created."});
  Run("new directory", "d");
  r = Run("duplicate");
  EXPECT_EQ(Listed(r), (std::vector<std::string>{"d", "d(1)"}));
  EXPECT_TRUE(fs::is_directory(Home("d(1)")));

  WriteFile(Home("f"), "");
  Run("new directory", "f");
  EXPECT_EQ(Logs(Run("override")),
            std::vector<std::string>{"Failed to create a new directory with this path: " + Home("f")});
  Run("new directory", "f");
  EXPECT_EQ(Logs(Run("skip")), std::vector<std::string>{"New directory creation canceled."});
}

TEST_F(CommandHandlerTest, DeleteRemovesTreesAndDanglingLinks) {
  WriteFileWithParents(Home("tree/a/b.txt"), "x");
  std::vector<Json> r = Run("delete", "tree");
  EXPECT_EQ(Logs(r), std::vector<std::string>{Home("tree") + " has been succesfully deleted."});
  EXPECT_FALSE(fs::exists(Home("tree")));
  EXPECT_EQ(Logs(Run("delete", "tree")),
            std::vector<std::string>{"This entry to delete does not exist: " + Home("tree")});

  // A listed dangling link can be deleted.
  fs::create_symlink(Home("gone"), Home("dangling"));
  EXPECT_EQ(Listed(Run("open")), std::vector<std::string>{"dangling"});
  EXPECT_EQ(Logs(Run("delete", "dangling")),
            std::vector<std::string>{Home("dangling") + " has been succesfully deleted."});
  EXPECT_FALSE(fs::exists(fs::symlink_status(Home("dangling"))));
}

TEST_F(CommandHandlerTest, Rename) {
  WriteFile(Home("a.txt"), "a");
  WriteFile(Home("b.txt"), "b");
  std::vector<Json> r = Run("rename", " a.txt ", "", " c.txt ");
  EXPECT_EQ(Logs(r), std::vector<std::string>{"Remote entry succesfully renamed."});
  EXPECT_EQ(Listed(r), (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(Logs(Run("rename", "a.txt", "", "d.txt")),
            std::vector<std::string>{"The entry to rename does not exist."});

  EXPECT_EQ(Run("rename", "c.txt", "", "b.txt").at(0).at("op"), "conflict");
  EXPECT_EQ(Logs(Run("skip")), std::vector<std::string>{"Entry renaming canceled."});
  Run("rename", "c.txt", "", "b.txt");
  EXPECT_EQ(Logs(Run("duplicate")), std::vector<std::string>{"Remote entry succesfully renamed."});
  EXPECT_EQ(ReadFile(Home("b(1).txt")), "a");
  Run("rename", "b(1).txt", "", "b.txt");
  EXPECT_EQ(Logs(Run("override")), std::vector<std::string>{"Remote entry succesfully renamed."});
  EXPECT_EQ(ReadFile(Home("b.txt")), "a");

  // A directory can only replace an empty directory.
  WriteFileWithParents(Home("full/x"), "");
  fs::create_directory(Home("dir"));
  Run("rename", "dir", "", "full");
  EXPECT_EQ(Logs(Run("override")), std::vector<std::string>{"Nothing was renamed."});
}

TEST_F(CommandHandlerTest, Move) {
  WriteFileWithParents(Home("src/item.txt"), "item");
  fs::create_directory(Home("dst"));
  fs::create_directory(Home("src/inner"));

  EXPECT_EQ(Logs(Run("move", "src", "", "src/inner")),
            std::vector<std::string>{"Cannot move into a subdirectory of itself."});
  EXPECT_EQ(Logs(Run("move", "item.txt", "src", "src")),
            std::vector<std::string>{"Source and destination are the same."});
  EXPECT_EQ(Logs(Run("move", "nothing", "", "dst")),
            std::vector<std::string>{"The entry to move does not exist."});

  std::vector<Json> r = Run("move", "item.txt", Home("src"), Home("dst"));
  EXPECT_EQ(Logs(r), std::vector<std::string>{"Remote entry succesfully moved."});
  EXPECT_EQ(ReadFile(Home("dst/item.txt")), "item");
  EXPECT_EQ(Listed(r), (std::vector<std::string>{"dst", "src"}));

  WriteFile(Home("src/item.txt"), "second");
  EXPECT_EQ(Run("move", "item.txt", "src", "dst").at(0).at("op"), "conflict");
  EXPECT_EQ(Logs(Run("")).size(), 0U);  // asked again
  EXPECT_EQ(Logs(Run("duplicate")), std::vector<std::string>{"Remote entry succesfully moved."});
  EXPECT_EQ(ReadFile(Home("dst/item(1).txt")), "second");
  EXPECT_EQ(ReadFile(Home("dst/item.txt")), "item");

  WriteFile(Home("src/item.txt"), "third");
  Run("move", "item.txt", "src", "dst");
  EXPECT_EQ(Logs(Run("skip")), std::vector<std::string>{"Entry moving canceled."});
  Run("move", "item.txt", "src", "dst");
  EXPECT_EQ(Logs(Run("override")), std::vector<std::string>{"Remote entry succesfully moved."});
  EXPECT_EQ(ReadFile(Home("dst/item.txt")), "third");
}

TEST_F(CommandHandlerTest, CopyMergesTrees) {
  WriteFileWithParents(Home("src/data/a.txt"), "new a");
  WriteFileWithParents(Home("src/data/deep/b.txt"), "b");
  WriteFileWithParents(Home("dst/data/a.txt"), "old a");
  WriteFileWithParents(Home("dst/data/keep.txt"), "keep");

  // The target exists: the user is asked, and "override" merges into it.
  std::vector<Json> r = Run("copy", "data", "src", "dst");
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].dump(), Json({{"op", "conflict"}, {"path", Home()}, {"entry", "data"}}).dump());
  r = Run("override");
  EXPECT_EQ(Logs(r), std::vector<std::string>{"The copy was succesful."});
  EXPECT_EQ(Listed(r), (std::vector<std::string>{"dst", "src"}));
  EXPECT_EQ(ReadFile(Home("dst/data/a.txt")), "new a");
  EXPECT_EQ(ReadFile(Home("dst/data/deep/b.txt")), "b");
  EXPECT_EQ(ReadFile(Home("dst/data/keep.txt")), "keep");
  EXPECT_EQ(ReadFile(Home("src/data/a.txt")), "new a");

  EXPECT_EQ(Logs(Run("copy", "data", "src", "src/data/deep")),
            std::vector<std::string>{"Cannot copy into a subdirectory of itself."});
  EXPECT_EQ(Logs(Run("copy", "nothing", "src", "dst")),
            std::vector<std::string>{"The entry to copy does not exist."});
}

TEST_F(CommandHandlerTest, CopyIntoItsOwnDirectory) {
  WriteFile(Home("x.txt"), "x");
  std::vector<Json> r = Run("copy", "x.txt", "", Home());
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].at("op"), "conflict");
  EXPECT_EQ(Logs(Run("override")), std::vector<std::string>{"Source and destination are the same."});
  EXPECT_EQ(ReadFile(Home("x.txt")), "x");

  Run("copy", "x.txt", "", Home());
  r = Run("duplicate");
  EXPECT_EQ(Logs(r), std::vector<std::string>{"The copy was succesful."});
  EXPECT_EQ(ReadFile(Home("x(1).txt")), "x");
  Run("copy", "x.txt", "", ".");
  EXPECT_EQ(Logs(Run("skip")), std::vector<std::string>{"Entry copy canceled."});
}

TEST_F(CommandHandlerTest, CopySkipsAnExistingLinkAtTheDestination) {
  TempDir elsewhere;
  WriteFile(elsewhere.File("precious"), "keep");
  WriteFileWithParents(Home("src/dir/file"), "data");
  WriteFileWithParents(Home("dst/dir/other"), "");
  fs::create_symlink(elsewhere.File("precious"), Home("dst/dir/file"));
  Run("copy", "dir", "src", "dst");
  EXPECT_EQ(Logs(Run("override")),
            (std::vector<std::string>{"Failed to find the destination: " + Home("dst/dir/file"),
                                      "The copy was succesful."}));
  EXPECT_EQ(ReadFile(elsewhere.File("precious")), "keep");
}

TEST_F(CommandHandlerTest, DownloadGoesToTheManager) {
  std::vector<Json> r = Run("download", "file.bin", "/some/dir", "ignored", "req-9");
  EXPECT_TRUE(r.empty());
  ASSERT_EQ(manager_->handed.size(), 1U);
  EXPECT_EQ(Json(manager_->handed[0]).dump(),
            R"({"op":"download.request","path":"/some/dir","entry":"file.bin"})");
}

TEST_F(CommandHandlerTest, FailedSendsAreLoggedAndTheHandlerGoesOn) {
  LogCapture log;
  send_status_ = Fail("cannot send after peer is destroyed");
  Run("new directory", "d");
  EXPECT_TRUE(fs::is_directory(Home("d")));
  EXPECT_TRUE(
      log.HasLine("error", "file-transfer sendControl error log cannot send after peer is destroyed"));
  EXPECT_TRUE(log.HasLine("error",
                          "file-transfer sendControl error list.result cannot send after peer is destroyed"));
}

}  // namespace
}  // namespace lumora::file_transfer::commands
