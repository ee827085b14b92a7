#include "update/selfupdate/install.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include "testing/test_support/test_support.hpp"
#include "update/selfupdate/tests/test_keys.hpp"
#include "update/selfupdate/tests/test_release.hpp"

namespace lumora::update::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::test_support::ReadFile;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

using test_keys::MakeRsaKey;
using test_keys::Pkey;
using test_keys::PublicPem;
using test_keys::Sha256;
using test_keys::Sign;
using test_release::MakeZip;
using test_release::ModeOf;
using test_release::ZipEntry;

TEST(UpdatePublicKey, AcceptsRsaOfAtLeast2048BitsOnly) {
  auto small = MakeRsaKey(1024);
  auto exact = MakeRsaKey(2048);
  ASSERT_TRUE(small && exact);

  auto refused = ParseUpdatePublicKey(PublicPem(small.get()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "update public key is too small: 1024 bits");

  auto accepted = ParseUpdatePublicKey(PublicPem(exact.get()));
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(*accepted, PublicPem(exact.get()));

  auto none = ParseUpdatePublicKey("no key here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "update public key PEM is invalid");

  Pkey ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  auto other = ParseUpdatePublicKey(PublicPem(ec.get()));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("RSA public key"), std::string::npos) << other.error().message();
}

TEST(UpdateVerification, DigestAndSignatureMatchOnlyTheExactBytes) {
  auto key = MakeRsaKey(2048);
  auto stranger = MakeRsaKey(2048);
  ASSERT_TRUE(key && stranger);
  const std::string artifact = "release artifact bytes";
  std::string changed = artifact;
  changed[3] ^= 1;
  const std::string digest = Sha256(artifact);

  EXPECT_TRUE(verifySha(artifact, digest));
  EXPECT_FALSE(verifySha(changed, digest));
  EXPECT_FALSE(verifySha(artifact, digest.substr(0, 31)));
  EXPECT_FALSE(verifySha(artifact, ""));

  const std::string pem = PublicPem(key.get());
  EXPECT_TRUE(verifySignature(pem, artifact, Sign(key.get(), artifact)));
  EXPECT_FALSE(verifySignature(pem, changed, Sign(key.get(), artifact)));
  EXPECT_FALSE(verifySignature(pem, artifact, Sign(stranger.get(), artifact)));
  EXPECT_FALSE(verifySignature("", artifact, Sign(key.get(), artifact)));
  EXPECT_FALSE(verifySignature(pem, artifact, ""));
}

TEST(Unzip, UnpacksFilesAndDirectoriesWithTheirModes) {
  TempDir dir;
  const fs::path dest = dir.path() / ".new";
  const std::string data = MakeZip({{"bin/", "", 0755},
                                    {"runtime", "program", 0750},
                                    {"share/doc/readme.txt", "read me", 0640},
                                    {"a/../b", "cleaned", 0644},
                                    {"empty", "", 0600}});
  auto st = Unzip(data, dest);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::is_directory(dest / "bin"));
  EXPECT_EQ(ReadFile(dest / "runtime"), "program");
  EXPECT_EQ(ModeOf(dest / "runtime"), 0750u);
  EXPECT_EQ(ReadFile(dest / "share/doc/readme.txt"), "read me");
  EXPECT_EQ(ModeOf(dest / "share/doc/readme.txt"), 0640u);
  EXPECT_EQ(ReadFile(dest / "b"), "cleaned");
  EXPECT_FALSE(fs::exists(dest / "a"));
  EXPECT_TRUE(fs::exists(dest / "empty"));
  EXPECT_EQ(fs::file_size(dest / "empty"), 0u);
}

TEST(Unzip, RefusesEntriesOutsideTheDestinationAndStops) {
  struct Case {
    std::string name;
    std::string shown;  // the refused path, relative to the temporary directory
  };
  const std::vector<Case> cases = {
      {"../x", "x"}, {"/../x", "x"}, {"./", ".new"}, {"a/../../x", "x"}, {"../.newer/x", ".newer/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path dest = dir.path() / ".new";
    const std::string data =
        MakeZip({{"first", "1"}, {c.name, c.name.ends_with('/') ? "" : "escaped"}, {"after", "2"}});
    auto st = Unzip(data, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), (dir.path() / c.shown).string() + " is an illegal filepath");
    EXPECT_EQ(ReadFile(dest / "first"), "1");
    EXPECT_FALSE(fs::exists(dest / "after"));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    EXPECT_FALSE(fs::exists(dir.path() / ".newer"));
  }
}

TEST(Unzip, RefusesBytesThatAreNoArchive) {
  TempDir dir;
  EXPECT_FALSE(Unzip("not a zip archive", dir.path() / ".new"));
}

TEST(ReplaceInExecution, SwapsTheExecutableAndLeavesNoSwapFiles) {
  TempDir dir;
  const fs::path target = dir.path() / "runtime";
  const fs::path source = dir.path() / ".new" / "runtime";
  WriteFile(target, "old program");
  fs::create_directories(source.parent_path());
  WriteFile(source, "new program");
  fs::permissions(target, fs::perms(0700));

  auto [swap, undo] = ReplaceInExecution(source, target);
  ASSERT_TRUE(swap) << swap.error().message();
  EXPECT_TRUE(undo);
  EXPECT_EQ(ReadFile(target), "new program");
  EXPECT_EQ(
      ModeOf(target) & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_FALSE(fs::exists(dir.path() / ".runtime.new"));
  EXPECT_FALSE(fs::exists(dir.path() / ".runtime.old"));
}

TEST(ReplaceInExecution, LeavesTheTargetWhenTheNewFileCannotBeWritten) {
  struct Case {
    std::string what;
    bool missing_source;
    bool blocked_new_file;
  };
  for (const Case& c : {Case{"missing source", true, false}, Case{"new file blocked", false, true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir.path() / "runtime";
    const fs::path source = dir.path() / "staged";
    WriteFile(target, "old program");
    if (!c.missing_source) WriteFile(source, "new program");
    if (c.blocked_new_file) fs::create_directories(dir.path() / ".runtime.new" / "inside");

    auto [swap, undo] = ReplaceInExecution(source, target);
    EXPECT_FALSE(swap);
    EXPECT_TRUE(undo);
    EXPECT_EQ(ReadFile(target), "old program");
    EXPECT_FALSE(fs::exists(dir.path() / ".runtime.old"));
  }
}

TEST(ReplaceInExecution, AFailedFinalRenamePutsTheOldExecutableBack) {
  struct Case {
    std::string what;
    bool undo_fails;
  };
  for (const Case& c : {Case{"undo succeeds", false}, Case{"undo fails too", true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir.path() / "runtime";
    const fs::path source = dir.path() / "staged";
    WriteFile(target, "old program");
    WriteFile(source, "new program");
    const std::string new_name = (dir.path() / ".runtime.new").string();
    const std::string old_name = (dir.path() / ".runtime.old").string();
    auto rename = [&](const char* from, const char* to) {
      if (from == new_name || (c.undo_fails && from == old_name && to == target.string())) {
        errno = EACCES;
        return -1;
      }
      return ::rename(from, to);
    };
    auto [swap, undo] = detail::ReplaceInExecution(source, target, rename);
    ASSERT_FALSE(swap);
    EXPECT_EQ(!undo, c.undo_fails);
    if (c.undo_fails) {
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(ReadFile(old_name), "old program");
    } else {
      EXPECT_EQ(ReadFile(target), "old program");
      EXPECT_FALSE(fs::exists(old_name));
    }
  }
}

// Restart replaces the process: run in a child, the child becomes the named
// program (which ends it with that program's status) or exits with 1.
TEST(Restart, BecomesTheExecutableOrExitsWithOne) {
  struct Case {
    std::string executable;
    int status;
  };
  for (const Case& c : {Case{"/bin/true", 0}, Case{"/nonexistent/runtime", 1}}) {
    SCOPED_TRACE(c.executable);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) Restart(c.executable);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

// With an argument list the new program gets exactly that list (the list
// an update restarts with has its update options taken out).
// A socket opened without close-on-exec (as the network library opens its
// listeners) does not reach the new program, which could not take the port
// again otherwise.
TEST(Restart, PassesTheGivenArgumentsAndNoOpenDescriptor) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 3);
  const std::string check = "test -e /proc/self/fd/" + std::to_string(socket) + " && exit 99; exit $#";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) Restart("/bin/sh", {"sh", "-c", check, "sh", "one", "two", "three"});
  ::close(socket);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "99: the socket reached the new program";
}

}  // namespace
}  // namespace lumora::update::selfupdate
