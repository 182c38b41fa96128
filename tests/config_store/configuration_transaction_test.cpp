/*
 * Drives LocalConfiguration through its transactions on a real file. BeginChanges takes the
 * version the caller last saw and the document's lock; changes go to a working copy until
 * CommitChanges writes the file, changes the version and tells the subscribers, or DiscardChanges
 * drops them. Getters answer from the committed state while ToJsonString prints the working copy,
 * and many checks rely on that difference. The fixture supplies a document loaded from text and a
 * writer that can be made to fail, and RecordingSubscriber turns the callbacks into comparable
 * texts. The later tests let two threads compete for the lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oxel/config_store/local_configuration.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::configuration {
namespace {

// Records what a subscriber hears, one text per call.
class RecordingSubscriber final : public IConfigurationUpdatesHandler {
 public:
  // Kept in the order of arrival, so comparing the whole vector checks the sequence of begin,
  // updates and end as well as their content.
  std::vector<std::string> calls;
  void OnConfigurationReplaced(uint64_t) override { calls.push_back("replaced"); }
  void OnDisconnectedFromRemoteSource() override { calls.push_back("disconnected"); }
  void OnUpdatesBegin(uint64_t version) override { calls.push_back("begin " + std::to_string(version)); }
  void OnParameterUpdate(const std::string& full_path, const std::string& name, ConfigurationValueType type,
                         ConfigurationOperation operation, const uint8_t* value, uint64_t size) override {
    std::string bytes;
    // Each byte becomes a decimal number with commas between, so the 64-bit integer 2 reads
    // "2,0,0,0,0,0,0,0" on a little-endian machine.
    for (uint64_t i = 0; i < size; ++i) bytes += std::to_string(value[i]) + (i + 1 < size ? "," : "");
    // The enums are printed as their numeric values, so renumbering either of them changes the
    // texts expected below.
    calls.push_back("update " + full_path + "|" + name + "|" + std::to_string(static_cast<uint32_t>(type)) + "|" +
                    std::to_string(static_cast<uint32_t>(operation)) + "|" + bytes);
  }
  void OnUpdatesEnd() override { calls.push_back("end"); }
};

// A document loaded from `text` in its own folder, with a writer that can be made to fail.
class TransactionTest : public ::testing::Test {
 protected:
  // Has to return void because ASSERT_TRUE leaves the function with a plain return. A failed load
  // therefore ends Load but not the test that called it.
  void Load(const std::string& text) {
    filename_ = dir_.File("config.json");
    testing::WriteFile(filename_, text);
    document_ = std::make_unique<LocalConfiguration>(
        filename_, nullptr, [this](const std::string& filename, std::string_view contents) {
          // The flag is read through `this` at each write, so a test can load normally and make a
          // later commit fail.
          if (fail_writes_) return false;
          return WriteConfigurationText(filename, contents);
        });
    ASSERT_TRUE(document_->InitFromFile(nullptr));
  }
  // Passes the version of this moment, so that the version check is not what refuses the call.
  // Tests of outdated versions call BeginChanges themselves.
  bool Begin() { return document_->BeginChanges(document_->GetVersion()); }

  // Members are destroyed in reverse order, so the document goes before the folder that holds its
  // file.
  testing::TempDir dir_;
  std::string filename_;
  std::unique_ptr<LocalConfiguration> document_;
  bool fail_writes_ = false;
};

TEST_F(TransactionTest, SettersReplaceInPlaceOrAppendAndCommitRewritesTheFile) {
  Load(R"({"a":1,"b":{"c":"x"},"d":2.5})");
  ASSERT_TRUE(Begin());
  EXPECT_TRUE(document_->SetIntParameter("", "a", -7));
  EXPECT_TRUE(document_->SetStringParameter("b", "c", "y"));
  EXPECT_TRUE(document_->SetDoubleParameter("", "d", 0.1));
  EXPECT_TRUE(document_->SetBoolParameter("b", "new", true));
  // The largest 64-bit unsigned value does not fit a signed integer or, exactly, a double, so it
  // comes back intact only if it is stored and printed as unsigned.
  EXPECT_TRUE(document_->SetUIntParameter("", "u", 18446744073709551615ull));
  EXPECT_TRUE(document_->SetDoubleParameter("", "whole", 5.0));
  // Taken while the transaction is open, so the change of version seen below is the work of the
  // commit.
  const uint64_t before = document_->GetVersion();
  ASSERT_TRUE(document_->CommitChanges());
  EXPECT_NE(document_->GetVersion(), before);
  // Replaced members keep their places, and new ones follow in the order they were set: "new"
  // inside "b", then "u" and "whole" at the end.
  EXPECT_EQ(document_->ToJsonString(),
            R"({"a":-7,"b":{"c":"y","new":true},"d":0.1,"u":18446744073709551615,"whole":5.0})");
  // A fresh document reads back exactly what was committed.
  LocalConfiguration reread(filename_);
  ASSERT_TRUE(reread.InitFromFile(nullptr));
  EXPECT_EQ(reread.ToJsonString(), document_->ToJsonString());
  double whole = 0;
  // The value is written as 5.0, not 5, and the decimal point keeps it a decimal number: a member
  // written as 5 is an integer, which SetDoubleParameter refuses to change.
  EXPECT_TRUE(reread.GetDoubleParameter("", "whole", whole));
}

// Any finite double committed comes back from the file as itself, bit for bit: random bit patterns
// (every exponent, subnormals, both zeros) written as text and read again.
TEST_F(TransactionTest, EveryCommittedDoubleReadsBackAsItself) {
  Load(R"({"values":[]})");
  // A fixed seed makes each run try the same values, so a failure can be repeated.
  std::mt19937_64 random(20261217);
  std::vector<double> values = {0.0, -0.0, std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::min(), 0.1, 1e23};
  while (values.size() < 2000) {
    const uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Patterns with all exponent bits set, about one in 2048, are infinities or NaN. The document
    // refuses those, so they are left out.
    if (std::isfinite(value)) values.push_back(value);
  }
  ASSERT_TRUE(Begin());
  for (double value : values) ASSERT_TRUE(document_->AddDoubleToArray("values", value));
  ASSERT_TRUE(document_->CommitChanges());
  LocalConfiguration reread(filename_);
  ASSERT_TRUE(reread.InitFromFile(nullptr));
  for (size_t i = 0; i < values.size(); ++i) {
    // Starts at 1 because the list contains zeros: a getter that succeeded without storing
    // anything would otherwise look right for 0.0.
    double read = 1;
    // An element is reached by its index as the last part of the path, with an empty name:
    // "values.0" is the first.
    ASSERT_TRUE(reread.GetDoubleParameter("values." + std::to_string(i), "", read)) << i;
    // Compares bytes because == treats 0.0 and -0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&read, &values[i], sizeof read), 0) << values[i] << " read back as " << read;
  }
}

TEST_F(TransactionTest, ASetterRefusesAMemberOfAnotherKind) {
  // The kind of a number follows from its text: 5 is an integer and 5.0 a decimal.
  // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value, so it counts as
  // unsigned only.
  Load(R"({"five":5,"five_point_zero":5.0,"big":9223372036854775808,"minus":-1,"s":"t","arr":[1]})");
  ASSERT_TRUE(Begin());
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(document_->SetDoubleParameter("", "five", 1.5));
  EXPECT_TRUE(document_->SetDoubleParameter("", "five_point_zero", 1.5));
  EXPECT_FALSE(document_->SetIntParameter("", "big", 1));
  EXPECT_FALSE(document_->SetUIntParameter("", "minus", 1));
  EXPECT_FALSE(document_->SetIntParameter("", "s", 1));
  EXPECT_FALSE(document_->SetStringParameter("", "arr", "x"));
  // The elements of an array have no names, so a named member cannot be set on one.
  EXPECT_FALSE(document_->SetIntParameter("arr", "x", 1));
  EXPECT_TRUE(capture->Contains("Parameter 'five' at '' is not a decimal number"));
  EXPECT_TRUE(capture->Contains("Parameter 'big' at '' is not an integer"));
  EXPECT_TRUE(capture->Contains("Parameter 'minus' at '' is not an unsigned integer"));
  EXPECT_TRUE(capture->Contains("path 'arr' leads to array"));
  EXPECT_TRUE(capture->Contains("Failed to set integer parameter 'x' at 'arr' [value = 1, path leads to array]"));
  // Of all the attempts one was accepted, 5.0 becoming 1.5. The refused setters neither replaced a
  // value nor changed its kind.
  EXPECT_EQ(document_->ToJsonString(),
            R"({"five":5,"five_point_zero":1.5,"big":9223372036854775808,"minus":-1,"s":"t","arr":[1]})");
}

// Changes that cannot find an object (or array) to change fail with their line and leave the
// working copy and the records untouched.
TEST_F(TransactionTest, ChangesThatFindNoPlaceToGoChangeNothing) {
  Load(R"({"n":1,"s":"t","o":{},"a":[{}]})");
  ASSERT_TRUE(Begin());
  testing::ScopedLogCapture capture;
  struct Case {
    bool result;
    const char* line;
  };
  // The changes run while this table is being built, in the order written, so the loop below just
  // compares results and log lines. In "a.1" the index is past the end, because the array holds
  // one element.
  const Case cases[] = {
      {document_->SetIntParameter("n", "x", 1),
       "Failed to set integer parameter 'x' at 'n' [value = 1, name not found]"},
      {document_->SetBoolParameter("s.t", "x", true),
       "Failed to set boolean parameter 'x' at 's.t' [value = true, path not found]"},
      {document_->SetStringParameter("missing", "x", "v"),
       "Failed to set string parameter 'x' at 'missing' [value = 'v', path not found]"},
      {document_->SetUIntParameter("a.1", "x", 2),
       "Failed to set unsigned integer parameter 'x' at 'a.1' [value = 2, invalid array index]"},
      {document_->AddObject("n", "x"), "Failed to add object parameter 'x' at 'n' [path not found]"},
      {document_->AddArray("a.x", "y"), "Failed to add array parameter 'y' at 'a.x' [invalid array index]"},
      {document_->AddObjectToArray("o"), "Failed to add object to array at 'o' [not an array]"},
      {document_->AddUIntToArray("s", 3),
       "Failed to add unsigned integer parameter to array at 's' [value = 3, not an array]"},
      {document_->AddStringToArray("none", "v"),
       "Failed to add string parameter to array at 'none' [value = 'v', path not found]"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
  }
  auto subscriber = std::make_shared<RecordingSubscriber>();
  // Subscribing after the failed changes is early enough, because updates are delivered at the
  // commit: a change recorded by mistake would still be heard.
  document_->SubscribeForUpdates("", subscriber);
  EXPECT_EQ(document_->ToJsonString(), R"({"n":1,"s":"t","o":{},"a":[{}]})");
  ASSERT_TRUE(document_->CommitChanges());
  EXPECT_TRUE(subscriber->calls.empty()) << "no failed change was recorded";
}

TEST_F(TransactionTest, ChangesWithoutATransactionAreRefused) {
  Load(R"({"a":[]})");
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(document_->SetIntParameter("", "a", 1));
  EXPECT_FALSE(document_->AddObjectToArray("a"));
  EXPECT_FALSE(document_->RemoveFromArray("a", 0));
  EXPECT_FALSE(document_->CommitChanges());
  document_->DiscardChanges();
  // Five calls but four lines: the three changes and the commit are refused with a message, while
  // DiscardChanges with nothing open adds none, so cleanup code may call it unconditionally.
  EXPECT_EQ(capture->Count("checks failed ['!transaction_in_progress_']"), 4u);
}

TEST_F(TransactionTest, ReadsSeeTheCommittedStateWhileToJsonStringShowsThePendingOne) {
  Load(R"({"a":1})");
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(document_->SetIntParameter("", "a", 2));
  int64_t value = 0;
  ASSERT_TRUE(document_->GetIntParameter("", "a", value));
  // The getter still answers 1 although the setter has succeeded: code inside a transaction cannot
  // read back its own changes this way.
  EXPECT_EQ(value, 1);
  EXPECT_EQ(document_->ToJsonString(), R"({"a":2})");
  document_->DiscardChanges();
  EXPECT_EQ(document_->ToJsonString(), R"({"a":1})");
}

TEST_F(TransactionTest, ArraysGrowAndShrinkInOrder) {
  Load(R"({"Stp":[10,11,12],"o":{}})");
  ASSERT_TRUE(Begin());
  testing::ScopedLogCapture capture;
  EXPECT_TRUE(document_->RemoveFromArray("Stp", 0));
  // Indexes refer to the working copy as it is now. Removing item 0 turned [10,11,12] into
  // [11,12], so index 2, valid a moment ago, is out of range.
  EXPECT_FALSE(document_->RemoveFromArray("Stp", 2));
  EXPECT_FALSE(document_->RemoveFromArray("o", 0));
  EXPECT_FALSE(document_->RemoveFromArray("none", 0));
  EXPECT_TRUE(capture->Contains("Failed to remove item 2 from array 'Stp' [out of range]"));
  EXPECT_TRUE(capture->Contains("Failed to remove item 0 from array 'o' [not array]"));
  EXPECT_TRUE(capture->Contains("Failed to remove item 0 from array 'none' [path not found]"));
  EXPECT_TRUE(document_->AddObjectToArray("Stp"));
  // The object just added is the third element after 11 and 12, hence "Stp.2". An element appended
  // in this transaction can be filled before the commit.
  EXPECT_TRUE(document_->SetStringParameter("Stp.2", "RemoteHost", "h"));
  EXPECT_TRUE(document_->AddBoolToArray("Stp", false));
  EXPECT_TRUE(document_->AddIntToArray("Stp", -1));
  EXPECT_TRUE(document_->AddUIntToArray("Stp", 3));
  EXPECT_TRUE(document_->AddDoubleToArray("Stp", 2.0));
  EXPECT_TRUE(document_->AddStringToArray("Stp", "s"));
  EXPECT_FALSE(document_->AddIntToArray("o", 4));
  EXPECT_TRUE(capture->Contains("Failed to add integer parameter to array at 'o' [value = 4, not an array]"));
  EXPECT_TRUE(document_->AddArray("o", "list"));
  EXPECT_TRUE(document_->AddObject("o", "obj"));
  // Adding does not look for an existing name: the second call also succeeds, and the committed
  // text shows "obj" twice. The setters, in contrast, replace a member they find.
  EXPECT_TRUE(document_->AddObject("o", "obj"));
  EXPECT_FALSE(document_->AddObject("Stp", "x"));
  EXPECT_TRUE(capture->Contains("Failed to add object parameter 'x' at 'Stp' [path leads to array]"));
  ASSERT_TRUE(document_->CommitChanges());
  EXPECT_EQ(document_->ToJsonString(),
            R"({"Stp":[11,12,{"RemoteHost":"h"},false,-1,3,2.0,"s"],"o":{"list":[],"obj":{},"obj":{}}})");
}

TEST_F(TransactionTest, NonFiniteDoublesAreRefusedWhenSet) {
  Load(R"({"d":1.5,"arr":[]})");
  ASSERT_TRUE(Begin());
  testing::ScopedLogCapture capture;
  // JSON has no number for these three values, so they must be stopped when set; otherwise the
  // commit would have nothing valid to write.
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    EXPECT_FALSE(document_->SetDoubleParameter("", "d", v));
    // Tried on an existing member, a new one and an array, since a value can enter the document by
    // replacing or by appending.
    EXPECT_FALSE(document_->SetDoubleParameter("", "new", v));
    EXPECT_FALSE(document_->AddDoubleToArray("arr", v));
  }
  EXPECT_TRUE(capture->Contains("Failed to set decimal parameter 'd' at '' [value = nan, not a finite number]"));
  EXPECT_TRUE(
      capture->Contains("Failed to add decimal parameter to array at 'arr' [value = inf, not a finite number]"));
  EXPECT_EQ(document_->ToJsonString(), R"({"d":1.5,"arr":[]})");
  // Refused values do not spoil the transaction, which can still be committed.
  EXPECT_TRUE(document_->CommitChanges());
}

TEST_F(TransactionTest, AFailedWriteFailsTheCommitAndChangesNothingCommitted) {
  Load(R"({"a":1})");
  const uint64_t version = document_->GetVersion();
  const std::string file_before = testing::ReadFile(filename_);
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(document_->SetIntParameter("", "a", 2));
  // Set after the change, so the setter succeeds and the commit is the first call to meet the
  // failing writer.
  fail_writes_ = true;
  EXPECT_FALSE(document_->CommitChanges());
  // The version and the readable value both stay as they were, so readers cannot tell that a
  // commit was tried.
  EXPECT_EQ(document_->GetVersion(), version);
  int64_t value = 0;
  ASSERT_TRUE(document_->GetIntParameter("", "a", value));
  EXPECT_EQ(value, 1);
  // The transaction stays open until its owner discards it.
  testing::ScopedLogCapture capture;
  // A failed commit does not end the transaction. Its owner must call DiscardChanges, or the
  // document stays locked against further transactions.
  EXPECT_FALSE(Begin());
  EXPECT_TRUE(capture->Contains("checks failed ['transaction_in_progress_']"));
  document_->DiscardChanges();
  EXPECT_EQ(testing::ReadFile(filename_), file_before);
  fail_writes_ = false;
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(document_->CommitChanges());
  // The text is {"a":1} after an empty transaction, so the pending 2 was dropped by the discard
  // and not carried into the next commit.
  EXPECT_EQ(document_->ToJsonString(), R"({"a":1})");
}

TEST(TransactionOnAFullDisk, TheCommitFailsAndTheDocumentKeepsItsVersion) {
  testing::ScopedLogCapture capture;
  testing::TempDir dir;
  // /dev/full opens and reads as endless zero bytes; the document is loaded from text instead.
  bool first = true;
  // The writer captures `first` and `dir` by reference; both are declared before the document and
  // so outlive it.
  LocalConfiguration document("/dev/full", nullptr,
                              [&](const std::string& filename, std::string_view contents) {
                                // The flag lets SaveToFile below succeed by sending its text to
                                // c.json. The commit makes the second write, which goes to
                                // /dev/full, where Linux answers each write as if the disk had no
                                // space left.
                                if (first) {  // the initial store goes to a real file
                                  first = false;
                                  return WriteConfigurationText(dir.File("c.json"), contents);
                                }
                                return WriteConfigurationText(filename, contents);
                              });
  ASSERT_TRUE(document.SaveToFile(R"({"a":1})"));
  const uint64_t version = document.GetVersion();
  ASSERT_TRUE(document.BeginChanges(version));
  ASSERT_TRUE(document.SetIntParameter("", "a", 2));
  EXPECT_FALSE(document.CommitChanges());
  EXPECT_TRUE(capture->Contains("cannot write to file '/dev/full'"));
  EXPECT_EQ(document.GetVersion(), version);
  document.DiscardChanges();
  // The discard brings the document back to the text loaded through SaveToFile.
  EXPECT_EQ(document.ToJsonString(), R"({"a":1})");
}

TEST_F(TransactionTest, ASecondBeginOnTheSameThreadIsRefusedAndLeavesTheFirstIntact) {
  Load(R"({"a":1})");
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(document_->SetIntParameter("", "a", 2));
  testing::ScopedLogCapture capture;
  // On the thread that owns the transaction the call returns false at once. Waiting for the lock
  // would never end here, because the same thread would have to release it.
  EXPECT_FALSE(Begin());
  EXPECT_TRUE(capture->Contains("checks failed ['transaction_in_progress_']"));
  EXPECT_FALSE(document_->BeginChanges(document_->GetVersion() + 1));
  // The refused calls did not reset the working copy, so the change made before them is committed.
  ASSERT_TRUE(document_->CommitChanges());
  EXPECT_EQ(document_->ToJsonString(), R"({"a":2})");
}

TEST_F(TransactionTest, ABeginWithAnOutdatedVersionFailsSilently) {
  Load(R"({"a":1})");
  const uint64_t seen = document_->GetVersion();
  ASSERT_TRUE(Begin());
  // This commit contains no changes and still makes `seen` outdated, so an unchanged text does not
  // mean an unchanged version.
  ASSERT_TRUE(document_->CommitChanges());
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(document_->BeginChanges(seen));
  // Nothing is logged, unlike for a second begin on the same thread, so the caller learns of it
  // from the result alone and has to read the version again.
  EXPECT_TRUE(capture->Texts().empty());
}

TEST_F(TransactionTest, SubscribersHearEachCommittedChangeUnderTheirPrefix) {
  Load(R"({"Stp":[{"a":1}]})");
  auto plain = std::make_shared<RecordingSubscriber>();
  auto named = std::make_shared<RecordingSubscriber>();
  auto dotted = std::make_shared<RecordingSubscriber>();
  document_->SubscribeForUpdates("", plain);
  document_->SubscribeForUpdates("Gateway", named);
  // A prefix with and without the final dot must give the same paths: one dot is put between
  // prefix and path, not two.
  document_->SubscribeForUpdates("Gateway.", dotted);
  testing::ScopedLogCapture capture;
  document_->SubscribeForUpdates("x", nullptr);
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration_updates_handler']"));

  // A commit without changes still writes, but nobody hears of it.
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(document_->CommitChanges());
  EXPECT_TRUE(plain->calls.empty());

  // Discarded changes are never delivered.
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(document_->SetIntParameter("Stp.0", "a", 9));
  document_->DiscardChanges();

  ASSERT_TRUE(Begin());
  ASSERT_TRUE(document_->SetIntParameter("Stp.0", "a", 2));
  ASSERT_TRUE(document_->RemoveFromArray("Stp", 0));
  ASSERT_TRUE(document_->AddStringToArray("Stp", "hi"));
  ASSERT_TRUE(document_->CommitChanges());
  // Read after the commit, because the begin call carries the new version, not the one the
  // transaction started from.
  const std::string version = std::to_string(document_->GetVersion());
  // Each update reads path|name|type|operation|bytes. The removal carries the removed index, 0, as
  // four bytes and has no name; the added string carries its characters without a terminator,
  // 104,105 for "hi". The updates keep the order of the changes.
  const std::vector<std::string> expected_plain = {
      "begin " + version,
      "update Stp.0|a|1|0|2,0,0,0,0,0,0,0",
      "update Stp||7|2|0,0,0,0",
      "update Stp||4|1|104,105",
      "end",
  };
  EXPECT_EQ(plain->calls, expected_plain);
  // Stops the test before calls[1] is read if fewer calls arrived.
  ASSERT_EQ(named->calls.size(), 5u);
  EXPECT_EQ(named->calls[1], "update Gateway.Stp.0|a|1|0|2,0,0,0,0,0,0,0");
  ASSERT_EQ(dotted->calls.size(), 5u);
  EXPECT_EQ(dotted->calls[1], "update Gateway.Stp.0|a|1|0|2,0,0,0,0,0,0,0");

  document_->OnDisconnectedFromRemoteSource();
  EXPECT_EQ(plain->calls.back(), "disconnected");
}

// A handler called back with the lock held may read the committed state and subscribe others.
class ReenteringSubscriber final : public IConfigurationUpdatesHandler {
 public:
  explicit ReenteringSubscriber(ILocalConfiguration& document) : document_(document) {}
  int64_t value_seen = 0;
  void OnConfigurationReplaced(uint64_t) override {}
  void OnDisconnectedFromRemoteSource() override {}
  void OnUpdatesBegin(uint64_t) override {}
  void OnParameterUpdate(const std::string&, const std::string&, ConfigurationValueType, ConfigurationOperation,
                         const uint8_t*, uint64_t) override {
    // Reads from inside the delivery. The getter must neither block on the lock the commit holds
    // nor answer with the old value.
    document_.GetIntParameter("", "a", value_seen);
    // The list of subscribers grows while it is being delivered to, so a loop holding iterators or
    // references into storage that moves would break here.
    for (int i = 0; i < 16; ++i) document_.SubscribeForUpdates("late", std::make_shared<RecordingSubscriber>());
  }
  void OnUpdatesEnd() override {}

 private:
  // A plain reference is enough, since the calls come from the document itself while it exists.
  ILocalConfiguration& document_;
};

TEST_F(TransactionTest, ASubscriberMayCallBackIntoTheDocument) {
  Load(R"({"a":1})");
  auto subscriber = std::make_shared<ReenteringSubscriber>(*document_);
  document_->SubscribeForUpdates("", subscriber);
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(document_->SetIntParameter("", "a", 2));
  // A second change means another update is delivered after the first callback has already
  // enlarged the list of subscribers.
  ASSERT_TRUE(document_->SetIntParameter("", "b", 3));
  ASSERT_TRUE(document_->CommitChanges());
  EXPECT_EQ(subscriber->value_seen, 2) << "the commit is the committed state when subscribers hear of it";
}

// The transaction holds the document's lock from BeginChanges to its end: a second thread's
// BeginChanges waits for it instead of being refused, and then sees the commit's new version.
TEST_F(TransactionTest, ASecondThreadWaitsForAnOpenTransaction) {
  Load(R"({"n":0})");
  for (int round = 0; round < 50; ++round) {
    testing::ScopedLogCapture capture;
    const uint64_t seen = document_->GetVersion();
    ASSERT_TRUE(Begin());
    std::atomic<bool> calling{false};
    // Starts as true, the opposite of what is expected, so the check below proves that the other
    // thread stored a result.
    bool other_result = true;
    uint64_t version_after = 0;
    std::thread other([&] {
      // Set just before the call, so the main thread knows that the other is about to begin, not
      // that it is already waiting. The 50 rounds give different timings a chance.
      calling = true;
      // Blocks while the main thread's transaction is open. When the lock is free the commit has
      // replaced `seen`, so the call returns false without opening a transaction.
      other_result = document_->BeginChanges(seen);
      version_after = document_->GetVersion();
    });
    while (!calling) std::this_thread::yield();
    ASSERT_TRUE(document_->SetIntParameter("", "n", round + 1));
    ASSERT_TRUE(document_->CommitChanges());
    // The join must come before the plain variables are read, since it is what orders the other
    // thread's writes before these reads.
    other.join();
    EXPECT_FALSE(other_result) << "the other thread began against the version the commit replaced";
    EXPECT_FALSE(capture->Contains("checks failed ['transaction_in_progress_']")) << "it waited, not refused";
    EXPECT_EQ(version_after, document_->GetVersion());
  }
  int64_t n = 0;
  ASSERT_TRUE(document_->GetIntParameter("", "n", n));
  // Each round commits its number plus one, so the last of the rounds 0 to 49 leaves 50.
  EXPECT_EQ(n, 50);
}

TEST_F(TransactionTest, ASecondThreadBeginsOnceTheOpenTransactionIsDiscarded) {
  Load(R"({"n":0})");
  for (int round = 0; round < 50; ++round) {
    // Read anew in each round, because the other thread's commit has changed the version since the
    // last one.
    const uint64_t seen = document_->GetVersion();
    ASSERT_TRUE(Begin());
    std::atomic<bool> calling{false};
    bool other_result = false;
    std::thread other([&] {
      calling = true;
      // A discard leaves the version as it was, so `seen` is still current when the lock becomes
      // free and the waiting call succeeds, unlike after a commit.
      other_result = document_->BeginChanges(seen);
      if (other_result) {
        // Change and commit stay on the thread that began the transaction, since that thread holds
        // the lock.
        other_result = document_->SetIntParameter("", "n", 1) && document_->CommitChanges();
      }
    });
    while (!calling) std::this_thread::yield();
    // A value the other thread does not write: had the discard let it through, it could be told
    // apart from the 1 expected at the end.
    ASSERT_TRUE(document_->SetIntParameter("", "n", -1));
    document_->DiscardChanges();
    other.join();
    EXPECT_TRUE(other_result);
  }
  int64_t n = 0;
  ASSERT_TRUE(document_->GetIntParameter("", "n", n));
  EXPECT_EQ(n, 1);
}

TEST_F(TransactionTest, DestroyingADocumentWithAnOpenTransactionWritesNothing) {
  Load(R"({"a":1})");
  const std::string before = testing::ReadFile(filename_);
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(document_->SetIntParameter("", "a", 2));
  // Destroys the document with its transaction still open. The pending 2 must be dropped as by a
  // discard, because an unfinished set of changes must not reach the file.
  document_.reset();
  EXPECT_EQ(testing::ReadFile(filename_), before);
}

}  // namespace
}  // namespace oxel::configuration
