/*
 * Exercises ConfigurationFile against real files in temporary folders, from creating and loading a
 * file to saving, rolling back, restoring from the backup and keeping its mode. A typical test
 * builds the object on a Paths pair, saves through an action such as the one Writes() makes, then
 * compares the bytes on disk with ReadFile and the loaded document with CompactOf, so disk and
 * memory are checked apart. Failure tests share a FaultyFileOperations with the object; Arm
 * restarts its step record and names the step, counted from 1, at which to fail or crash. A
 * ScopedLogCapture has to exist before the call whose log lines are checked.
 */
#include "oxel/config_store/configuration_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fake_file_operations.h"
#include "oxel/config_store/local_configuration.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::configuration {
namespace {

using testing::FaultyFileOperations;
using testing::ReadFile;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::WriteFile;

// An action that writes a name and a count, as a model's save does.
SaveAction Writes(const std::string& name, uint64_t count) {
  // Both values are captured by copy, so the action does not depend on the caller's arguments
  // staying alive. If the name is refused, && skips the count and the false result tells Save to
  // give up.
  return [name, count](ILocalConfiguration& document) {
    return document.SetStringParameter("", "Name", name) && document.SetUIntParameter("", "Count", count);
  };
}

// Returns a marker text when there is no document, so a failed load shows as a readable mismatch
// in the comparison instead of a null dereference.
std::string CompactOf(const ConfigurationFile& file) {
  ILocalConfiguration* document = file.GetLocalConfiguration();
  return document ? document->ToJsonString() : std::string("<no document>");
}

// ConfigurationFile is given just the main path and derives the backup's name itself, so the
// ".bak" name here has to match what it derives.
struct Paths {
  explicit Paths(const TempDir& dir) : file(dir.File("gw.cfg")), backup(dir.File("gw.cfg.bak")) {}
  std::string file;
  std::string backup;
};

TEST(ConfigurationFile, CreatesAMissingFileAsAnEmptyObject) {
  TempDir dir;
  Paths paths(dir);
  ConfigurationFile file(paths.file, nullptr);
  ASSERT_TRUE(file.IsValid());
  // The new file holds the pretty-printed empty object, "{\n}", while the document prints as "{}".
  // The first save on a created file copies these bytes to the backup, which is why the crash test
  // further down accepts "{\n}" as a complete backup.
  EXPECT_EQ(ReadFile(paths.file), "{\n}");
  EXPECT_EQ(CompactOf(file), "{}");
  EXPECT_FALSE(std::filesystem::exists(paths.backup));
}

TEST(ConfigurationFile, RefusesAnEmptyPath) {
  ScopedLogCapture capture;
  ConfigurationFile file("", nullptr);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.GetLocalConfiguration(), nullptr);
  EXPECT_TRUE(capture->Contains("checks failed ['configuration_filename_.empty()']"));
}

TEST(ConfigurationFile, LeavesAFileThatDoesNotParseUntouchedAndInvalid) {
  TempDir dir;
  Paths paths(dir);
  WriteFile(paths.file, "{\"Name\": ");
  ScopedLogCapture capture;
  ConfigurationFile file(paths.file, nullptr);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.GetLocalConfiguration(), nullptr);
  EXPECT_TRUE(capture->Contains("while parsing configuration file"));
  EXPECT_TRUE(capture->Contains("InitFromFile() failed [" + paths.file + "]"));
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration_']"));
  EXPECT_EQ(ReadFile(paths.file), "{\"Name\": ");
  // A save on an object without a document has to be refused as well: it would replace text that
  // could still be repaired by hand.
  EXPECT_FALSE(file.Save(Writes("x", 1)));
  EXPECT_EQ(ReadFile(paths.file), "{\"Name\": ");
}

TEST(ConfigurationFile, LoadsAFileWrittenElsewhereAndSavesItPrettyPrinted) {
  TempDir dir;
  Paths paths(dir);
  WriteFile(paths.file, "{\r\n\t\"Name\" : \"east\",\r\n\t\"Count\" : 3\r\n}\r\n");
  ConfigurationFile file(paths.file, nullptr);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(CompactOf(file), "{\"Name\":\"east\",\"Count\":3}");

  ASSERT_TRUE(file.Save(Writes("west", 4)));
  EXPECT_EQ(ReadFile(paths.file), "{\n    \"Name\": \"west\",\n    \"Count\": 4\n}");
  // The backup is a byte copy of the old file, not a second printing of the document: it keeps the
  // tabs, the CRLF line ends and the final newline, all of which the newly saved file lacks.
  EXPECT_EQ(ReadFile(paths.backup), "{\r\n\t\"Name\" : \"east\",\r\n\t\"Count\" : 3\r\n}\r\n");
}

TEST(ConfigurationFile, SaveReplacesTheDocumentAndKeepsOnlyWhatTheActionWrote) {
  TempDir dir;
  Paths paths(dir);
  // "Other" is absent from the expected text below because the action fills an empty document, not
  // a copy of the loaded one. A save action therefore has to write every member that should
  // survive.
  WriteFile(paths.file, "{\"Name\": \"east\", \"Other\": true}");
  ConfigurationFile file(paths.file, nullptr);
  ILocalConfiguration* before = file.GetLocalConfiguration();
  ASSERT_TRUE(file.Save(Writes("west", 4)));
  ILocalConfiguration* after = file.GetLocalConfiguration();
  ASSERT_NE(after, nullptr);
  // A successful save installs another document object, so callers must fetch the pointer again
  // after it. The old pointer is compared here but not dereferenced.
  EXPECT_NE(after, before);
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(after->ToJsonString(), "{\"Name\":\"west\",\"Count\":4}");
  EXPECT_FALSE(std::filesystem::exists(paths.file + ".tmp"));
}

TEST(ConfigurationFile, TwoSavesInARowLeaveTheFirstInTheBackup) {
  TempDir dir;
  Paths paths(dir);
  ConfigurationFile file(paths.file, nullptr);
  ASSERT_TRUE(file.Save(Writes("first", 1)));
  const std::string first = ReadFile(paths.file);
  ASSERT_TRUE(file.Save(Writes("second", 2)));
  // After the first save the backup held the empty object the constructor had created; the second
  // save replaces it with the file as it was just before, so the backup lags one save behind.
  EXPECT_EQ(ReadFile(paths.backup), first);
  EXPECT_EQ(CompactOf(file), "{\"Name\":\"second\",\"Count\":2}");
}

TEST(ConfigurationFile, ASaveWhoseActionFailsKeepsFileBackupAndDocumentContent) {
  TempDir dir;
  Paths paths(dir);
  ConfigurationFile file(paths.file, nullptr);
  ASSERT_TRUE(file.Save(Writes("kept", 1)));
  const std::string saved = ReadFile(paths.file);
  ScopedLogCapture capture;
  // The action changes the document before it reports failure, so a half-filled document exists at
  // that moment and must reach neither the file nor later readers.
  EXPECT_FALSE(file.Save([](ILocalConfiguration& document) {
    document.SetStringParameter("", "Name", "half");
    return false;
  }));
  EXPECT_TRUE(capture->Contains("cannot save configuration"));
  EXPECT_EQ(ReadFile(paths.file), saved);
  // Before the failed save the backup held "{\n}". That it now equals the saved file shows that
  // the backup is renewed even though the action then fails.
  EXPECT_EQ(ReadFile(paths.backup), saved);
  EXPECT_TRUE(file.IsValid());
  // Compares the content rather than the pointer: after a failed action the document may be
  // another object with the same members.
  EXPECT_EQ(CompactOf(file), "{\"Name\":\"kept\",\"Count\":1}");
}

TEST(ConfigurationFile, RefusesAnEmptyAction) {
  TempDir dir;
  Paths paths(dir);
  ConfigurationFile file(paths.file, nullptr);
  ScopedLogCapture capture;
  EXPECT_FALSE(file.Save(SaveAction()));
  EXPECT_TRUE(capture->Contains("checks failed ['!action']"));
  // The action is checked before the backup step: the file exists by now, so a save that got
  // further would have left a backup of it.
  EXPECT_FALSE(std::filesystem::exists(paths.backup));
}

TEST(ConfigurationFile, ASaveThatCannotRemoveTheOldBackupChangesNothing) {
  TempDir dir;
  Paths paths(dir);
  auto operations = std::make_shared<FaultyFileOperations>();
  ConfigurationFile file(paths.file, nullptr, operations);
  ASSERT_TRUE(file.Save(Writes("first", 1)));
  const std::string file_before = ReadFile(paths.file);
  const std::string backup_before = ReadFile(paths.backup);
  ILocalConfiguration* document_before = file.GetLocalConfiguration();

  operations->Arm(1, FaultyFileOperations::Mode::kFail);  // the first step of a save removes the old backup
  ScopedLogCapture capture;
  EXPECT_FALSE(file.Save(Writes("second", 2)));
  // Confirms that the armed step was the removal of the old backup. If the order of steps changed,
  // the checks below would otherwise pass or fail for a different reason.
  ASSERT_EQ(operations->steps().front().kind, "delete");
  EXPECT_TRUE(capture->Contains("cannot delete file '" + paths.backup + "'"));
  EXPECT_EQ(ReadFile(paths.file), file_before);
  EXPECT_EQ(ReadFile(paths.backup), backup_before);
  // The save stops before it touches the document, so even the pointer is unchanged, unlike after
  // a successful save.
  EXPECT_EQ(file.GetLocalConfiguration(), document_before);
  EXPECT_TRUE(file.IsValid());
}

TEST(ConfigurationFile, RollbackWithoutABackupKeepsTheDocumentButIsInvalid) {
  TempDir dir;
  Paths paths(dir);
  ConfigurationFile file(paths.file, nullptr);
  ScopedLogCapture capture;
  // The constructor has created the file but no backup, so there is nothing to go back to.
  file.Rollback();
  EXPECT_TRUE(capture->Contains("configuration file '" + paths.backup + "' does not exist"));
  EXPECT_FALSE(file.IsValid());
  // A document can remain while the object is invalid, so a non-null pointer does not stand in for
  // IsValid().
  EXPECT_NE(file.GetLocalConfiguration(), nullptr);
}

TEST(ConfigurationFile, RollbackAfterASuccessfulSaveBringsBackTheContentBeforeIt) {
  TempDir dir;
  Paths paths(dir);
  ConfigurationFile file(paths.file, nullptr);
  ASSERT_TRUE(file.Save(Writes("first", 1)));
  const std::string first = ReadFile(paths.file);
  ASSERT_TRUE(file.Save(Writes("second", 2)));
  file.Rollback();
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(ReadFile(paths.file), first);
  // Rolling back copies the backup instead of moving it: the file goes from "second" to "first"
  // and the backup still holds "first" afterwards.
  EXPECT_EQ(ReadFile(paths.backup), first);
  EXPECT_EQ(CompactOf(file), "{\"Name\":\"first\",\"Count\":1}");
}

// A save that fails before its backup is complete leaves an older (or no) backup: rolling back must
// not put that older content over the file, which still holds the last saved content.
TEST(ConfigurationFile, RollbackAfterASaveThatFailedAtTheBackupKeepsTheLastSavedContent) {
  struct Case {
    const char* failing;
    // Position of the failing operation within the save, counted from 1 starting at the Arm call.
    size_t step;
  };
  const Case cases[] = {{"removing the old backup", 1}, {"reading the file", 2}, {"writing the backup", 4}};
  for (const auto& c : cases) {
    TempDir dir;
    Paths paths(dir);
    auto operations = std::make_shared<FaultyFileOperations>();
    ConfigurationFile file(paths.file, nullptr, operations);
    ASSERT_TRUE(file.Save(Writes("first", 1)));
    // Two clean saves make the two files differ: the file holds "second" and the backup "first".
    // Old content put back by mistake would then show up as "first".
    ASSERT_TRUE(file.Save(Writes("second", 2)));
    const std::string second = ReadFile(paths.file);

    operations->Arm(c.step, FaultyFileOperations::Mode::kFail);
    EXPECT_FALSE(file.Save(Writes("third", 3))) << c.failing;
    // When step 1 fails, the old backup is still there and must be ignored; at steps 2 and 4 it
    // has already been removed. In each case the object stays valid, unlike a rollback on an
    // object that has not yet tried to save.
    file.Rollback();
    EXPECT_TRUE(file.IsValid()) << c.failing;
    EXPECT_EQ(ReadFile(paths.file), second) << c.failing;
    EXPECT_EQ(CompactOf(file), "{\"Name\":\"second\",\"Count\":2}") << c.failing;
  }
}

TEST(ConfigurationFile, RestoresAFileLeftMissingOrEmptyBesideItsBackup) {
  struct Case {
    // Also the word expected in the log line, "is missing" or "is empty", so it cannot be reworded
    // freely.
    const char* name;
    bool file_present;
  };
  const Case cases[] = {{"missing", false}, {"empty", true}};
  for (const auto& c : cases) {
    TempDir dir;
    Paths paths(dir);
    const std::string backup = "{\n    \"Name\": \"saved\"\n}";
    WriteFile(paths.backup, backup);
    // A zero-length file counts as lost content, since even an empty configuration is stored as
    // "{\n}". With a backup beside it, it is treated like a missing file.
    if (c.file_present) WriteFile(paths.file, "");
    ScopedLogCapture capture;
    ConfigurationFile file(paths.file, nullptr);
    EXPECT_TRUE(file.IsValid()) << c.name;
    EXPECT_TRUE(capture->Contains("configuration file '" + paths.file + "' is " + c.name + "; restoring it from '" +
                                  paths.backup + "'"))
        << c.name;
    EXPECT_EQ(ReadFile(paths.file), backup) << c.name;
    // The restore leaves the backup in place, so a start that is cut short can try again.
    EXPECT_EQ(ReadFile(paths.backup), backup) << c.name;
    EXPECT_EQ(CompactOf(file), "{\"Name\":\"saved\"}") << c.name;
  }
}

TEST(ConfigurationFile, AnEmptyFileWithoutABackupIsNotReplacedByAnEmptyConfiguration) {
  TempDir dir;
  Paths paths(dir);
  WriteFile(paths.file, "");
  ConfigurationFile file(paths.file, nullptr);
  // A missing file is created, but an existing empty one makes the object invalid: with no backup
  // to restore, the loss has to be reported rather than covered with "{\n}".
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(ReadFile(paths.file), "");
}

// Whatever step of a save goes wrong, the file loads afterwards as the content from before the save
// or the content after it: never a mix, never nothing. A plain failure always leaves the old content
// and the object ready for the next save; a crash (nothing reaches the disk after the step) may leave
// either.
// The umask a service runs under, for as long as it lives.
class ScopedUmask {
 public:
  // The umask belongs to the whole process, and ::umask returns the previous mask as it sets the
  // new one. The destructor puts that mask back for the tests that follow; a copy would restore it
  // a second time, hence no copying.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits of `path`, -1 when it does not exist.
int ModeOf(const std::string& path) {
  struct stat status;
  // The mask drops the file type and the special bits, so a regular file's 0100600 becomes 0600
  // and compares directly with the value given to chmod. A real mode is at least 0, so -1 cannot
  // be mistaken for one.
  return ::stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 0777) : -1;
}

// The file and its backup hold the token and the engines' passwords: under a service's umask of 022
// they are made owner-only, and a mode the operator made stricter survives every save.
TEST(ConfigurationFile, KeepsTheFileAndItsBackupOwnerOnly) {
  // With 022 a file created with the usual 0666 would come out as 0644, so an owner-only result
  // cannot be owed to the umask.
  ScopedUmask umask(022);
  struct Case {
    const char* what;
    int before;  // the file's mode before the start, -1 for no file
    int after;   // the mode of the file and of the backup after two saves
  };
  // For a file that already exists, the expected mode is the old one with everything but the
  // owner's read and write bits removed: 0644 & 0600 and 0640 & 0600 give 0600, while 0400 & 0600
  // stays 0400.
  const Case cases[] = {
      {"a file the gateway creates", -1, 0600},
      {"a file left readable by everyone", 0644, 0600},
      {"a file the operator made owner-only", 0600, 0600},
      {"a file the operator made read-only", 0400, 0400},
      {"a file the operator made unreadable by others", 0640, 0600},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Paths paths(dir);
    if (c.before >= 0) {
      WriteFile(paths.file, "{\"Name\":\"old\"}");
      // The mode is set after the content is written, because a 0400 file could not be opened for
      // writing by an ordinary user. chmod also ignores the umask, so the mode is exactly the one
      // in the table.
      ASSERT_EQ(::chmod(paths.file.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    ConfigurationFile file(paths.file, nullptr);
    ASSERT_TRUE(file.IsValid()) << c.what;
    ASSERT_TRUE(file.Save(Writes("first", 1))) << c.what;
    // The first save creates the backup and the second replaces it, so the mode has to hold
    // through both.
    ASSERT_TRUE(file.Save(Writes("second", 2))) << c.what;
    EXPECT_EQ(ModeOf(paths.file), c.after) << c.what;
    EXPECT_EQ(ModeOf(paths.backup), c.after) << c.what;
    EXPECT_FALSE(std::filesystem::exists(paths.file + ".tmp")) << c.what;
  }

  TempDir dir;
  Paths paths(dir);
  ConfigurationFile created(paths.file, nullptr);
  EXPECT_EQ(ModeOf(paths.file), 0600) << "a new, empty file";

  // A backup the operator made read-only keeps its mode, and so does a file restored from it.
  ASSERT_TRUE(created.Save(Writes("first", 1)));
  ASSERT_EQ(::chmod(paths.backup.c_str(), 0400), 0);
  ASSERT_TRUE(created.Save(Writes("second", 2)));
  EXPECT_EQ(ModeOf(paths.backup), 0400);
  // The lost file had mode 0600, so the 0400 found after the restore can only come from the
  // backup.
  std::filesystem::remove(paths.file);
  ConfigurationFile restored(paths.file, nullptr);
  ASSERT_TRUE(restored.IsValid());
  EXPECT_EQ(ModeOf(paths.file), 0400);
}

// A temporary file left readable by everyone (by a crash of an older version) is made owner-only
// before the new content is written to it: cut short at its first write, it is already owner-only.
TEST(ConfigurationFile, TheTemporaryFileIsOwnerOnlyBeforeItsFirstByte) {
  ScopedUmask umask(022);
  TempDir dir;
  Paths paths(dir);
  const std::string temporary = paths.file + ".tmp";
  auto operations = std::make_shared<FaultyFileOperations>();
  ConfigurationFile file(paths.file, nullptr, operations);
  ASSERT_TRUE(file.Save(Writes("old", 1)));
  // Injects nothing, but clears the record, so steps() afterwards lists the next save alone.
  operations->Arm(0, FaultyFileOperations::Mode::kNone);
  ASSERT_TRUE(file.Save(Writes("new", 2)));
  // Steps are numbered from 1, so 0 can mean "not found" and also keeps the loop running: a match
  // at index 5 is stored as step 6.
  size_t first_write = 0;
  const auto& steps = operations->steps();
  for (size_t i = 0; i < steps.size() && first_write == 0; ++i) {
    if (steps[i].kind == "write" && steps[i].path == temporary) first_write = i + 1;
  }
  ASSERT_NE(first_write, 0u);

  WriteFile(temporary, "left over");
  ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);
  // The measured save and this one both have a backup to replace, so the step number found above
  // points at the same operation here.
  operations->Arm(first_write, FaultyFileOperations::Mode::kCrash);
  EXPECT_FALSE(file.Save(Writes("newer", 3)));
  ASSERT_TRUE(std::filesystem::exists(temporary));
  EXPECT_NE(ReadFile(temporary), "left over") << "the crash came after the temporary file was opened";
  EXPECT_EQ(ModeOf(temporary), 0600);
}

TEST(ConfigurationFile, ASaveInterruptedAtAnyStepLeavesTheOldOrTheNewContent) {
  const std::string old_compact = "{\"Name\":\"old\",\"Count\":1}";
  const std::string new_compact = "{\"Name\":\"new\",\"Count\":2}";

  // One clean save, with a backup to replace, tells how many steps a save takes.
  size_t step_count = 0;
  // Kept beyond the trial run so that a failure message can name the operation and path of the
  // step, not just its number.
  std::vector<FaultyFileOperations::Step> steps;
  {
    TempDir dir;
    Paths paths(dir);
    auto operations = std::make_shared<FaultyFileOperations>();
    ConfigurationFile file(paths.file, nullptr, operations);
    ASSERT_TRUE(file.Save(Writes("old", 1)));
    operations->Arm(0, FaultyFileOperations::Mode::kNone);
    ASSERT_TRUE(file.Save(Writes("new", 2)));
    steps = operations->steps();
    step_count = steps.size();
  }
  // Guards the loops below: with a step count near zero they would pass while trying almost
  // nothing.
  ASSERT_GE(step_count, 10u);

  for (const auto mode : {FaultyFileOperations::Mode::kFail, FaultyFileOperations::Mode::kCrash}) {
    const bool crash = mode == FaultyFileOperations::Mode::kCrash;
    for (size_t step = 1; step <= step_count; ++step) {
      const std::string where = std::string(crash ? "crash" : "failure") + " at step " + std::to_string(step) +
                                " (" + steps[step - 1].kind + " " + steps[step - 1].path + ")";
      TempDir dir;
      Paths paths(dir);
      auto operations = std::make_shared<FaultyFileOperations>();
      // Declared outside the block because the comparison with the backup needs it after the first
      // object is gone.
      std::string old_file;
      {
        ConfigurationFile file(paths.file, nullptr, operations);
        ASSERT_TRUE(file.Save(Writes("old", 1)));
        old_file = ReadFile(paths.file);
        operations->Arm(step, mode);
        const bool saved = file.Save(Writes("new", 2));
        EXPECT_FALSE(saved) << where;
        if (!crash) {
          EXPECT_EQ(ReadFile(paths.file), old_file) << where;
          EXPECT_TRUE(file.IsValid()) << where;
          EXPECT_EQ(CompactOf(file), old_compact) << where;
          // A caller may roll back after a failed save without checking how far it got, so this
          // must leave the old content loaded whichever step failed.
          file.Rollback();
          EXPECT_EQ(CompactOf(file), old_compact) << where;
          operations->Arm(0, FaultyFileOperations::Mode::kNone);
          // The same object, with the fault disarmed, has to complete the save that just failed;
          // leftovers of the failed attempt must not block it.
          EXPECT_TRUE(file.Save(Writes("new", 2))) << where;
          EXPECT_EQ(CompactOf(file), new_compact) << where;
          continue;
        }
      }
      // The next start, on the disk as the crash left it.
      ScopedLogCapture capture;
      // Built without the faulty operations, so the restart works on the files through the
      // ordinary ones.
      ConfigurationFile next(paths.file, nullptr);
      ASSERT_TRUE(next.IsValid()) << where;
      const std::string loaded = CompactOf(next);
      EXPECT_TRUE(loaded == old_compact || loaded == new_compact) << where << ": " << loaded;
      if (std::filesystem::exists(paths.backup)) {
        // A backup is complete whenever it exists.
        const std::string backup = ReadFile(paths.backup);
        // A crash at step 1 leaves the backup of the first save, "{\n}"; once the new backup is in
        // place it holds the old file. A copy that was cut short would match neither.
        EXPECT_TRUE(backup == old_file || backup == "{\n}") << where << ": " << backup;
      }
    }
  }
}

}  // namespace
}  // namespace oxel::configuration
