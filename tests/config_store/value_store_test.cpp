/*
 * Tests the block allocator DataBuffer and the walk that turns a JSON document into events with
 * flattened paths. The allocator tests follow requests through block index, offset and size,
 * before and after a reset. The walk tests write a file, let InitFromFile() parse it, and check
 * either the events a receiver collected or the log lines of a refused document. The receiver is
 * optional: the walk applies its own checks with a null one too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oxel/config_store/local_configuration.h"
#include "oxel/config_store/value_store.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::configuration {
namespace {

TEST(DataBuffer, AZeroByteRequestYieldsNullWithoutAMessage) {
  testing::ScopedLogCapture capture;
  DataBuffer buffer;
  EXPECT_EQ(buffer.GetBuffer(0), nullptr);
  EXPECT_EQ(buffer.BlockCount(), 0u);
  EXPECT_TRUE(capture->Texts().empty());
}

// A request above kMinBlockSize gets a block of exactly its own size, with no rounding up.
TEST(DataBuffer, ALargeFirstRequestMakesOneBlockOfItsSize) {
  DataBuffer buffer;
  ASSERT_NE(buffer.GetBuffer(70000), nullptr);
  ASSERT_EQ(buffer.BlockCount(), 1u);
  EXPECT_EQ(buffer.BlockSize(0), 70000u);
}

// The first request gets a block of kMinBlockSize, and the 30000 bytes do not fit in what 40000
// leave. The rest of that block stays unused.
TEST(DataBuffer, ARequestThatDoesNotFitTheRestOfAUsedBlockMovesToANewBlock) {
  DataBuffer buffer;
  uint8_t* first = buffer.GetBuffer(40000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(buffer.BlockSize(0), DataBuffer::kMinBlockSize);
  uint8_t* second = buffer.GetBuffer(30000);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(buffer.BlockCount(), 2u);
  EXPECT_EQ(buffer.CurrentBlockIndex(), 1u);
  // The offset counts from the start of the current block, so it is 30000 and not 70000.
  EXPECT_EQ(buffer.CurrentBlockOffset(), 30000u);
  // Memory handed out earlier is still usable.
  first[39999] = 1;
  second[29999] = 2;
}

TEST(DataBuffer, AResetReusesTheBlocksFromTheFirstAndZeroesThem) {
  DataBuffer buffer;
  // Uses 16 bytes of the first block, so the request for a full kMinBlockSize below cannot fit
  // there.
  uint8_t* first = buffer.GetBuffer(16);
  first[0] = 0xAB;
  buffer.GetBuffer(DataBuffer::kMinBlockSize);  // a second block
  ASSERT_EQ(buffer.BlockCount(), 2u);
  buffer.ResetBuffer();
  EXPECT_EQ(buffer.CurrentBlockIndex(), 0u);
  EXPECT_EQ(buffer.CurrentBlockOffset(), 0u);
  uint8_t* again = buffer.GetBuffer(16);
  // The same address comes back, so a pointer kept from before a reset would share memory with a
  // new request.
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[0], 0);
  buffer.GetBuffer(DataBuffer::kMinBlockSize);
  EXPECT_EQ(buffer.BlockCount(), 2u) << "a steady load allocates no further block";
}

// After the reset the block is empty, so it can be swapped for a larger one instead of being left
// in front of it. Pointers from before a reset must therefore not be used after it.
TEST(DataBuffer, AnUnusedBlockThatIsTooSmallIsReplacedByOneThatFits) {
  DataBuffer buffer;
  buffer.GetBuffer(10);
  buffer.ResetBuffer();
  ASSERT_NE(buffer.GetBuffer(100000), nullptr);
  EXPECT_EQ(buffer.BlockCount(), 1u);
  EXPECT_EQ(buffer.BlockSize(0), 100000u);
}

// Records every event as "<event> <path>[=value]".
class RecordingReceiver final : public IConfigurationValueReceiver {
 public:
  std::vector<std::string> events;
  bool OnNull(const std::string& path) override { return Add("null " + path); }
  bool OnStartObject(const std::string& path) override { return Add("{ " + path); }
  bool OnEndObject(const std::string& path, uint64_t count) override {
    // The number after the # is the count of members, or of elements for an array.
    return Add("} " + path + "#" + std::to_string(count));
  }
  bool OnStartArray(const std::string& path) override { return Add("[ " + path); }
  bool OnEndArray(const std::string& path, uint64_t count) override {
    return Add("] " + path + "#" + std::to_string(count));
  }
  bool OnDouble(const std::string& path, double value) override {
    // std::to_string prints six decimals, so 1.5 is recorded as 1.500000.
    return Add("double " + path + "=" + std::to_string(value));
  }
  bool OnInt64(const std::string& path, int64_t value) override {
    return Add("int " + path + "=" + std::to_string(value));
  }
  bool OnUInt64(const std::string& path, uint64_t value) override {
    return Add("uint " + path + "=" + std::to_string(value));
  }
  bool OnBool(const std::string& path, bool value) override {
    return Add(std::string("bool ") + path + "=" + (value ? "true" : "false"));
  }
  bool OnString(const std::string& path, const std::string& value) override {
    return Add("string " + path + "=" + value);
  }
  // Not recorded, since the path of each value already contains its key.
  bool OnKey(const std::string&, const std::string&) override { return true; }

 private:
  // Returns true for every event, so the recorder itself does not ask for the walk to stop.
  bool Add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

// Matches whole events and ignores their order, so the tests using it do not fix the sequence.
bool Contains(const std::vector<std::string>& events, const std::string& event) {
  for (const auto& e : events) {
    if (e == event) return true;
  }
  return false;
}

TEST(FlatteningWalk, ReportsEveryValueWithItsFullPath) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("c.json"),
                     R"({"Stp":[{"TargetId":7},{"TargetId":8,"Host":"h"}],"a":[true,-2],"n":null,"x":1.5})");
  LocalConfiguration document(dir.File("c.json"));
  RecordingReceiver receiver;
  ASSERT_TRUE(document.InitFromFile(&receiver));
  const auto& e = receiver.events;
  // A number that is not negative arrives as unsigned, while -2 below arrives as signed.
  EXPECT_TRUE(Contains(e, "uint Stp[0].TargetId=7"));
  EXPECT_TRUE(Contains(e, "uint Stp[1].TargetId=8"));
  EXPECT_TRUE(Contains(e, "string Stp[1].Host=h"));
  // A plain value in an array has no member name, so its path ends with the dot after the index.
  EXPECT_TRUE(Contains(e, "bool a[0].=true"));
  EXPECT_TRUE(Contains(e, "int a[1].=-2"));
  // The end event carries the path of the last element, index 1, together with the count 2.
  EXPECT_TRUE(Contains(e, "] a[1].#2"));
  // A null ends its member like any other value: the members after it keep their own paths.
  EXPECT_TRUE(Contains(e, "null n"));
  // If the null left its key on the path, x would be reported below n.
  EXPECT_TRUE(Contains(e, "double x=1.500000"));
}

TEST(FlatteningWalk, AnEmptyMemberNameFailsTheLoad) {
  testing::ScopedLogCapture capture;
  testing::TempDir dir;
  testing::WriteFile(dir.File("c.json"), R"({"a":{"":1}})");
  LocalConfiguration document(dir.File("c.json"));
  // The text is valid JSON; it is the handler that refuses the empty name, and the parser reports
  // this as a termination by the handler.
  EXPECT_FALSE(document.InitFromFile(nullptr));
  EXPECT_TRUE(capture->Contains("checks failed ['!str || !length']"));
  EXPECT_TRUE(capture->Contains("Error 'Terminate parsing due to Handler error.' at offset "));
  // A failed load must not leave the document with a usable version.
  EXPECT_EQ(document.GetVersion(), kInvalidVersion);
}

TEST(FlatteningWalk, NestingBeyondTheLimitFailsTheLoad) {
  testing::ScopedLogCapture capture;
  testing::TempDir dir;
  // The brackets are balanced, so the depth is the only reason for this document to fail.
  const size_t depth = InternalConfigurationHandler::kMaxNestingDepth + 1;
  testing::WriteFile(dir.File("c.json"), "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
  LocalConfiguration document(dir.File("c.json"));
  EXPECT_FALSE(document.InitFromFile(nullptr));
  EXPECT_TRUE(capture->Contains("checks failed ['depth_ >= kMaxNestingDepth']"));
}

}  // namespace
}  // namespace oxel::configuration
