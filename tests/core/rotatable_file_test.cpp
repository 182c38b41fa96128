/*
 * Drives a rotatable file through opening, writing, rotating and closing on real files in a
 * temporary directory. Names come from a provider, either a scripted list or the real indexed one,
 * and strategies decide when the next name is due. The scripted strategies write each hook call
 * into one shared journal, so a test can compare the exact order of calls across strategies as
 * well as the resulting file contents. Refused operations are checked through their return values
 * and the captured log lines. Strategies have to be added before the file is opened.
 */
#include "oxel/core/rotatable_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::filesystem {
namespace {

using testing::ReadFile;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::WriteFile;

// Hands out a fixed list of names; each increment moves to the next.
class ListedNames final : public IFileNameProvider {
 public:
  // Nothing is checked here: an empty list is allowed and gives an empty name at once.
  explicit ListedNames(std::vector<std::string> names) : names_(std::move(names)) {}

  bool SetFileNameFormat(const char*, const char*, uint32_t) override { return true; }
  // Past the end of the list the name is empty, and an empty name is one the file refuses to open.
  std::string GetFileName() override { return current_ < names_.size() ? names_[current_] : std::string(); }
  bool IncrementIndex() override {
    // A failed increment leaves current_ alone, so the provider goes on giving the name of the
    // file that is open.
    if (increment_fails) return false;
    ++current_;
    return true;
  }

  bool increment_fails = false;

 private:
  std::vector<std::string> names_;
  size_t current_ = 0;
};

// Writes every hook call into a journal shared by all strategies of a test, and answers the rotation
// questions as told.
class RecordingStrategy final : public IRotationStrategy {
 public:
  // The journal is held by reference and has to outlive the strategy.
  RecordingStrategy(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}

  bool ShouldRotate() override {
    Note("should_rotate");
    return rotate_on_check;
  }
  void OnBeforeOpen(RotatableFileBase&, const char* filename, uint32_t flags) override {
    // Only the last part of the path is noted, which keeps the entries free of the temporary
    // directory's name. The flags appear as a number: 1 for kOpenCreate, 3 for kOpenCreate |
    // kOpenAppend.
    Note("before_open " + std::filesystem::path(filename).filename().string() + " " + std::to_string(flags));
  }
  void OnAfterOpen(RotatableFileBase&, const char* filename, uint32_t flags) override {
    Note("after_open " + std::filesystem::path(filename).filename().string() + " " + std::to_string(flags));
  }
  void OnBeforeClose(RotatableFileBase&) override { Note("before_close"); }
  // The entry differs if the file still counts as open, so a plain "after_close" in an expected
  // journal also proves that the file was closed before this hook ran.
  void OnAfterClose(RotatableFileBase& file) override { Note(file.IsOpen() ? "after_close open" : "after_close"); }
  bool ShouldRotateBeforeWrite(RotatableFileBase&, const void*, uint32_t buffer_size) override {
    Note("should_rotate_before_write " + std::to_string(buffer_size));
    return rotate_before_write;
  }
  void OnAfterWrite(RotatableFileBase&, const void*, uint32_t written) override {
    Note("after_write " + std::to_string(written));
  }

  // Both answers stay as set until the test changes them. A strategy that says yes therefore says
  // it again at the next question, which lets the tests show how often a rotation follows.
  bool rotate_on_check = false;
  bool rotate_before_write = false;

 private:
  void Note(const std::string& event) { journal_.push_back(name_ + ":" + event); }

  std::string name_;
  std::vector<std::string>& journal_;
};

// Asks for a new file before every `lines`-th write after the first.
class EveryNLines final : public IRotationStrategy {
 public:
  explicit EveryNLines(int lines) : lines_(lines) {}
  bool ShouldRotate() override { return false; }
  void OnBeforeOpen(RotatableFileBase&, const char*, uint32_t) override {}
  // Counting starts over with each opened file, so a rotation resets the strategy without a
  // separate call.
  void OnAfterOpen(RotatableFileBase&, const char*, uint32_t) override { written_ = 0; }
  void OnBeforeClose(RotatableFileBase&) override {}
  void OnAfterClose(RotatableFileBase&) override {}
  // With lines_ = 2, the first two writes see 0 and 1 and pass. The third sees 2 and asks for a
  // rotation, whose open hook sets the count back to 0.
  bool ShouldRotateBeforeWrite(RotatableFileBase&, const void*, uint32_t) override { return written_ == lines_; }
  // Adds one for a write that stored something, whatever its size; a write of 0 bytes doesn't
  // count as a line.
  void OnAfterWrite(RotatableFileBase&, const void*, uint32_t written) override { written_ += written > 0; }

 private:
  const int lines_;
  int written_ = 0;
};

// Bundles a file with its scripted provider and the journal, so that a test can steer the names
// and read the hook calls while it works on the file.
struct Fixture {
  explicit Fixture(std::vector<std::string> names)
      : provider(std::make_shared<ListedNames>(std::move(names))), file(std::make_shared<File>(), provider) {}

  // Has to be called while the file is closed, since an open file refuses new strategies. The
  // returned pointer lets the test change the answers later.
  std::shared_ptr<RecordingStrategy> AddStrategy(const std::string& name) {
    auto strategy = std::make_shared<RecordingStrategy>(name, journal);
    EXPECT_TRUE(file.AddRotationStrategy(strategy));
    return strategy;
  }
  uint32_t Write(const std::string& text) { return file.Write(text.data(), static_cast<uint32_t>(text.size())); }

  // The member order matters: provider must be built before file, which takes it in the
  // constructor, and the journal must be destroyed after file, whose strategies refer to it.
  std::vector<std::string> journal;
  std::shared_ptr<ListedNames> provider;
  RotatableFile file;
};

using Journal = std::vector<std::string>;

TEST(RotatableFile, OpensTheProvidersNameAndCallsTheOpenAndCloseHooksInOrder) {
  TempDir dir;
  Fixture f({dir.File("first.log")});
  f.AddStrategy("A");
  f.AddStrategy("B");

  // The name passed in gives way to the provider's, so "ignored.log" must not even be created.
  ASSERT_TRUE(f.file.OpenWrite("ignored.log", kOpenCreate | kOpenAppend));
  EXPECT_EQ(f.file.GetFileName(), dir.File("first.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("ignored.log")));
  f.file.Close();
  f.file.Close();  // a closed file is left alone
  // Each hook runs through all strategies, in the order they were added, before the next hook
  // begins. The second Close() adds no entries.
  EXPECT_EQ(f.journal, (Journal{"A:before_open first.log 3", "B:before_open first.log 3", "A:after_open first.log 3",
                                "B:after_open first.log 3", "A:before_close", "B:before_close", "A:after_close",
                                "B:after_close"}));
}

TEST(RotatableFile, AFailedOpenIsReportedAndSkipsTheAfterOpenHooks) {
  TempDir dir;
  // The parent directory doesn't exist, and kOpenCreate creates the file but not its directories,
  // so the open fails.
  const std::string name = dir.File("missing") + "/first.log";
  Fixture f({name});
  f.AddStrategy("A");
  ScopedLogCapture capture;
  EXPECT_FALSE(f.file.OpenWrite(nullptr, kOpenCreate));
  EXPECT_TRUE(capture->Contains("cannot open file '" + name + "'"));
  EXPECT_FALSE(f.file.IsOpen());
  // The hook before the open has already run when the failure shows, so it has no matching
  // after_open entry.
  EXPECT_EQ(f.journal, (Journal{"A:before_open first.log 1"}));
}

TEST(RotatableFile, RefusesToOpenAnEmptyNameOrTwice) {
  TempDir dir;
  ScopedLogCapture capture;
  auto provider = std::make_shared<FileNameProvider>(std::make_unique<FileNameFormatter>(),
                                                     std::make_unique<FileNameIndexStorage>());
  // The brace is never closed. Setting the format still succeeds; the mistake comes to light when
  // the open asks for a name, which then is empty.
  const std::string broken = dir.File("log_{YYYY.txt");
  ASSERT_TRUE(provider->SetFileNameFormat(broken.c_str(), "", 0));
  RotatableFile file(std::make_shared<File>(), provider);
  EXPECT_FALSE(file.OpenWrite(nullptr, kOpenCreate));
  EXPECT_TRUE(capture->Contains("'}' is missing"));
  EXPECT_TRUE(capture->Contains("checks failed ['filename.empty()']"));

  Fixture f({dir.File("a.log")});
  ASSERT_TRUE(f.file.OpenWrite(nullptr, kOpenCreate));
  EXPECT_FALSE(f.file.OpenWrite(nullptr, kOpenCreate));
  EXPECT_TRUE(capture->Contains("checks failed ['IsOpen()']"));
  // The refused second open must leave the first one in force.
  EXPECT_TRUE(f.file.IsOpen());
}

TEST(RotatableFile, AYesBeforeAWriteRotatesOnceAfterAskingEveryStrategy) {
  TempDir dir;
  Fixture f({dir.File("0.log"), dir.File("1.log"), dir.File("2.log")});
  auto a = f.AddStrategy("A");
  f.AddStrategy("B");
  ASSERT_TRUE(f.file.OpenWrite(nullptr, kOpenCreate | kOpenAppend));
  // The answer stays yes for the rest of the test, also after the rotation. A loop that asked
  // again until all said no would use up 1.log and 2.log as well.
  a->rotate_before_write = true;
  f.journal.clear();

  EXPECT_EQ(f.Write("line\n"), 5u);
  // B is asked although A has already said yes. After that yes the write goes ahead without any
  // should_rotate question, and after_write comes last, once the bytes are in the new file.
  EXPECT_EQ(f.journal, (Journal{"A:should_rotate_before_write 5", "B:should_rotate_before_write 5", "A:before_close",
                                "B:before_close", "A:after_close", "B:after_close", "A:before_open 1.log 3",
                                "B:before_open 1.log 3", "A:after_open 1.log 3", "B:after_open 1.log 3",
                                "A:after_write 5", "B:after_write 5"}));
  // The rotation came before the write, so the first file was created and stayed empty.
  EXPECT_EQ(ReadFile(dir.File("0.log")), "");
  EXPECT_EQ(ReadFile(dir.File("1.log")), "line\n");
}

TEST(RotatableFile, WithoutAYesBeforeAWriteEachYesOfTheCheckRotates) {
  TempDir dir;
  Fixture f({dir.File("0.log"), dir.File("1.log"), dir.File("2.log")});
  auto a = f.AddStrategy("A");
  auto b = f.AddStrategy("B");
  ASSERT_TRUE(f.file.OpenWrite(nullptr, kOpenCreate));
  EXPECT_EQ(f.Write("old\n"), 4u);
  // Set only after the first write, so "old" lands in 0.log without a rotation.
  a->rotate_on_check = true;
  b->rotate_on_check = true;
  f.journal.clear();

  EXPECT_EQ(f.Write("new\n"), 4u);
  // Here the check rotates as soon as a strategy says yes and only then asks the next one. Two
  // yeses therefore cost two names for one write.
  EXPECT_EQ(f.journal, (Journal{"A:should_rotate_before_write 4", "B:should_rotate_before_write 4",
                                "A:should_rotate",                // first rotation: 0.log -> 1.log
                                "A:before_close", "B:before_close", "A:after_close", "B:after_close",
                                "A:before_open 1.log 1", "B:before_open 1.log 1", "A:after_open 1.log 1",
                                "B:after_open 1.log 1",
                                "B:should_rotate",                // second rotation: 1.log -> 2.log
                                "A:before_close", "B:before_close", "A:after_close", "B:after_close",
                                "A:before_open 2.log 1", "B:before_open 2.log 1", "A:after_open 2.log 1",
                                "B:after_open 2.log 1", "A:after_write 4", "B:after_write 4"}));
  EXPECT_EQ(ReadFile(dir.File("0.log")), "old\n");
  // The file between the two rotations was opened and closed again without a write.
  EXPECT_EQ(ReadFile(dir.File("1.log")), "");
  EXPECT_EQ(ReadFile(dir.File("2.log")), "new\n");
}

TEST(RotatableFile, CheckRotationAsksNothingWhileClosed) {
  TempDir dir;
  Fixture f({dir.File("0.log"), dir.File("1.log")});
  auto a = f.AddStrategy("A");
  a->rotate_on_check = true;
  // The strategy would say yes, but the closed file returns before asking, so no hook shows up in
  // the journal.
  f.file.CheckRotation();
  EXPECT_TRUE(f.journal.empty());
}

TEST(RotatableFile, RotatesThroughIndexedNamesAndKeepsTheIndexInItsFile) {
  TempDir dir;
  auto provider = std::make_shared<FileNameProvider>(std::make_unique<FileNameFormatter>(),
                                                     std::make_unique<FileNameIndexStorage>());
  // The directory's path goes into a template, where braces have a meaning; escaping makes it
  // stand for itself. The field {ii} becomes the index in two digits, as in log_00.txt.
  const std::string filename_template = FileNameFormatter::EscapeLiteral(dir.path().string()) + "/log_{ii}.txt";
  ASSERT_TRUE(provider->SetFileNameFormat(filename_template.c_str(), dir.File("log.idx").c_str(), 0));
  RotatableFile file(std::make_shared<File>(), provider);
  // Two lines per file: five writes fill indexes 0 and 1 and leave one line in index 2.
  ASSERT_TRUE(file.AddRotationStrategy(std::make_shared<EveryNLines>(2)));
  ASSERT_TRUE(file.OpenWrite(nullptr, kOpenCreate | kOpenAppend));
  for (const char* line : {"1\n", "2\n", "3\n", "4\n", "5\n"}) EXPECT_EQ(file.Write(line, 2), 2u);
  file.Close();

  EXPECT_EQ(ReadFile(dir.File("log_00.txt")), "1\n2\n");
  EXPECT_EQ(ReadFile(dir.File("log_01.txt")), "3\n4\n");
  EXPECT_EQ(ReadFile(dir.File("log_02.txt")), "5\n");
  // The index file holds the current index 2 as four bytes, lowest first. The explicit length 4 is
  // needed because the string would otherwise end at the first zero byte.
  EXPECT_EQ(ReadFile(dir.File("log.idx")), std::string("\x02\x00\x00\x00", 4));
}

TEST(RotatableFile, KeepsTheFileOpenWhenTheIndexCannotAdvance) {
  TempDir dir;
  Fixture f({dir.File("0.log"), dir.File("1.log")});
  ASSERT_TRUE(f.file.OpenWrite(nullptr, kOpenCreate));
  f.provider->increment_fails = true;
  ScopedLogCapture capture;
  // The index is advanced before the old file is closed. If that fails, nothing has been given up
  // yet and writing can go on in 0.log.
  EXPECT_FALSE(f.file.DoRotation());
  EXPECT_TRUE(capture->Contains("cannot increment index [" + dir.File("0.log") + "]"));
  EXPECT_TRUE(f.file.IsOpen());
  EXPECT_EQ(f.Write("still\n"), 6u);
  EXPECT_EQ(ReadFile(dir.File("0.log")), "still\n");
}

// The counterpart to the test above: here the index advances and the old file is closed, and only
// then does the open of the new name fail. There is no way back to 0.log.
TEST(RotatableFile, IsLeftClosedWhenTheNextNameCannotBeOpened) {
  TempDir dir;
  const std::string unusable = dir.File("missing") + "/1.log";
  Fixture f({dir.File("0.log"), unusable});
  ASSERT_TRUE(f.file.OpenWrite(nullptr, kOpenCreate));
  ScopedLogCapture capture;
  EXPECT_FALSE(f.file.DoRotation());
  EXPECT_TRUE(capture->Contains("cannot open file '" + unusable + "'"));
  EXPECT_TRUE(capture->Contains("OpenWrite() failed"));
  EXPECT_FALSE(f.file.IsOpen());
  // After the failed rotation a write is refused and returns 0; it doesn't try to open the file
  // again.
  EXPECT_EQ(f.Write("lost\n"), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['!IsOpen()']"));
}

TEST(RotatableFile, RefusesWritesItCannotMake) {
  TempDir dir;
  Fixture f({dir.File("0.log")});
  ScopedLogCapture capture;
  EXPECT_EQ(f.Write("closed\n"), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['!IsOpen()']"));

  ASSERT_TRUE(f.file.OpenWrite(nullptr, kOpenCreate));
  EXPECT_EQ(f.file.Write(nullptr, 4), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['!buffer']"));
  EXPECT_EQ(f.file.Write("x", 0), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['!buffer_size']"));
  // None of the refused writes may have left bytes behind.
  EXPECT_EQ(ReadFile(dir.File("0.log")), "");
}

TEST(RotatableFile, StrategiesChangeOnlyWhileClosed) {
  TempDir dir;
  Fixture f({dir.File("0.log")});
  ScopedLogCapture capture;
  EXPECT_FALSE(f.file.AddRotationStrategy(nullptr));
  EXPECT_TRUE(capture->Contains("checks failed ['!rotation_strategy']"));

  ASSERT_TRUE(f.file.OpenWrite(nullptr, kOpenCreate));
  // The strategy is told to write into the fixture's journal, so the empty journal after the next
  // write proves that it was not added.
  EXPECT_FALSE(f.file.AddRotationStrategy(std::make_shared<RecordingStrategy>("A", f.journal)));
  EXPECT_FALSE(f.file.ClearRotationStrategies());
  // One line from the refused add and one from the refused clear.
  EXPECT_EQ(capture->Count("checks failed ['IsOpen()']"), 2u);
  EXPECT_EQ(f.Write("x"), 1u);
  EXPECT_TRUE(f.journal.empty());

  f.file.Close();
  f.AddStrategy("A");
  EXPECT_TRUE(f.file.ClearRotationStrategies());
  ASSERT_TRUE(f.file.OpenWrite(nullptr, kOpenCreate));
  // Strategy A was added and then cleared while closed, so this open must not call its hooks.
  EXPECT_TRUE(f.journal.empty());
}

TEST(RotatableFile, WithoutAFileOrAProviderEveryOperationIsRefused) {
  ScopedLogCapture capture;
  RotatableFile no_file(nullptr, std::make_shared<ListedNames>(std::vector<std::string>{"x"}));
  EXPECT_EQ(capture->Count("checks failed ['!file']"), 2u);  // the decorator's check and this one
  EXPECT_FALSE(no_file.OpenWrite(nullptr, kOpenCreate));
  EXPECT_EQ(no_file.Write("x", 1), 0u);
  no_file.Close();
  EXPECT_FALSE(no_file.DoRotation());
  // One line each from OpenWrite, Write, Close and DoRotation. The trailing underscore keeps the
  // constructor's two lines out of this count.
  EXPECT_EQ(capture->Count("checks failed ['!file_']"), 4u);

  RotatableFile no_provider(std::make_shared<File>(), nullptr);
  EXPECT_TRUE(capture->Contains("checks failed ['!name_provider']"));
  // A missing provider doesn't stop the construction; it is reported there and refused at the
  // open.
  EXPECT_FALSE(no_provider.OpenWrite(nullptr, kOpenCreate));
  EXPECT_TRUE(capture->Contains("checks failed ['!name_provider_']"));
}

TEST(RotatableFile, AppendsEveryWriteAtTheEndEvenWithAnotherWriterOnTheFile) {
  TempDir dir;
  const std::string name = dir.File("shared.log");
  // The file exists with content beforehand, so the test also shows that opening with kOpenAppend
  // keeps what is there.
  WriteFile(name, "kept\n");
  Fixture first({name});
  Fixture second({name});
  // Two separate RotatableFile objects with their own handles on one path, as two independent
  // writers would have.
  ASSERT_TRUE(first.file.OpenWrite(nullptr, kOpenCreate | kOpenAppend));
  ASSERT_TRUE(second.file.OpenWrite(nullptr, kOpenCreate | kOpenAppend));
  // Both were opened at the same end of the file; each write must still land after the other's.
  EXPECT_EQ(first.Write("one\n"), 4u);
  EXPECT_EQ(second.Write("two\n"), 4u);
  EXPECT_EQ(first.Write("three\n"), 6u);
  EXPECT_EQ(ReadFile(name), "kept\none\ntwo\nthree\n");
}

}  // namespace
}  // namespace oxel::filesystem
