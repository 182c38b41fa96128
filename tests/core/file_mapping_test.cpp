/*
 * Checks how a file is mapped into memory, how windows of it are opened, flushed and closed, and
 * how bad requests are refused. The layers depend on each other in order: a file open for writing,
 * then a mapping of a given size, then a view of a byte range within it. Most of the input is a
 * temporary file of patterned bytes, so a window at the wrong place can be noticed. A fake system
 * information object sets the boundary on which views start, independent of the machine. The last
 * tests fork a process to show that flushed bytes are visible outside the one that wrote them.
 */
#include "oxel/core/file_mapping.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "oxel/core/file.h"
#include "oxel/core/system_info.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::memory {
namespace {

using filesystem::File;
using filesystem::kOpenCreate;
using testing::ReadFile;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::WriteFile;

// Three conditions share this one report, so a test that finds it knows the request was refused
// early, but not for which of the three reasons.
constexpr const char* kCombinedCheck =
    "checks failed ['!mapping_.IsOpen() || (offset_within_file < 0) || (view_size == 0)']";
// Reported when a request passed the argument checks but produced no mapped memory, as with
// windows that reach past the mapping.
constexpr const char* kMapCheck = "checks failed ['data_pointer_ == nullptr']";

// Only the granularity is adjustable. The tests use 65536, a multiple of the usual page sizes,
// because a region can be mapped only from a page boundary, and 0 for an unknown value.
class FakeSystemInfo final : public core::ISystemInfo {
 public:
  explicit FakeSystemInfo(uint32_t granularity) : granularity_(granularity) {}
  uint32_t GetAllocationGranularity() const override { return granularity_; }
  uint32_t GetPageSize() const override { return 4096; }
  uint32_t GetNumberOfProcessors() const override { return 1; }

 private:
  uint32_t granularity_;
};

// Installs a fake system information for the life of the object.
class ScopedGranularity {
 public:
  explicit ScopedGranularity(uint32_t granularity)
      : previous_(core::PlatformSystemInfo::SetInstanceForTests(std::make_shared<FakeSystemInfo>(granularity))) {}
  ~ScopedGranularity() { core::PlatformSystemInfo::SetInstanceForTests(previous_); }

 private:
  std::shared_ptr<core::ISystemInfo> previous_;
};

// A byte that tells its own file offset.
char PatternByte(uint64_t offset) { return static_cast<char>((offset * 31 + offset / 256) & 0xff); }

// The term offset / 256 keeps neighbouring 256-byte blocks from looking alike: byte 0 is 0, while
// byte 256 is (7936 + 1) & 0xff = 1. With offset * 31 alone both would be 0.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = PatternByte(i);
  return text;
}

// A file open for reading and writing on a fresh temp file of `size` pattern bytes.
struct MappedFile {
  explicit MappedFile(size_t size, const char* leaf = "store.dat") : name(dir.File(leaf)) {
    WriteFile(name, Pattern(size));
    // Opening for writing keeps the bytes already in the file, on which the tests that compare it
    // with the pattern depend.
    file.OpenWrite(name.c_str(), 0);
  }
  // The order of the members matters: name is built from dir, and since destruction runs
  // backwards, file goes before the folder that holds it.
  TempDir dir;
  std::string name;
  File file;
};

TEST(PlatformSystemInfo, ReportsThePageSizeAsTheGranularity) {
  const auto info = core::PlatformSystemInfo::Instance();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetPageSize(), static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(info->GetAllocationGranularity(), info->GetPageSize());
  EXPECT_GE(info->GetNumberOfProcessors(), 1u);
  // Comparing the pointers, not the values, proves that the same object is handed out again.
  EXPECT_EQ(core::PlatformSystemInfo::Instance(), info);  // one instance serves the process
}

TEST(PlatformSystemInfo, TestsCanInstallAFakeAndPutThePlatformBack) {
  const auto platform = core::PlatformSystemInfo::Instance();
  {
    ScopedGranularity fake(65536);
    EXPECT_EQ(core::PlatformSystemInfo::Instance()->GetAllocationGranularity(), 65536u);
  }
  EXPECT_EQ(core::PlatformSystemInfo::Instance(), platform);
}

TEST(WinFileMapping, RefusesNonPositiveSizesAndASecondOpen) {
  MappedFile store(4096);
  ScopedLogCapture capture;
  WinFileMapping mapping(store.file);
  EXPECT_FALSE(mapping.Open(0));
  EXPECT_FALSE(mapping.Open(-1));
  EXPECT_EQ(capture->Count("checks failed ['mapping_size <= 0']"), 2u);
  EXPECT_FALSE(mapping.IsOpen());

  ASSERT_TRUE(mapping.Open(4096));
  // Even the same size is refused while the mapping is open, and the refusal leaves the first
  // mapping and its size untouched.
  EXPECT_FALSE(mapping.Open(4096));
  EXPECT_TRUE(capture->Contains("checks failed ['IsOpen()']"));
  EXPECT_TRUE(mapping.IsOpen());
  EXPECT_EQ(mapping.GetMappingSize(), 4096);
}

TEST(WinFileMapping, RefusesFilesThatCannotBeMappedForWriting) {
  TempDir dir;
  const std::string name = dir.File("store.dat");
  WriteFile(name, Pattern(100));
  File closed;
  File read_only;
  ASSERT_TRUE(read_only.OpenRead(name.c_str(), 0));
  for (File* file : {&closed, &read_only}) {
    // A fresh capture for each file, so a report from the first cannot satisfy the check for the
    // second.
    ScopedLogCapture capture;
    WinFileMapping mapping(*file);
    // The request is larger than the 100-byte file, so an attempt that got as far as growing it
    // would change the contents compared at the end.
    EXPECT_FALSE(mapping.Open(8192));
    EXPECT_TRUE(capture->Contains("checks failed ['0 == mapping_handle']"));
    EXPECT_FALSE(mapping.IsOpen());
  }
  EXPECT_EQ(ReadFile(name), Pattern(100));  // not grown
}

TEST(WinFileMapping, OpeningLargerThanTheFileGrowsItWithZeros) {
  MappedFile store(100);
  WinFileMapping mapping(store.file);
  // The size is no multiple of a page, and the file must become exactly 10000 bytes long, not be
  // rounded up to whole pages.
  ASSERT_TRUE(mapping.Open(10000));
  EXPECT_EQ(store.file.GetFileSize(), 10000);
  EXPECT_EQ(ReadFile(store.name), Pattern(100) + std::string(9900, '\0'));
}

TEST(WinFileMapping, OpeningSmallerThanTheFileKeepsTheFile) {
  MappedFile store(10000);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(100));
  // Closing must not cut the file down to the mapped 100 bytes. The remaining 9900 stay as they
  // were.
  mapping.Close();
  EXPECT_EQ(ReadFile(store.name), Pattern(10000));
}

TEST(WinFileMapping, OpeningBeyondTheDiskFailsCleanly) {
  MappedFile store(100);
  ScopedLogCapture capture;
  WinFileMapping mapping(store.file);
  // No file system can hold a file of this size, so growing it fails, and the file must keep its
  // 100 bytes.
  EXPECT_FALSE(mapping.Open(std::numeric_limits<int64_t>::max()));
  EXPECT_TRUE(capture->Contains("checks failed ['0 == mapping_handle']"));
  EXPECT_EQ(store.file.GetFileSize(), 100);
}

// Records the calls the mapping makes on its file.
class RecordingFile final : public filesystem::IFile {
 public:
  // The test sets open and flush_result to steer what the mapping sees, and reads flushes to learn
  // what it did.
  bool open = true;
  bool flush_result = true;
  int flushes = 0;

  bool OpenWrite(const char*, uint32_t) override { return false; }
  bool OpenRead(const char*, uint32_t) override { return false; }
  void Close() override {}
  uint32_t Read(void*, uint32_t) override { return 0; }
  uint32_t Write(const void*, uint32_t) override { return 0; }
  bool FlushBuffer() override {
    // Counted before the result is returned, so a flush that fails counts as well.
    ++flushes;
    return flush_result;
  }
  int64_t GetFileSize() override { return -1; }
  std::string GetFileName() const override { return {}; }
  filesystem::NativeHandle GetNativeHandle() const override { return filesystem::kInvalidHandle; }
  bool IsOpen() const override { return open; }
  bool SetFilePosition(int64_t, int32_t) override { return false; }
  int64_t GetFilePosition() override { return -1; }
};

TEST(WinFileMapping, CloseOfAClosedMappingOnlyFlushesAnOpenFile) {
  RecordingFile file;
  ScopedLogCapture capture;
  WinFileMapping mapping(file);
  // This mapping was never opened, yet Close still flushes its file, and does so without a report.
  mapping.Close();
  EXPECT_EQ(file.flushes, 1);
  EXPECT_TRUE(capture->Texts().empty());

  file.flush_result = false;
  mapping.Close();
  EXPECT_EQ(file.flushes, 2);
  EXPECT_TRUE(capture->Contains("FlushBuffer() failed"));

  // With the file closed there is nothing to flush, so the count stays at 2.
  file.open = false;
  mapping.Close();
  EXPECT_EQ(file.flushes, 2);
  // The mapping is destroyed before the capture and the file, so the file is put back into a
  // healthy state for it.
  file.open = true;
  file.flush_result = true;
}

TEST(WinFileMappingView, MapsFromTheGranularityBoundaryBelowTheOffset) {
  ScopedGranularity fake(65536);
  MappedFile store(140000);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(140000));
  WinFileMapping::View view(mapping);
  EXPECT_EQ(view.GetGranularity(), 65536u);
  // The boundary below 70000 is 65536, so the delta is 70000 - 65536 = 4464. The region starts at
  // the boundary and must span 4464 + 1000 = 5464 bytes to cover the window.
  ASSERT_TRUE(view.Open(70000, 1000));
  EXPECT_EQ(view.GetOffset(), 70000);
  EXPECT_EQ(view.GetDelta(), 4464u);
  EXPECT_EQ(view.GetSize(), 1000u);
  // The region is the start of the mapped memory, and the data pointer lies delta bytes into it.
  // Callers work with the data pointer, since the bytes before it are outside their window.
  const auto* region = static_cast<const char*>(view.GetRegion());
  const auto* data = static_cast<const char*>(view.GetData());
  EXPECT_EQ(data, region + 4464);
  EXPECT_EQ(region[0], PatternByte(65536));
  EXPECT_EQ(std::memcmp(data, Pattern(71000).data() + 70000, 1000), 0);
}

TEST(WinFileMappingView, RefusesEmptyNegativeOrUnmappedWindows) {
  MappedFile store(8192);
  WinFileMapping closed(store.file);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(8192));
  struct Case {
    const WinFileMapping* mapping;
    int64_t offset;
    uint64_t size;
  };
  // Each case breaks a single condition: a zero size at two offsets, a negative offset, and a
  // valid window on a mapping that was never opened.
  const Case cases[] = {{&mapping, 0, 0}, {&mapping, -1, 16}, {&mapping, 4096, 0}, {&closed, 0, 16}};
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    WinFileMapping::View view(*c.mapping);
    EXPECT_FALSE(view.Open(c.offset, c.size)) << c.offset << "+" << c.size;
    EXPECT_EQ(capture->Count(kCombinedCheck), 1u) << c.offset << "+" << c.size;
    EXPECT_FALSE(view.IsOpen());
    EXPECT_EQ(view.GetData(), nullptr);
  }
}

TEST(WinFileMappingView, RefusesWindowsPastTheEndOfTheMapping) {
  MappedFile store(16384);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(8192));  // the file is larger than the mapping
  struct Case {
    int64_t offset;
    uint64_t size;
  };
  // The first three miss by one byte, as 8000 + 193 = 8193 against 8192. The last two use extreme
  // values, where adding offset and size carelessly could wrap and seem to fit.
  const Case cases[] = {
      {8192, 1},
      {0, 8193},
      {8000, 193},
      {std::numeric_limits<int64_t>::max(), 1},
      {0, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    WinFileMapping::View view(mapping);
    EXPECT_FALSE(view.Open(c.offset, c.size)) << c.offset << "+" << c.size;
    EXPECT_TRUE(capture->Contains(kMapCheck)) << c.offset << "+" << c.size;
    EXPECT_FALSE(view.IsOpen());
  }
  WinFileMapping::View last(mapping);
  EXPECT_TRUE(last.Open(8000, 192));  // the mapping's last byte is still reachable
}

TEST(WinFileMappingView, RefusesASizeThatOverflowsTheRegion) {
  ScopedGranularity fake(65536);
  MappedFile store(140000);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(140000));
  ScopedLogCapture capture;
  WinFileMapping::View view(mapping);
  // The delta is 4464 here, so this size is one more than fits: 4464 + (2^64 - 1 - 4463) = 2^64,
  // which wraps to 0. The check has to compare before adding.
  EXPECT_FALSE(view.Open(70000, std::numeric_limits<uint64_t>::max() - 4463));
  EXPECT_TRUE(capture->Contains("checks failed ['view_size > max_view_size']"));
}

TEST(WinFileMappingView, RefusesASecondOpenAndAnUnknownGranularity) {
  MappedFile store(8192);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(8192));
  ScopedLogCapture capture;
  WinFileMapping::View view(mapping);
  ASSERT_TRUE(view.Open(0, 100));
  // A view holds one window at a time. The second request is refused, and the first window stays
  // mapped.
  EXPECT_FALSE(view.Open(0, 100));
  EXPECT_TRUE(capture->Contains("checks failed ['IsOpen()']"));
  EXPECT_TRUE(view.IsOpen());

  // Installed before the next view is constructed. With a granularity of 0 there is no boundary to
  // round the offset down to, so Open has to refuse.
  ScopedGranularity unknown(0);
  WinFileMapping::View without(mapping);
  EXPECT_FALSE(without.Open(0, 100));
  EXPECT_TRUE(capture->Contains("checks failed ['granularity_ == 0']"));
}

TEST(WinFileMappingView, FlushesUpToTheViewSizeAndNoMore) {
  ScopedGranularity fake(65536);
  MappedFile store(140000);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(140000));
  WinFileMapping::View view(mapping);
  // The window starts 4464 bytes into its region, so flushing must account for data that does not
  // begin on the boundary.
  ASSERT_TRUE(view.Open(70000, 384));
  ScopedLogCapture capture;
  std::memset(view.GetData(), 'r', 384);
  EXPECT_TRUE(view.Flush(384));
  EXPECT_TRUE(view.Flush(1));
  // Zero bytes is a valid request that succeeds without a report, while 385, one byte beyond the
  // window, is refused.
  EXPECT_TRUE(view.Flush(0));
  EXPECT_TRUE(capture->Texts().empty());
  EXPECT_FALSE(view.Flush(385));
  EXPECT_EQ(capture->Count("checks failed ['(position + bytes) > view_size_']"), 1u);
  EXPECT_EQ(ReadFile(store.name).substr(70000, 384), std::string(384, 'r'));

  WinFileMapping::View closed(mapping);
  // A view that was never opened has no bytes to flush, so even one is too many.
  EXPECT_FALSE(closed.Flush(1));
}

TEST(WinFileMappingView, CloseUnmapsAndAllowsAnotherWindow) {
  MappedFile store(16384);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(16384));
  ScopedLogCapture capture;
  WinFileMapping::View view(mapping);
  EXPECT_FALSE(view.GetFlushOnClose());  // off unless set
  ASSERT_TRUE(view.Open(100, 10));
  std::memcpy(view.GetData(), "0123456789", 10);
  // The argument asks for a flush before unmapping. Afterwards the data pointer is null and the
  // size 0, so pointers taken earlier must not be used.
  view.Close(true);
  EXPECT_FALSE(view.IsOpen());
  EXPECT_EQ(view.GetData(), nullptr);
  EXPECT_EQ(view.GetSize(), 0u);
  view.Close(false);  // harmless when closed
  // The same object serves a second window at an unrelated offset. Nothing of the first one may
  // leak into its position.
  ASSERT_TRUE(view.Open(9000, 10));
  EXPECT_EQ(static_cast<const char*>(view.GetData())[0], PatternByte(9000));
  EXPECT_TRUE(capture->Texts().empty());
  EXPECT_EQ(ReadFile(store.name).substr(100, 10), "0123456789");
}

TEST(WinFileMappingView, DestructionClosesWithTheFlushOnCloseFlag) {
  MappedFile store(8192);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(8192));
  ScopedLogCapture capture;
  for (bool flush : {false, true}) {
    WinFileMapping::View view(mapping, flush);
    EXPECT_EQ(view.GetFlushOnClose(), flush);
    ASSERT_TRUE(view.Open(0, 8192));
    // The pass without a flush marks byte 0 and the pass with one marks byte 1, so the two results
    // can be told apart in the file.
    static_cast<char*>(view.GetData())[flush ? 1 : 0] = 'F';
  }
  mapping.Close();
  store.file.Close();
  EXPECT_TRUE(capture->Texts().empty());
  // Both marks arrive. The mapping is shared with the file, so a store through the view reaches it
  // even when closing does not force it out.
  EXPECT_EQ(ReadFile(store.name).substr(0, 2), "FF");
}

// The stores grow by closing their views and the mapping, enlarging the file and mapping again.
TEST(WinFileMappingView, RecordsSurviveGrowingTheMapping) {
  MappedFile store(4096);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(4096));
  {
    WinFileMapping::View view(mapping);
    ASSERT_TRUE(view.Open(16, 128));
    std::memset(view.GetData(), 'A', 128);
    // Views go first, then the mapping, and only then is the larger one opened, since Open is
    // refused while a mapping is still open.
    view.Close(true);
  }
  mapping.Close();
  ASSERT_TRUE(mapping.Open(3 * 4096));
  WinFileMapping::View view(mapping);
  ASSERT_TRUE(view.Open(0, 3 * 4096));
  const auto* data = static_cast<const char*>(view.GetData());
  // The record written at offset 16 is still there after growing from 4096 to 12288 bytes, and the
  // added 8192 bytes read as zeros.
  EXPECT_EQ(std::string(data + 16, 128), std::string(128, 'A'));
  EXPECT_EQ(std::string(data + 4096, 8192), std::string(8192, '\0'));
}

// Writes a record through a view in a child process that then ends without closing anything; the
// parent finds the record in the file.
TEST(WinFileMappingView, AFlushedRecordIsInTheFileForTheNextProcess) {
  TempDir dir;
  const std::string name = dir.File("contexts.dat");
  WriteFile(name, std::string(16, '\0'));
  const std::string record = "id=42;order=1001;volume=150000000;" + std::string(94, '.');
  // Checked before the fork because the child copies exactly 128 bytes out of the record: 34
  // characters of text plus 94 dots.
  ASSERT_EQ(record.size(), 128u);

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child leaves through _exit, which runs no destructors. Nothing is closed for it, and the
  // temporary folder it shares with the parent is not removed. Test assertions would not reach the
  // parent, so the codes 10 to 13 name the step that failed.
  if (writer == 0) {
    File file;
    if (!file.OpenWrite(name.c_str(), 0)) ::_exit(10);
    FileMappingBase<WinFileMapping> mapping(file);  // as the stores make theirs
    // The file holds just the 16 leading bytes so far, so opening the mapping also grows it to 144
    // to make room for the record.
    if (!mapping.Open(16 + 128)) ::_exit(11);
    WinFileMapping::View view(mapping);
    if (!view.Open(16, 128)) ::_exit(12);
    std::memcpy(view.GetData(), record.data(), 128);
    if (!view.Flush(128)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  // Waiting first ensures that the child has finished before the file is read, and makes its exit
  // code available.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  File file;
  ASSERT_TRUE(file.OpenRead(name.c_str(), 0));
  EXPECT_EQ(file.GetFileSize(), 144);
  char read[144];
  ASSERT_EQ(file.Read(read, 144), 144u);
  EXPECT_EQ(std::string(read + 16, 128), record);
}

// The other way round: the parent writes and flushes through a view, and a new process reading the
// file with plain reads sees the record.
TEST(WinFileMappingView, ANewProcessReadsWhatAViewFlushed) {
  ScopedGranularity fake(65536);
  MappedFile store(140000);
  WinFileMapping mapping(store.file);
  ASSERT_TRUE(mapping.Open(140000));
  WinFileMapping::View view(mapping);
  ASSERT_TRUE(view.Open(70000, 384));
  std::memset(view.GetData(), 'P', 384);
  ASSERT_TRUE(view.Flush(384));

  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Opened anew by name, so the child reads through its own handle and file position rather than
    // through the mapping it inherited.
    File file;
    if (!file.OpenRead(store.name.c_str(), 0)) ::_exit(10);
    if (!file.SetFilePosition(70000, filesystem::kMoveBegin)) ::_exit(11);
    char read[384];
    // A short read has its own code, so it is not mistaken for wrong contents, which give 13.
    if (file.Read(read, 384) != 384) ::_exit(12);
    ::_exit(std::string(read, 384) == std::string(384, 'P') ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace oxel::memory
