/*
 * Pins the behaviour of a thin file wrapper over the system's descriptors, of a decorator that
 * forwards to a shared file, and of helpers that work on file names. A failed call returns false,
 * 0 or -1 and logs either the check that refused it or the failing operation with its system error
 * number, so most tests capture the log beside the result. Written content is read back from disk
 * independently of the object under test. Cases that need reduced rights or a resource limit run
 * in a forked child, whose exit code carries the verdict.
 */
#include "oxel/core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oxel/core/file_utils.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::filesystem {
namespace {

using testing::ReadFile;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::WriteFile;

std::string Text(uint32_t size, char fill) { return std::string(size, fill); }

TEST(File, OpensAMissingFileForWritingOnlyWithTheCreateFlag) {
  TempDir dir;
  const std::string name = dir.File("new.dat");
  ScopedLogCapture capture;
  File file;
  // Without the create flag a missing file is error 2, and the attempt leaves neither an open
  // object nor a new file. The same object can then be opened with the flag.
  EXPECT_FALSE(file.OpenWrite(name.c_str(), 0));
  EXPECT_TRUE(capture->Contains("CreateFile(" + name + ") failed with error 2"));  // ENOENT
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(FileUtils::Exists(name.c_str()));

  EXPECT_TRUE(file.OpenWrite(name.c_str(), kOpenCreate));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetFileName(), name);
  EXPECT_EQ(file.GetFileSize(), 0);
  EXPECT_TRUE(FileUtils::Exists(name.c_str()));
}

TEST(File, CreateFlagKeepsTheContentOfAnExistingFile) {
  TempDir dir;
  const std::string name = dir.File("kept.dat");
  WriteFile(name, "0123456789");
  File file;
  // Creating does not truncate. The position starts at 0, so two bytes written over "0123456789"
  // replace the first two and leave "23456789" in place.
  ASSERT_TRUE(file.OpenWrite(name.c_str(), kOpenCreate));
  EXPECT_EQ(file.GetFileSize(), 10);
  EXPECT_EQ(file.GetFilePosition(), 0);
  ASSERT_EQ(file.Write("ab", 2), 2u);
  file.Close();
  EXPECT_EQ(ReadFile(name), "ab23456789");
}

TEST(File, AppendFlagPositionsAtTheEndSoWritesAppend) {
  TempDir dir;
  const std::string name = dir.File("log.txt");
  WriteFile(name, Text(100, 'a'));
  File file;
  ASSERT_TRUE(file.OpenWrite(name.c_str(), kOpenCreate | kOpenAppend));
  // The position is already at the end after opening, before any write: 100, then 104 once four
  // bytes are added.
  EXPECT_EQ(file.GetFilePosition(), 100);
  ASSERT_EQ(file.Write("tail", 4), 4u);
  EXPECT_EQ(file.GetFileSize(), 104);
  file.Close();
  EXPECT_EQ(ReadFile(name), Text(100, 'a') + "tail");
}

TEST(File, RefusesASecondOpenAndEmptyNames) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  ScopedLogCapture capture;
  File file;
  EXPECT_FALSE(file.OpenWrite(nullptr, kOpenCreate));
  EXPECT_FALSE(file.OpenRead("", 0));
  EXPECT_EQ(capture->Count("checks failed ['!filename || !filename[0]']"), 2u);

  ASSERT_TRUE(file.OpenWrite(name.c_str(), kOpenCreate));
  // A second open is refused before anything changes, so the first file stays open under its name.
  // Replacing the handle here would lose the first descriptor without closing it.
  EXPECT_FALSE(file.OpenWrite(name.c_str(), kOpenCreate));
  EXPECT_FALSE(file.OpenRead(name.c_str(), 0));
  EXPECT_EQ(capture->Count("checks failed ['IsOpen()']"), 2u);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetFileName(), name);
}

TEST(File, ReopensAfterClose) {
  TempDir dir;
  const std::string first = dir.File("first.dat");
  const std::string second = dir.File("second.dat");
  WriteFile(second, "second");
  File file;
  ASSERT_TRUE(file.OpenWrite(first.c_str(), kOpenCreate));
  file.Close();
  file.Close();  // closing a closed file is harmless
  EXPECT_FALSE(file.IsOpen());
  // Closing also resets the name and the handle, so nothing of the first file remains when the
  // object is opened again.
  EXPECT_EQ(file.GetFileName(), "");
  EXPECT_EQ(file.GetNativeHandle(), kInvalidHandle);

  ASSERT_TRUE(file.OpenRead(second.c_str(), 0));
  // The buffer starts zeroed and is larger than the content, which gives the six bytes read the
  // terminator that the string comparison needs.
  char buffer[16] = {};
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 6u);
  EXPECT_STREQ(buffer, "second");
}

TEST(File, AsyncFlagIsWarnedAboutAndTheFileStaysSynchronous) {
  TempDir dir;
  const std::string name = dir.File("async.dat");
  ScopedLogCapture capture;
  File file;
  ASSERT_TRUE(file.OpenWrite(name.c_str(), kOpenCreate | kOpenAsync));
  const auto lines = capture->Lines();
  // One line and no more: the flag is reported as a warning, not as an error, and the open goes
  // on.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, log::Severity::kWarning);
  EXPECT_NE(lines[0].text.find("async mode is not supported yet"), std::string::npos);
  EXPECT_EQ(file.Write("xyz", 3), 3u);
  // Reads and writes share one position. After three bytes written it stands at 3, and without
  // going back the read would find nothing. A file opened for writing can be read as well.
  EXPECT_TRUE(file.SetFilePosition(0, kMoveBegin));
  char buffer[3];
  EXPECT_EQ(file.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
}

TEST(File, OpenForReadingNeedsAnExistingFileAndCannotWrite) {
  TempDir dir;
  const std::string name = dir.File("read.dat");
  ScopedLogCapture capture;
  File file;
  EXPECT_FALSE(file.OpenRead(name.c_str(), kOpenCreate));  // a reader never creates
  EXPECT_TRUE(capture->Contains("CreateFile(" + name + ") failed with error 2"));

  WriteFile(name, "data");
  ASSERT_TRUE(file.OpenRead(name.c_str(), 0));
  // The file is open, so the wrapper's own check passes and it is the system that refuses the
  // write on a read-only descriptor.
  EXPECT_EQ(file.Write("x", 1), 0u);
  EXPECT_TRUE(capture->Contains("WriteFile(" + name + ") failed with error 9"));  // EBADF
  EXPECT_EQ(ReadFile(name), "data");
}

TEST(File, UnopenableNamesFailCleanly) {
  TempDir dir;
  struct Case {
    std::string name;
    bool write;
    unsigned error;
  };
  const std::string file_name = dir.File("plain");
  WriteFile(file_name, "x");
  // Linux lets a directory be opened for reading, so the wrapper has to notice this itself and
  // report 21; without that, OpenRead() would succeed on a folder. The third case shows that the
  // create flag makes the file but not the folders above it.
  const Case cases[] = {
      {dir.path().string(), false, 21},  // a directory (EISDIR), even for reading
      {dir.path().string(), true, 21},
      {dir.File("missing/inner.dat"), true, 2},
      {file_name + "/below", false, 20},  // ENOTDIR
  };
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    File file;
    const bool opened = c.write ? file.OpenWrite(c.name.c_str(), kOpenCreate) : file.OpenRead(c.name.c_str(), 0);
    EXPECT_FALSE(opened) << c.name;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(capture->Contains("CreateFile(" + c.name + ") failed with error " + std::to_string(c.error)))
        << c.name << ": " << (capture->Texts().empty() ? "" : capture->Texts()[0]);
  }
}

// Permissions do not bind the superuser: when the tests run as root, the open runs in a child that
// has given up its rights.
TEST(File, UnreadableFileFailsWithTheOpenError) {
  TempDir dir;
  const std::string name = dir.File("secret.dat");
  WriteFile(name, "secret");
  // Other users may still pass through the folder, so that the refusal comes from the file's own
  // mode.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  std::filesystem::permissions(name, std::filesystem::perms::none);
  ScopedLogCapture capture;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has its own copy of the capture and has to judge the log itself. Each step leaves
  // with a code of its own, from 10 to 13, which tells the parent what went wrong.
  if (child == 0) {
    // Real, effective and saved ids are changed together, so no root identity is left to fall back
    // on.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    File file;
    if (file.OpenRead(name.c_str(), 0)) ::_exit(11);
    if (file.IsOpen()) ::_exit(12);
    if (!capture->Contains("CreateFile(" + name + ") failed with error 13")) ::_exit(13);  // EACCES
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(File, RefusesEmptyBuffersAndSizes) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  ScopedLogCapture capture;
  File file;
  ASSERT_TRUE(file.OpenWrite(name.c_str(), kOpenCreate));
  char buffer[4] = {};
  // A zero size and a null buffer are refused alike, for reading and writing, with the same check
  // text: four calls, four lines, and a file that is still empty.
  EXPECT_EQ(file.Write(buffer, 0), 0u);
  EXPECT_EQ(file.Write(nullptr, 4), 0u);
  EXPECT_EQ(file.Read(buffer, 0), 0u);
  EXPECT_EQ(file.Read(nullptr, 4), 0u);
  EXPECT_EQ(capture->Count("checks failed ['!buffer || buffer_size==0']"), 4u);
  EXPECT_EQ(file.GetFileSize(), 0);
}

TEST(File, ReadAtTheEndReturnsZeroWithoutALine) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  WriteFile(name, "abc");
  ScopedLogCapture capture;
  File file;
  ASSERT_TRUE(file.OpenRead(name.c_str(), 0));
  char buffer[8];
  // Eight bytes are asked for and three exist. The next read returns 0 with no log line, which is
  // how the end of the file differs from a failed read, since that also returns 0 but logs.
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 3u);  // short read: only what is there
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0u);
  EXPECT_TRUE(capture->Texts().empty());
}

TEST(File, WritesAndReadsLargeBuffersWhole) {
  TempDir dir;
  const std::string name = dir.File("big.dat");
  // The odd 17 bytes keep the size off any round block boundary, so a transfer that handles only
  // whole blocks would come up short.
  std::vector<char> data(8 * 1024 * 1024 + 17);
  // Multiplying by 7 alone would repeat every 256 bytes. The slow second term breaks that:
  // position 0 holds 0 and position 256 holds 1793, which is 1 as a byte, so a block that lands in
  // the wrong place is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  File file;
  ASSERT_TRUE(file.OpenWrite(name.c_str(), kOpenCreate));
  ASSERT_EQ(file.Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
  ASSERT_TRUE(file.SetFilePosition(0, kMoveBegin));
  std::vector<char> back(data.size());
  ASSERT_EQ(file.Read(back.data(), static_cast<uint32_t>(back.size())), back.size());
  EXPECT_EQ(back, data);
}

// The file size limit makes the system take only part of a write and refuse the rest: the write must
// report the failure, not the part. Runs in a child so the limit stays there.
TEST(File, AWriteThatLandsOnlyInPartReportsFailure) {
  TempDir dir;
  const std::string name = dir.File("limited.dat");
  ScopedLogCapture capture;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Passing the size limit raises SIGXFSZ, which by default ends the process. Ignoring it turns
  // the event into an ordinary write error that the wrapper can report.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    File file;
    if (!file.OpenWrite(name.c_str(), kOpenCreate)) ::_exit(10);
    // Of 3000 bytes the first 1000 fit under the limit. The attempt to write the remaining 2000
    // then fails with error 27, and the call must return 0, not 1000.
    const std::string data(3000, 'w');
    if (file.Write(data.data(), 3000) != 0) ::_exit(11);
    if (!capture->Contains("WriteFile(" + name + ") failed with error 27")) ::_exit(12);  // EFBIG
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The part that fitted stays on disk: a failed write is not undone, so a result of 0 does not
  // mean that the file is unchanged.
  EXPECT_EQ(ReadFile(name).size(), 1000u);
}

TEST(File, MovesFromTheBeginningTheEndAndTheCurrentPosition) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  WriteFile(name, "0123456789");
  File file;
  ASSERT_TRUE(file.OpenRead(name.c_str(), 0));
  struct Case {
    int64_t distance;
    int32_t method;
    int64_t position;
  };
  // The cases run in order on one open file, and a move from the current position builds on the
  // case before: 4, then 4 + 2 = 6, then 6 - 1 = 5. From the end, 10 - 3 = 7.
  const Case cases[] = {
      {4, kMoveBegin, 4}, {2, kMoveCurrent, 6}, {-1, kMoveCurrent, 5}, {0, kMoveEnd, 10},
      {-3, kMoveEnd, 7},  {20, kMoveBegin, 20},  // past the end is allowed; a read there finds nothing
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(file.SetFilePosition(c.distance, c.method)) << c.distance << "/" << c.method;
    EXPECT_EQ(file.GetFilePosition(), c.position) << c.distance << "/" << c.method;
  }
  // The last case left the position at 20. The end is still 10, so moving past it did not make the
  // file longer.
  ASSERT_TRUE(file.SetFilePosition(0, kMoveEnd));
  EXPECT_EQ(file.GetFilePosition(), file.GetFileSize());
}

TEST(File, UnknownMoveMethodIsLoggedAndMovesFromTheCurrentPosition) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  WriteFile(name, "0123456789");
  ScopedLogCapture capture;
  File file;
  ASSERT_TRUE(file.OpenRead(name.c_str(), 0));
  ASSERT_TRUE(file.SetFilePosition(3, kMoveBegin));
  // 7 is no known method. The call still succeeds and counts from the current position, 3 + 2 = 5,
  // leaving only the log line as a sign of the mistake.
  EXPECT_TRUE(file.SetFilePosition(2, 7));
  EXPECT_TRUE(capture->Contains("unknown move method"));
  EXPECT_EQ(file.GetFilePosition(), 5);
}

TEST(File, MovingBeforeTheBeginningFails) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  WriteFile(name, "0123456789");
  ScopedLogCapture capture;
  File file;
  ASSERT_TRUE(file.OpenRead(name.c_str(), 0));
  ASSERT_TRUE(file.SetFilePosition(3, kMoveBegin));
  // From the end this would be 10 - 11 = -1. The system refuses it and the position stays at 3, so
  // a failed move does no harm to later reads.
  EXPECT_FALSE(file.SetFilePosition(-11, kMoveEnd));
  EXPECT_TRUE(capture->Contains("SetFilePointerEx(" + name + ") failed with error 22"));  // EINVAL
  EXPECT_EQ(file.GetFilePosition(), 3);
}

TEST(File, EveryOperationOnAClosedFileFailsWithTheCheckLine) {
  ScopedLogCapture capture;
  File file;
  char buffer[4] = {};
  EXPECT_EQ(file.Read(buffer, 4), 0u);
  EXPECT_EQ(file.Write(buffer, 4), 0u);
  EXPECT_FALSE(file.FlushBuffer());
  // Size and position report failure as -1, because 0 is a proper answer for both. Reads and
  // writes use 0.
  EXPECT_EQ(file.GetFileSize(), -1);
  EXPECT_FALSE(file.SetFilePosition(0, kMoveBegin));
  EXPECT_EQ(file.GetFilePosition(), -1);
  EXPECT_EQ(capture->Count("checks failed ['!IsOpen()']"), 6u);
  // The total equals the count of check lines, so no call went on to the system and logged a
  // second error.
  EXPECT_EQ(capture->Lines().size(), 6u);
}

TEST(File, FlushesWrittenData) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  ScopedLogCapture capture;
  File file;
  ASSERT_TRUE(file.OpenWrite(name.c_str(), kOpenCreate));
  ASSERT_EQ(file.Write("abc", 3), 3u);
  EXPECT_TRUE(file.FlushBuffer());
  // Checked while the file is still open, so the result does not depend on Close().
  EXPECT_EQ(ReadFile(name), "abc");
  EXPECT_TRUE(capture->Texts().empty());
}

TEST(File, OpenFilesAreNotInheritedByExecutedPrograms) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  File file;
  ASSERT_TRUE(file.OpenWrite(name.c_str(), kOpenCreate));
  // With this flag the system closes the descriptor when the process executes another program, so
  // a started program cannot hold the file open.
  EXPECT_NE(::fcntl(file.GetNativeHandle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FileDecorator, ForwardsEveryOperationToTheDecoratedFile) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  // The test keeps its own pointer to the file, to see that calls on the decorator change that
  // very object and not a copy.
  auto file = std::make_shared<File>();
  FileDecorator decorator(file);
  ASSERT_TRUE(decorator.OpenWrite(name.c_str(), kOpenCreate));
  EXPECT_TRUE(file->IsOpen());
  EXPECT_TRUE(decorator.IsOpen());
  EXPECT_EQ(decorator.GetFileName(), name);
  EXPECT_EQ(decorator.GetNativeHandle(), file->GetNativeHandle());
  EXPECT_EQ(decorator.Write("hello", 5), 5u);
  EXPECT_TRUE(decorator.FlushBuffer());
  EXPECT_EQ(decorator.GetFileSize(), 5);
  EXPECT_TRUE(decorator.SetFilePosition(1, kMoveBegin));
  EXPECT_EQ(decorator.GetFilePosition(), 1);
  char buffer[4];
  // From position 1 the four bytes after the "h" are left, "ello", which shows that the forwarded
  // move took effect.
  EXPECT_EQ(decorator.Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "ello");
  decorator.Close();
  EXPECT_FALSE(file->IsOpen());
  // Closing does not use the decorator up: it can open the same file again.
  EXPECT_TRUE(decorator.OpenRead(name.c_str(), 0));
  EXPECT_TRUE(file->IsOpen());
}

TEST(FileDecorator, ClosesTheDecoratedFileWhenDestroyed) {
  TempDir dir;
  const std::string name = dir.File("a.dat");
  auto file = std::make_shared<File>();
  {
    // The inner scope ends the decorator while the test still holds the file. Dropping a shared
    // pointer would not close anything then, so the decorator has to call Close() itself. The use
    // count of 1 shows that it also let go of its share.
    FileDecorator decorator(file);
    ASSERT_TRUE(decorator.OpenWrite(name.c_str(), kOpenCreate));
  }
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(file.use_count(), 1);
}

TEST(FileDecorator, WithoutAFileEveryOperationFailsWithTheCheckLine) {
  ScopedLogCapture capture;
  {
    // The constructor reports the null file with a text different from that of the later calls, so
    // the two can be counted apart.
    FileDecorator decorator(nullptr);
    EXPECT_TRUE(capture->Contains("checks failed ['!file']"));
    char buffer[4] = {};
    EXPECT_FALSE(decorator.OpenWrite("x", kOpenCreate));
    EXPECT_FALSE(decorator.OpenRead("x", 0));
    // Close() returns nothing, so its log line is the only trace of the refusal, and the total
    // below counts on it.
    decorator.Close();
    EXPECT_EQ(decorator.Read(buffer, 4), 0u);
    EXPECT_EQ(decorator.Write(buffer, 4), 0u);
    EXPECT_FALSE(decorator.FlushBuffer());
    EXPECT_EQ(decorator.GetFileSize(), -1);
    EXPECT_EQ(decorator.GetFileName(), "");
    EXPECT_EQ(decorator.GetNativeHandle(), kInvalidHandle);
    EXPECT_FALSE(decorator.IsOpen());
    EXPECT_FALSE(decorator.SetFilePosition(0, kMoveBegin));
    EXPECT_EQ(decorator.GetFilePosition(), -1);
  }
  // Twelve calls give twelve lines, and the constructor's own line makes thirteen. Both are
  // counted after the scope has ended, so an extra line from the destructor would show.
  EXPECT_EQ(capture->Count("checks failed ['file_==nullptr']"), 12u);
  EXPECT_EQ(capture->Lines().size(), 13u);  // the destructor adds nothing
}

TEST(FileUtils, RefusesEmptyNames) {
  ScopedLogCapture capture;
  EXPECT_FALSE(FileUtils::Delete(nullptr));
  EXPECT_FALSE(FileUtils::Delete(""));
  EXPECT_FALSE(FileUtils::Exists(nullptr));
  EXPECT_FALSE(FileUtils::Exists(""));
  // One name is bad in each call, so the source and the destination are shown to have checks of
  // their own, with one line each.
  EXPECT_FALSE(FileUtils::Copy("", "b"));
  EXPECT_FALSE(FileUtils::Copy("a", nullptr));
  EXPECT_FALSE(FileUtils::SetWorkingDirectory(""));
  EXPECT_EQ(capture->Count("checks failed ['!filename || !filename[0]']"), 2u);
  EXPECT_EQ(capture->Count("checks failed ['!file_name || !file_name[0]']"), 2u);
  EXPECT_EQ(capture->Count("checks failed ['!src_filename || !src_filename[0]']"), 1u);
  EXPECT_EQ(capture->Count("checks failed ['!dest_filename || !dest_filename[0]']"), 1u);
  EXPECT_EQ(capture->Count("checks failed ['!path || !path[0]']"), 1u);
}

TEST(FileUtils, ExistsForFilesAndDirectoriesOnly) {
  TempDir dir;
  const std::string file = dir.File("a.dat");
  WriteFile(file, "x");
  ScopedLogCapture capture;
  EXPECT_TRUE(FileUtils::Exists(file.c_str()));
  EXPECT_TRUE(FileUtils::Exists(dir.path().string().c_str()));
  EXPECT_FALSE(FileUtils::Exists(dir.File("missing").c_str()));
  // A missing name is an ordinary answer here, not an error, and must not fill the log.
  EXPECT_TRUE(capture->Texts().empty());
}

TEST(FileUtils, DeletesFilesButNotMissingNamesOrDirectories) {
  TempDir dir;
  const std::string file = dir.File("a.dat");
  const std::string sub = dir.File("sub");
  WriteFile(file, "x");
  std::filesystem::create_directory(sub);
  ScopedLogCapture capture;
  EXPECT_TRUE(FileUtils::Delete(file.c_str()));
  EXPECT_FALSE(FileUtils::Exists(file.c_str()));
  EXPECT_FALSE(FileUtils::Delete(file.c_str()));
  EXPECT_TRUE(capture->Contains("DeleteFile(" + file + ") failed with error 2"));
  // Linux answers 21 when asked to unlink a directory. The folder is empty, so it is its kind and
  // not its content that protects it.
  EXPECT_FALSE(FileUtils::Delete(sub.c_str()));
  EXPECT_TRUE(capture->Contains("DeleteFile(" + sub + ") failed with error 21"));
  EXPECT_TRUE(FileUtils::Exists(sub.c_str()));
}

TEST(FileUtils, CopyReplacesAnExistingDestination) {
  TempDir dir;
  const std::string source = dir.File("config.json");
  const std::string backup = dir.File("config.json.bak");
  WriteFile(source, "new");
  // The old content is longer than the new. Writing over it without truncating would leave "new"
  // followed by the rest of the old text.
  WriteFile(backup, "a much longer old content");
  EXPECT_TRUE(FileUtils::Copy(source.c_str(), backup.c_str()));
  EXPECT_EQ(ReadFile(backup), "new");
  EXPECT_EQ(ReadFile(source), "new");

  const std::string fresh = dir.File("fresh.bak");
  EXPECT_TRUE(FileUtils::Copy(source.c_str(), fresh.c_str()));
  EXPECT_EQ(ReadFile(fresh), "new");
}

TEST(FileUtils, CopyOfAMissingSourceLogsTheErrorAndItsText) {
  TempDir dir;
  const std::string source = dir.File("missing.json");
  const std::string dest = dir.File("dest.json");
  ScopedLogCapture capture;
  EXPECT_FALSE(FileUtils::Copy(source.c_str(), dest.c_str()));
  // The expected text is taken from strerror() and not written out, so the test follows the
  // wording of the platform it runs on.
  EXPECT_TRUE(capture->Contains("copy_file(" + source + ", " + dest + ") failed with error 2 [" +
                                std::strerror(2) + "]"))
      << (capture->Texts().empty() ? "" : capture->Texts()[0]);
  // A failed copy leaves no empty destination behind.
  EXPECT_FALSE(FileUtils::Exists(dest.c_str()));
}

TEST(FileUtils, SetsTheWorkingDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process. It is saved here and restored at the end,
  // so later tests do not run in a folder that is about to be removed.
  const auto before = std::filesystem::current_path();
  ScopedLogCapture capture;
  EXPECT_TRUE(FileUtils::SetWorkingDirectory(dir.path().string().c_str()));
  // The system reports the directory with symbolic links resolved, so the temporary path has to be
  // resolved too before they are compared.
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir.path()));
  const std::string missing = dir.File("missing");
  EXPECT_FALSE(FileUtils::SetWorkingDirectory(missing.c_str()));
  EXPECT_TRUE(capture->Contains("SetCurrentDirectory(" + missing + ") failed with error 2"));
  // The failed change leaves the process where the successful one had put it.
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir.path()));
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace oxel::filesystem
