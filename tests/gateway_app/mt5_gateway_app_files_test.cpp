/*
 * Checks how the gateway finds, moves, locks and tests the files of its folder. The old place is
 * the folder of the program itself, here a fresh ExecutableFolder, and the new place is the
 * subfolder gw1 in it. The helpers are given no more than a gateway name or a path, so the tests
 * prepare real files, permissions or locks, call the helper, and then look at its answer, the disk
 * or the captured log.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "gateway_app_test_support.h"
#include "gateway_files.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5::testing {
namespace {

using oxel::testing::ReadFile;
using oxel::testing::WriteFile;

TEST(GatewayName, OnlyAPlainNameBecomesAFolderName) {
  struct Case {
    std::u16string name;
    bool plain;
  };
  // Dots inside a..b pass while the whole names . and .. do not; either slash is refused, and so
  // are the control characters \n and 0x7f. The last two rows fix the length limit: 256 characters
  // are refused, 255 pass.
  const Case cases[] = {
      {u"gw1", true},
      {u"Gateway 1", true},
      {u"pass\u00e9e", true},
      {u"", true},
      {u"a..b", true},
      {u"a/b", false},
      {u"a\\b", false},
      {u"..", false},
      {u".", false},
      {u"/", false},
      {u"gw\n1", false},
      {u"gw\x7f", false},
      {std::u16string(256, u'a'), false},
      {std::u16string(255, u'a'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainGatewayName(c.name), c.plain) << Convert::FromUnicodeString(c.name);
}

class GatewayFilesTest : public ::testing::Test {
 protected:
  std::string Old(const std::string& extension) const { return folder_.File("mt5_gateway." + extension); }
  // Gives a path and makes nothing: gw1 exists once a test has created it, not before.
  std::string New(const std::string& extension) const {
    return (folder_.path() / "gw1" / ("mt5_gateway." + extension)).string();
  }
  ExecutableFolder folder_;
};

TEST_F(GatewayFilesTest, TheConfigurationIsReadFromTheOldPlaceWhileAFileLiesThere) {
  oxel::testing::ScopedLogCapture capture;
  EXPECT_EQ(GetConfigurationFileName("gw1"), New("cfg"));
  EXPECT_EQ(GetConfigurationFileName(""), Old("cfg")) << "an empty name names no folder";
  EXPECT_FALSE(capture->Contains("old_config_location"));
  WriteFile(Old("cfg"), "{}");
  EXPECT_EQ(GetConfigurationFileName("gw1"), Old("cfg"));
  EXPECT_TRUE(capture->Contains("checks failed ['std::filesystem::exists(old_config_location)']"));
  EXPECT_EQ(GetCrashLogFolder(), Convert::ToUnicodeString((folder_.path() / "crashlog").c_str()));
}

TEST_F(GatewayFilesTest, TheStoresMoveOnlyTogetherWithTheirConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::string> old_files;
    std::vector<std::string> new_files;  // present before the move
    bool folder;
    std::vector<std::string> moved;  // now in the folder, gone from the old place
  };
  // cfg decides for the stores: dat and pos go along when it moves, and stay when it is missing
  // from the old place or already present in the new one. log moves in the second case although
  // cfg does not. In the last case dat lies in both places, so cfg and pos move, the old dat stays
  // and the new dat keeps its content.
  const Case cases[] = {
      {"everything moves with its configuration",
       {"cfg", "cfg.bak", "log", "dat", "ctx", "pos"},
       {},
       true,
       {"cfg", "cfg.bak", "log", "dat", "ctx", "pos"}},
      {"a configuration in the folder keeps the old one and its stores out",
       {"cfg", "dat", "pos", "log"},
       {"cfg"},
       true,
       {"log"}},
      {"stores without their configuration stay", {"dat", "pos", "cfg.bak"}, {}, true, {}},
      {"a missing folder is not made", {"cfg", "dat"}, {}, false, {}},
      {"a store already in the folder is not replaced", {"cfg", "dat", "pos"}, {"dat"}, true, {"cfg", "pos"}},
  };
  for (const Case& c : cases) {
    // A folder per case, made while the fixture's own exists: MoveFilesFromObsoleteLocation gets
    // no path, so the cases rely on the newest ExecutableFolder being the one it works in.
    ExecutableFolder folder;
    const auto old_file = [&](const std::string& e) { return folder.File("mt5_gateway." + e); };
    const auto new_file = [&](const std::string& e) { return (folder.path() / "gw1" / ("mt5_gateway." + e)).string(); };
    if (c.folder) std::filesystem::create_directory(folder.path() / "gw1");
    for (const std::string& e : c.old_files) WriteFile(old_file(e), "old " + e);
    for (const std::string& e : c.new_files) WriteFile(new_file(e), "new " + e);

    MoveFilesFromObsoleteLocation("gw1");

    for (const std::string& e : c.old_files) {
      const bool moved = std::find(c.moved.begin(), c.moved.end(), e) != c.moved.end();
      EXPECT_EQ(std::filesystem::exists(old_file(e)), !moved) << c.name << ": " << e;
      if (moved) {
        EXPECT_EQ(ReadFile(new_file(e)), "old " + e) << c.name << ": " << e;
      }
    }
    for (const std::string& e : c.new_files) EXPECT_EQ(ReadFile(new_file(e)), "new " + e) << c.name << ": " << e;
  }
}

TEST_F(GatewayFilesTest, AnEmptyNameMovesNothing) {
  WriteFile(Old("cfg"), "{}");
  MoveFilesFromObsoleteLocation("");
  EXPECT_TRUE(std::filesystem::exists(Old("cfg")));
}

TEST_F(GatewayFilesTest, AFolderLockKeepsASecondHolderOut) {
  oxel::testing::ScopedLogCapture capture;
  const std::string lock_file = folder_.File("mt5_gateway.lock");
  std::unique_ptr<FolderLock> first = FolderLock::Acquire(lock_file);
  ASSERT_TRUE(first);
  // The refusal holds within one process too, so a test can play another process by holding the
  // lock itself.
  EXPECT_FALSE(FolderLock::Acquire(lock_file));
  EXPECT_TRUE(capture->Contains("another gateway process holds '" + lock_file + "'"));
  first.reset();
  EXPECT_TRUE(FolderLock::Acquire(lock_file)) << "released with its holder";
  EXPECT_FALSE(FolderLock::Acquire(folder_.File("missing/x.lock")));
  EXPECT_TRUE(capture->Contains("cannot open the lock file"));
}

// Permissions do not bind the superuser: as root the check runs in a child that has given them up.
TEST_F(GatewayFilesTest, AFolderTheGatewayCannotWriteIsReported) {
  const std::filesystem::path folder = folder_.path() / "gw1";
  std::filesystem::create_directory(folder);
  WriteFile((folder / "mt5_gateway.cfg").string(), "{}");
  // Others need the execute bit here, or a child with a new user id could not reach gw1 and would
  // fail for the wrong reason.
  std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  // Nobody may write, not even the owner: a child that is not root keeps its user and is still
  // denied.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                           std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  std::filesystem::permissions(folder / "mt5_gateway.cfg", std::filesystem::perms::all);  // the file is writable
  oxel::testing::ScopedLogCapture capture;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code, one per step, as a failed EXPECT in it would not reach the
  // parent. _exit skips the destructors and exit handlers copied with the process, and alarm ends
  // a child that hangs, which WIFEXITED then shows.
  if (child == 0) {
    ::alarm(30);
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    if (CanWriteInFolder(folder)) ::_exit(11);
    if (!capture->Contains("cannot write in the folder '" + folder.string() + "': Permission denied")) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_TRUE(CanWriteInFolder(folder));
  EXPECT_FALSE(CanWriteInFolder(folder / "mt5_gateway.cfg")) << "a file is no folder";
  EXPECT_FALSE(CanWriteInFolder(folder_.path() / "missing"));
  EXPECT_TRUE(capture->Contains("cannot write in the folder '" + (folder_.path() / "missing").string() +
                                "': No such file or directory"));
}

}  // namespace
}  // namespace oxel::mt5::testing
