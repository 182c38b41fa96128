/*
 * Exercises ConfigurationBase through a small model of two text parts on real files in a temporary
 * directory. Init binds the model to a file and runs the load actions; SaveConfiguration runs the
 * save actions and writes the file; Rollback restores an earlier content and loads the model from
 * it again. The tests follow three things together: the values in the model, the text on disk and
 * whether the model still holds a file. A failed load costs the model its file, while a failed
 * save does not. The list of actions that ran shows where a sequence stopped.
 */
#include "oxel/config_store/configuration_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_file_operations.h"
#include "oxel/config_store/local_configuration.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::ecn {
namespace {

using configuration::ILocalConfiguration;
using testing::FaultyFileOperations;
using testing::ReadFile;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::WriteFile;

// A model of two parts, each with its load and save action, that records the order its actions ran.
class TwoPartModel : public ConfigurationBase {
 public:
  // Load and save actions run as two separate sequences, each in the order of registration, so
  // Name comes before Host in both. The lambdas hold `this`, so the model has to stay at its
  // address while they can still be called.
  TwoPartModel() {
    OnLoadConfiguration([this](ILocalConfiguration& document) { return LoadPart(document, "Name", &name); });
    OnSaveConfiguration([this](ILocalConfiguration& document) { return SavePart(document, "Name", name); });
    OnLoadConfiguration([this](ILocalConfiguration& document) { return LoadPart(document, "Host", &host); });
    OnSaveConfiguration([this](ILocalConfiguration& document) { return SavePart(document, "Host", host); });
  }

  std::string name;
  std::string host;
  // Grows across calls; a test clears it after Init when it wants to see the save actions alone.
  std::vector<std::string> ran;
  // Has the form "load Name" or "save Host"; empty means that no action is made to fail.
  std::string failing_action;

 private:
  // A missing key reads as an empty part; an action named in `failing_action` fails.
  bool LoadPart(ILocalConfiguration& document, const std::string& key, std::string* value) {
    // Recorded before the failure check, so an action that fails still shows up in `ran`.
    ran.push_back("load " + key);
    if (failing_action == "load " + key) return false;
    // Clearing first keeps an old value from surviving a reload of a document that lacks the key.
    // The read is attempted only if the key exists, so a missing key counts as success.
    value->clear();
    return !document.ParameterExists("", key) || document.GetStringParameter("", key, *value);
  }
  bool SavePart(ILocalConfiguration& document, const std::string& key, const std::string& value) {
    ran.push_back("save " + key);
    if (failing_action == "save " + key) return false;
    return document.SetStringParameter("", key, value);
  }
};

TEST(ConfigurationBase, LoadsThePartsInRegistrationOrderAndSavesThemInTheSameOrder) {
  TempDir dir;
  const std::string path = dir.File("gw.cfg");
  // Host stands first in this file, the reverse of the registration order. The saved text checked
  // below has Name first, so the order of keys follows the save actions and not the old file.
  WriteFile(path, "{\"Host\": \"h1\", \"Name\": \"n1\"}");
  TwoPartModel model;
  ASSERT_TRUE(model.Init(path));
  EXPECT_EQ(model.name, "n1");
  EXPECT_EQ(model.host, "h1");
  EXPECT_EQ(model.GetConfigurationFilename(), path);

  model.name = "n2";
  model.ran.clear();
  ASSERT_TRUE(model.SaveConfiguration());
  EXPECT_EQ(model.ran, (std::vector<std::string>{"save Name", "save Host"}));
  EXPECT_EQ(ReadFile(path), "{\n    \"Name\": \"n2\",\n    \"Host\": \"h1\"\n}");
}

TEST(ConfigurationBase, AModelOnAFileThatDoesNotParseHasNoFileAndNeverWritesIt) {
  TempDir dir;
  const std::string path = dir.File("gw.cfg");
  WriteFile(path, "not json");
  TwoPartModel model;
  ScopedLogCapture capture;
  EXPECT_FALSE(model.Init(path));
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration_file_->IsValid()']"));
  // The document is checked before any load action runs, so the model's parts are untouched.
  EXPECT_TRUE(model.ran.empty());

  // The failed Init left the model without a file, so the save is refused and the unreadable text
  // stays on disk for someone to repair.
  EXPECT_FALSE(model.SaveConfiguration());
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration_file_']"));
  EXPECT_EQ(ReadFile(path), "not json");
}

TEST(ConfigurationBase, AFailingLoadActionStopsTheLoadAndDropsTheFile) {
  TempDir dir;
  const std::string path = dir.File("gw.cfg");
  TwoPartModel model;
  model.failing_action = "load Name";
  ScopedLogCapture capture;
  EXPECT_FALSE(model.Init(path));
  EXPECT_TRUE(capture->Contains("LoadConfiguration() failed"));
  // Host is not loaded after Name has failed, and the model then gives up its file, so a
  // half-loaded model cannot be saved over it.
  EXPECT_EQ(model.ran, (std::vector<std::string>{"load Name"}));
  EXPECT_FALSE(model.SaveConfiguration());
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration_file_']"));
}

TEST(ConfigurationBase, AFailingSaveActionStopsTheSaveAndKeepsTheFile) {
  TempDir dir;
  const std::string path = dir.File("gw.cfg");
  TwoPartModel model;
  // A third action after the failing second one must not run.
  model.OnSaveConfiguration([&model](ILocalConfiguration&) {
    model.ran.push_back("save third");
    return true;
  });
  ASSERT_TRUE(model.Init(path));
  model.name = "kept";
  ASSERT_TRUE(model.SaveConfiguration());
  const std::string saved = ReadFile(path);

  model.name = "lost";
  model.failing_action = "save Host";
  model.ran.clear();
  ScopedLogCapture capture;
  EXPECT_FALSE(model.SaveConfiguration());
  // Name had already been handed over as "lost" when Host failed, yet the file keeps its old text:
  // nothing reaches the disk unless the save actions succeed.
  EXPECT_EQ(model.ran, (std::vector<std::string>{"save Name", "save Host"}));
  EXPECT_TRUE(capture->Contains("cannot save configuration"));
  EXPECT_EQ(ReadFile(path), saved);
  EXPECT_EQ(model.name, "lost");  // the model keeps what it could not save until it rolls back

  // `failing_action` still names a save, which does not disturb the load actions that the rollback
  // runs.
  model.Rollback();
  EXPECT_EQ(model.name, "kept");
  EXPECT_EQ(ReadFile(path), saved);
}

TEST(ConfigurationBase, RollbackBringsTheModelBackToTheFileBeforeTheLastSave) {
  TempDir dir;
  const std::string path = dir.File("gw.cfg");
  TwoPartModel model;
  ASSERT_TRUE(model.Init(path));
  model.name = "first";
  ASSERT_TRUE(model.SaveConfiguration());
  const std::string first = ReadFile(path);
  model.name = "second";
  ASSERT_TRUE(model.SaveConfiguration());

  // After a successful save, rollback goes one save back, from "second" to "first", in the file as
  // well as in the model.
  model.Rollback();
  EXPECT_EQ(model.name, "first");
  EXPECT_EQ(ReadFile(path), first);
  model.name = "third";
  // The model still holds its file after a rollback and can save again.
  EXPECT_TRUE(model.SaveConfiguration());
}

// A save that fails on the disk, at any step, is undone by a rollback: the model and the file come
// back to the last saved content.
TEST(ConfigurationBase, RollbackAfterASaveThatFailedOnTheDiskRestoresTheLastSavedModel) {
  // Every round starts with a new directory and model, so one failure cannot influence the next.
  // The bound must stay within the file operations a save performs, because the save is expected
  // to fail at each step.
  for (size_t step = 1; step <= 14; ++step) {
    TempDir dir;
    const std::string path = dir.File("gw.cfg");
    auto operations = std::make_shared<FaultyFileOperations>();
    TwoPartModel model;
    ASSERT_TRUE(model.Init(path, operations));
    model.name = "first";
    ASSERT_TRUE(model.SaveConfiguration());
    model.name = "second";
    // Two saves are made so that the outcomes differ: after a failed save, rollback must give
    // "second", the last saved content, and not "first", the one before it.
    ASSERT_TRUE(model.SaveConfiguration());
    const std::string second = ReadFile(path);

    operations->Arm(step, FaultyFileOperations::Mode::kFail);
    model.name = "third";
    EXPECT_FALSE(model.SaveConfiguration()) << "step " << step;
    model.Rollback();
    EXPECT_EQ(model.name, "second") << "step " << step;
    EXPECT_EQ(ReadFile(path), second) << "step " << step;
  }
}

TEST(ConfigurationBase, RollbackWhoseReloadFailsLeavesTheModelWithoutAFile) {
  TempDir dir;
  const std::string path = dir.File("gw.cfg");
  TwoPartModel model;
  ASSERT_TRUE(model.Init(path));
  ASSERT_TRUE(model.SaveConfiguration());
  // The reload loads Name and then fails at Host, which has the same effect as a failed load in
  // Init: the file is dropped.
  model.failing_action = "load Host";
  ScopedLogCapture capture;
  model.Rollback();
  EXPECT_TRUE(capture->Contains("LoadConfiguration() failed"));
  // With no action set to fail any more, the refusal of the next save can only come from the
  // missing file.
  model.failing_action.clear();
  EXPECT_FALSE(model.SaveConfiguration());
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration_file_']"));
}

TEST(ConfigurationBase, RefusesEmptyActionsABadPathAndASecondInit) {
  TempDir dir;
  TwoPartModel model;
  ScopedLogCapture capture;
  // An empty action is reported and not registered; the list checked after Init holds just the two
  // actions of the constructor.
  model.OnLoadConfiguration(ConfigurationAction());
  model.OnSaveConfiguration(ConfigurationAction());
  EXPECT_EQ(capture->Count("checks failed ['!action']"), 2u);

  EXPECT_FALSE(model.Init(""));
  EXPECT_TRUE(capture->Contains("checks failed ['configuration_filename.empty()']"));

  // The refused empty path did not bind the model, so Init can still be called with a proper one.
  // Once it has succeeded, a further Init is refused even for another file.
  ASSERT_TRUE(model.Init(dir.File("gw.cfg")));
  EXPECT_EQ(model.ran, (std::vector<std::string>{"load Name", "load Host"}));
  EXPECT_FALSE(model.Init(dir.File("other.cfg")));
  EXPECT_TRUE(capture->Contains("checks failed ['configuration_file_ != nullptr']"));
}

TEST(ConfigurationBase, SaveAndRollbackWithoutInitOnlyReport) {
  TwoPartModel model;
  ScopedLogCapture capture;
  EXPECT_FALSE(model.SaveConfiguration());
  model.Rollback();
  EXPECT_FALSE(model.LoadConfiguration());
  // The two reports come from SaveConfiguration and Rollback. LoadConfiguration checks a longer
  // condition with its own text, which the closing quote in this pattern keeps out of the count.
  EXPECT_EQ(capture->Count("checks failed ['!configuration_file_']"), 2u);
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration_file_ || !configuration_file_->IsValid()']"));
  EXPECT_TRUE(model.ran.empty());
}

}  // namespace
}  // namespace oxel::ecn
