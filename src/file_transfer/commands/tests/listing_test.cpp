#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_transfer/commands/listing.hpp"
#include "testing/entry_kinds/entry_kinds.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::commands {
namespace {
using testing::entry_kinds::EveryKind;
using testing::entry_kinds::MakeEveryKind;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

std::map<std::string, DirEntry> ByName(const Listing& listing) {
  std::map<std::string, DirEntry> out;
  for (const DirEntry& e : listing.entries) out[e.Name] = e;
  return out;
}

TEST(ListingTest, ModeTextOfEveryKind) {
  struct Case {
    std::uint32_t mode;
    std::string text;
  };
  const std::vector<Case> cases = {
      {S_IFREG | 0644, "-rw-r--r--"},  {S_IFDIR | 0755, "drwxr-xr-x"},   {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0660, "Dcrw-rw----"}, {S_IFCHR | 0666, "Dcrw-rw-rw-"},  {S_IFBLK | 0640, "Drw-r-----"},
      {S_IFIFO | 0600, "prw-------"},  {S_IFSOCK | 0755, "Srwxr-xr-x"},  {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFREG | 02711, "grwx--x--x"}, {S_IFDIR | 01777, "dtrwxrwxrwx"}, {S_IFREG | 06000, "ug---------"},
      {S_IFREG | 0, "----------"},     {0 | 0644, "?rw-r--r--"},
  };
  for (const Case& c : cases) EXPECT_EQ(ModeText(c.mode), c.text) << std::oct << c.mode;
}

// Every kind of entry a listing meets, on the real file system.
TEST(ListingTest, ListsEveryKindOfEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries to other owners";
  TempDir dir;
  Result<EveryKind> made = MakeEveryKind(dir.path());
  ASSERT_TRUE(made) << made.error().message();
  const std::uint32_t unnamed = made->unnamed_id;
  const bool have_device = made->device;

  Result<Listing> listing = listDir(dir.str());
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->failed, 0);

  std::vector<std::string> names;
  for (const DirEntry& e : listing->entries) names.push_back(e.Name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), have_device ? 11U : 10U);

  const std::map<std::string, DirEntry> by = ByName(*listing);
  const DirEntry& plain = by.at("plain.txt");
  EXPECT_EQ(plain.Size, 5);
  EXPECT_EQ(plain.Mtime, testing::entry_kinds::kPlainMtimeMs);
  EXPECT_EQ(plain.Mode, "-rw-r--r--");
  EXPECT_EQ(plain.Owner, "root");
  EXPECT_EQ(plain.Group, "root");
  EXPECT_FALSE(plain.IsDir);

  EXPECT_EQ(by.at("nobody.txt").Owner, "nobody");
  EXPECT_EQ(by.at("unnamed.txt").Owner, std::to_string(unnamed));
  EXPECT_EQ(by.at("unnamed.txt").Group, std::to_string(unnamed));

  EXPECT_EQ(by.at("setuid").Mode, "urwxr-xr-x");
  EXPECT_EQ(by.at("sticky").Mode, "dtrwxrwxrwx");
  EXPECT_TRUE(by.at("sticky").IsDir);
  EXPECT_EQ(by.at("sub").Mode, "drwxr-xr-x");
  EXPECT_EQ(by.at("fifo").Mode, "prw-------");
  EXPECT_EQ(by.at("sock").Mode, "Srwxr-xr-x");

  const DirEntry& link = by.at("link-to-dir");
  EXPECT_EQ(link.Mode, "Lrwxrwxrwx");
  EXPECT_FALSE(link.IsDir);
  EXPECT_EQ(link.Size, 3);  // the link's own size: its target text "sub"
  EXPECT_EQ(by.at("dangling").Mode, "Lrwxrwxrwx");

  if (have_device) {
    EXPECT_EQ(by.at("null-device").Mode, "Dcrw-rw-rw-");
  }

  // The JSON form writes every key, in order.
  const nlohmann::ordered_json j = plain;
  EXPECT_EQ(j.dump(),
            R"({"name":"plain.txt","size":5,"mtime":1700000000123,"mode":"-rw-r--r--","owner":"root",)"
            R"("group":"root","isDir":false})");
  const nlohmann::ordered_json empty = DirEntry{};
  EXPECT_EQ(empty.dump(), R"({"name":"","size":0,"mtime":0,"mode":"","owner":"","group":"","isDir":false})");
  if (!have_device) GTEST_SKIP() << "mknod of a character device is not allowed here; the rest passed";
}

TEST(ListingTest, UnreadableDirectoryFails) {
  TempDir dir;
  EXPECT_FALSE(listDir(dir.File("missing")));
  WriteFile(dir.path() / "file", "");
  EXPECT_FALSE(listDir(dir.File("file")));
  TempDir nothing;
  Result<Listing> empty = listDir(nothing.str());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

}  // namespace
}  // namespace lumora::file_transfer::commands
