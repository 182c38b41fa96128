/*
 * Pins how log file names are made: calendar times are broken down in UTC, a template is filled
 * from a time and an index, and the index survives in a small binary file. The formatter and the
 * index storage are first driven alone, then joined through the provider, which asks the storage
 * for the index and the system clock for the time. A refused call shows itself twice, as an empty
 * name or false and as a log line, so the tests check both. Index tests work in a temporary folder
 * and compare the raw bytes on disk.
 */
#include "oxel/core/file_name_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "oxel/core/datetime.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::filesystem {
namespace {

using datetime::DateTime;
using datetime::UtcTime;
using testing::ReadFile;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::WriteFile;

// Does no checking of its own, so impossible dates such as At(2024, 4, 31) can be built and handed
// to IsValid() or to the formatter. Parts left out are zero, which makes At(2024, 5, 3) midnight.
DateTime At(int64_t year, uint32_t month, uint32_t day, uint32_t hour = 0, uint32_t minute = 0, uint32_t second = 0,
            uint32_t millisecond = 0) {
  return DateTime::FromUtc(UtcTime{year, month, day, hour, minute, second, millisecond});
}

// Takes the time as an argument instead of reading the clock, so expected names can be written out
// in full. A new formatter per call keeps one case's template from leaking into the next. A
// template refused at SetFileNameTemplate() fails the test here, so the refusals tested through
// this helper come from GetFileName().
std::string Fill(const std::string& filename_template, uint32_t index, DateTime when) {
  FileNameFormatter formatter;
  EXPECT_TRUE(formatter.SetFileNameTemplate(filename_template.c_str()));
  return formatter.GetFileName(index, when);
}

// Builds the four bytes an index file starts with, lowest byte first: 256 gives 00 01 00 00. The
// braces make a string of exactly four characters, so zero bytes are kept and do not end it.
std::string IndexFileBytes(uint32_t index) {
  return std::string{static_cast<char>(index), static_cast<char>(index >> 8), static_cast<char>(index >> 16),
                     static_cast<char>(index >> 24)};
}

// ---- DateTime ----

TEST(DateTime, BreaksPointsDownIntoUtcCalendarTime) {
  struct Case {
    int64_t milliseconds;
    UtcTime utc;
  };
  // The leap day can be checked by hand: 951'782'400'000 / 86'400'000 is 11016 days, of which
  // 10957 lead up to 1 January 2000 and 31 fill January, leaving 28, which is the 29th of February
  // counted from zero.
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0}},
      {951'782'400'000, {2000, 2, 29, 0, 0, 0, 0}},          // leap day of a year divisible by 400
      {946'684'799'999, {1999, 12, 31, 23, 59, 59, 999}},    // last millisecond of a century
      {1'714'745'109'250, {2024, 5, 3, 14, 5, 9, 250}},
      {4'107'542'400'000, {2100, 3, 1, 0, 0, 0, 0}},         // 2100 has no 29 February
  };
  for (const auto& c : cases) {
    const UtcTime utc = DateTime(c.milliseconds).ToUtc();
    EXPECT_EQ(utc.year, c.utc.year) << c.milliseconds;
    EXPECT_EQ(utc.month, c.utc.month) << c.milliseconds;
    EXPECT_EQ(utc.day, c.utc.day) << c.milliseconds;
    EXPECT_EQ(utc.hour, c.utc.hour) << c.milliseconds;
    EXPECT_EQ(utc.minute, c.utc.minute) << c.milliseconds;
    EXPECT_EQ(utc.second, c.utc.second) << c.milliseconds;
    EXPECT_EQ(utc.millisecond, c.utc.millisecond) << c.milliseconds;
    // Goes back the other way, from the parts to the same count of milliseconds, so the two
    // conversions are held to one table.
    EXPECT_EQ(DateTime::FromUtc(c.utc).milliseconds(), c.milliseconds);
  }
}

TEST(DateTime, IsValidOnlyFrom1970OnAndForRealCalendarTimes) {
  // A default DateTime is not the epoch: it is invalid, while zero milliseconds is a valid time.
  EXPECT_FALSE(DateTime().IsValid());
  EXPECT_FALSE(DateTime(-1).IsValid());
  EXPECT_TRUE(DateTime(0).IsValid());
  EXPECT_TRUE(DateTime::Now().IsValid());
  EXPECT_FALSE(At(1969, 12, 31).IsValid());
  // An impossible date has to stay recognisable after FromUtc(). If 29 February 2023 were rolled
  // over into 1 March, this would pass as valid.
  EXPECT_FALSE(At(2023, 2, 29).IsValid());
  EXPECT_TRUE(At(2024, 2, 29).IsValid());
  EXPECT_FALSE(At(2024, 4, 31).IsValid());
  EXPECT_FALSE(At(2024, 13, 1).IsValid());
  // Hour 24 and, below, millisecond 1000 are one past the last allowed value.
  EXPECT_FALSE(At(2024, 1, 1, 24).IsValid());
  EXPECT_FALSE(At(2024, 1, 1, 0, 0, 0, 1000).IsValid());
}

// ---- FileNameFormatter ----

TEST(FileNameFormatter, FillsTokensZeroPaddedToTheirWidthInUtc) {
  // Month, day, minute and second have one digit here, so missing zero padding would show in the
  // names.
  const DateTime when = At(2024, 5, 3, 14, 5, 9);
  struct Case {
    const char* filename_template;
    uint32_t index;
    const char* name;
  };
  // In the last case "{{" gives "{", then "{YYYY}" gives 2024, and the remaining "}" stands
  // outside a token and is copied: "x{2024}". Index tokens are filled up to their width, and
  // 999999 is the largest value the widest one can hold.
  const Case cases[] = {
      {"/var/log/gateway/mt5_gateway.log", 7, "/var/log/gateway/mt5_gateway.log"},
      {"log_{YYYY}{MM}{DD}_{iii}.txt", 7, "log_20240503_007.txt"},
      {"{YY}-{hh}{mm}{ss}", 0, "24-140509"},
      {"{i}|{ii}|{iii}|{iiii}|{iiiii}|{iiiiii}", 7, "7|07|007|0007|00007|000007"},
      {"{iiiiii}", 999999, "999999"},
      {"{i}", 9, "9"},
      {"{MM}{MM}{YYYY}", 0, "05052024"},
      {"a}b{DD}c}", 0, "a}b03c}"},          // a "}" outside a token is literal
      {"{{YYYY}", 0, "{YYYY}"},             // "{{" is a literal "{"
      {"x{{{YYYY}}", 0, "x{2024}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fill(c.filename_template, c.index, when), c.name) << c.filename_template;

  // Two-digit years are padded as well: 2009 leaves 9, written as "09".
  EXPECT_EQ(Fill("{YY}", 0, At(2009, 1, 1)), "09");
  EXPECT_EQ(Fill("{YYYY}{MM}{DD}{hh}{mm}{ss}", 0, DateTime(0)), "19700101000000");
}

TEST(FileNameFormatter, RefusesInvalidTokensWithAnEmptyName) {
  const DateTime when = At(2024, 5, 3);
  struct Case {
    const char* filename_template;
    uint32_t index;
    const char* token;
  };
  // A token runs from its "{" to the next "}", with whatever lies between taken as its name. That
  // is why "{a{YYYY}" is reported as the token "a{YYYY" and the inner brace does not start a new
  // one. An index that does not fit is refused, not cut: 10 in "{i}" gives no name at all, where
  // cutting it could repeat an earlier name.
  const Case cases[] = {
      {"log_{yyyy}.txt", 0, "yyyy"},        // tokens are case-sensitive
      {"log_{Mm}.txt", 0, "Mm"},
      {"log_{}.txt", 0, ""},
      {"log_{date}.txt", 0, "date"},
      {"log_{iiiiiii}.txt", 0, "iiiiiii"},  // no seven-digit index
      {"log_{i}.txt", 10, "i"},             // index too wide for its token
      {"log_{iii}.txt", 1000, "iii"},
      {"log_{iiiiii}.txt", IFileNameProvider::kInvalidIndex, "iiiiii"},
      {"{a{YYYY}", 0, "a{YYYY"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier case cannot satisfy the check.
    ScopedLogCapture capture;
    EXPECT_EQ(Fill(c.filename_template, c.index, when), "") << c.filename_template;
    EXPECT_TRUE(capture->Contains("invalid token '" + std::string(c.token) + "' in file name template [" +
                                  c.filename_template + "]"))
        << c.filename_template;
  }
}

TEST(FileNameFormatter, RefusesAYearTooWideForItsToken) {
  ScopedLogCapture capture;
  // The year 10000 needs five digits and "{YYYY}" has four. "{YY}" still works below because it
  // takes only the last two digits, here "00".
  EXPECT_EQ(Fill("{YYYY}", 0, At(10000, 1, 1)), "");
  EXPECT_TRUE(capture->Contains("invalid token 'YYYY' in file name template [{YYYY}]"));
  EXPECT_EQ(Fill("{YY}", 0, At(10000, 1, 1)), "00");
}

TEST(FileNameFormatter, RefusesAnOpenBraceWithoutItsClose) {
  ScopedLogCapture capture;
  EXPECT_EQ(Fill("log_{YYYY.txt", 0, At(2024, 5, 3)), "");
  EXPECT_TRUE(capture->Contains("'}' is missing"));
}

TEST(FileNameFormatter, RefusesAnInvalidPointInTimeAndAnEmptyTemplate) {
  ScopedLogCapture capture;
  FileNameFormatter formatter;
  // Null and empty are caught by one check, hence the count of two for the same text. The
  // formatter stays usable and takes a good template afterwards.
  EXPECT_FALSE(formatter.SetFileNameTemplate(nullptr));
  EXPECT_FALSE(formatter.SetFileNameTemplate(""));
  EXPECT_EQ(capture->Count("checks failed ['!filename_template || !filename_template[0]']"), 2u);

  ASSERT_TRUE(formatter.SetFileNameTemplate("log.txt"));
  // The template has no token, yet the name is refused: the time is checked whether or not the
  // template uses it.
  EXPECT_EQ(formatter.GetFileName(0, DateTime(-5)), "");
  EXPECT_TRUE(capture->Contains("checks failed ['!datetime.IsValid()']"));
}

TEST(FileNameFormatter, AnEscapedPlainPathYieldsItselfWhateverBracesItHolds) {
  const char* paths[] = {
      "/opt/gw/gateway.log", "/opt/{gw}/gate{way.log", "/opt/gw}/{{x}}/a{.log",
      "/opt/{YYYY}/{i}.log", "{",                      "}{",
  };
  for (const char* path : paths) {
    ScopedLogCapture capture;
    // Index 42 would be refused by an unescaped "{i}", so the path holding that token also proves
    // that escaping switches tokens off.
    EXPECT_EQ(Fill(FileNameFormatter::EscapeLiteral(path), 42, At(2024, 5, 3)), path);
    EXPECT_TRUE(capture->Texts().empty()) << path;
  }
  // Only "{" is doubled. A "}" outside a token is already literal, and doubling it would put a
  // second one into the name.
  EXPECT_EQ(FileNameFormatter::EscapeLiteral("a{b}c{{"), "a{{b}c{{{{");
}

// ---- FileNameIndexStorage ----

TEST(FileNameIndexStorage, CreatesAMissingIndexFileHoldingTheInitialIndex) {
  TempDir dir;
  const std::string path = dir.File("log.idx");
  FileNameIndexStorage storage;
  // Before a path is set the index is kInvalidIndex, which marks the storage as not loaded.
  EXPECT_EQ(storage.GetIndex(), IFileNameProvider::kInvalidIndex);
  ASSERT_TRUE(storage.SetIndexPath(path.c_str(), 0x01020304));
  EXPECT_EQ(storage.GetIndex(), 0x01020304u);
  EXPECT_EQ(ReadFile(path), std::string("\x04\x03\x02\x01", 4));  // little-endian
}

TEST(FileNameIndexStorage, AnExistingIndexFileWinsOverTheInitialIndex) {
  TempDir dir;
  const std::string path = dir.File("log.idx");
  // The stored 12 must win over the 5 passed in; otherwise a restart would begin numbering again
  // and reuse names. Loading must also leave the file as it was, trailing bytes included.
  WriteFile(path, IndexFileBytes(12) + "trailer");
  FileNameIndexStorage storage;
  ASSERT_TRUE(storage.SetIndexPath(path.c_str(), 5));
  EXPECT_EQ(storage.GetIndex(), 12u);
  EXPECT_EQ(ReadFile(path), IndexFileBytes(12) + "trailer");
}

TEST(FileNameIndexStorage, IncrementStoresTheNextIndexAndKeepsLaterBytes) {
  TempDir dir;
  const std::string path = dir.File("log.idx");
  // Going from 255 to 256 carries into the second byte, FF 00 00 00 becoming 00 01 00 00, so
  // writing just the low byte would be noticed. The trailer shows that the file is not truncated.
  WriteFile(path, IndexFileBytes(255) + "trailer");
  FileNameIndexStorage storage;
  ASSERT_TRUE(storage.SetIndexPath(path.c_str(), 0));
  ASSERT_TRUE(storage.IncrementIndex());
  EXPECT_EQ(storage.GetIndex(), 256u);
  EXPECT_EQ(ReadFile(path), IndexFileBytes(256) + "trailer");

  // A second storage reads the file afresh, which proves that the new index reached the disk and
  // not only memory.
  FileNameIndexStorage reloaded;
  ASSERT_TRUE(reloaded.SetIndexPath(path.c_str(), 0));
  EXPECT_EQ(reloaded.GetIndex(), 256u);
}

TEST(FileNameIndexStorage, RefusesToStartWithoutAValidInitialIndexOrPath) {
  TempDir dir;
  const std::string path = dir.File("log.idx");
  ScopedLogCapture capture;
  FileNameIndexStorage storage;
  EXPECT_FALSE(storage.SetIndexPath(nullptr, 0));
  EXPECT_FALSE(storage.SetIndexPath("", 0));
  EXPECT_EQ(capture->Count("checks failed ['!index_path || !index_path[0]']"), 2u);

  // The invalid initial index is refused before the file is created, so no file with an unusable
  // index is left behind.
  EXPECT_FALSE(storage.SetIndexPath(path.c_str(), IFileNameProvider::kInvalidIndex));
  EXPECT_TRUE(capture->Contains("checks failed ['initial_index == IFileNameProvider::kInvalidIndex']"));
  EXPECT_TRUE(capture->Contains("LoadIndex() failed"));
  EXPECT_FALSE(std::filesystem::exists(path));

  // After the failed starts the index is still invalid, and incrementing must refuse instead of
  // counting on from the marker value.
  EXPECT_FALSE(storage.IncrementIndex());
  EXPECT_TRUE(capture->Contains("checks failed ['current_index_ == IFileNameProvider::kInvalidIndex']"));
}

TEST(FileNameIndexStorage, RefusesAnIndexFileThatHoldsNoWholeIndex) {
  TempDir dir;
  const std::string path = dir.File("log.idx");
  // Empty, too short, and whole but holding the invalid marker. None of them is replaced by the
  // initial index 3: a damaged file is kept as found and the start fails.
  const std::string contents[] = {"", "\x01\x02", IndexFileBytes(IFileNameProvider::kInvalidIndex)};
  for (const auto& content : contents) {
    WriteFile(path, content);
    ScopedLogCapture capture;
    FileNameIndexStorage storage;
    EXPECT_FALSE(storage.SetIndexPath(path.c_str(), 3)) << content.size();
    EXPECT_TRUE(capture->Contains("cannot read index from the file '" + path + "'"));
    EXPECT_EQ(storage.GetIndex(), IFileNameProvider::kInvalidIndex);
    EXPECT_EQ(ReadFile(path), content);
  }
}

TEST(FileNameIndexStorage, RefusesAnIndexPathThatIsNoFile) {
  TempDir dir;
  const std::string folder = dir.File("folder");
  std::filesystem::create_directory(folder);
  const std::string under_a_file = dir.File("plain") + "/log.idx";
  WriteFile(dir.File("plain"), "x");
  const std::string missing_folder = dir.File("missing") + "/log.idx";

  // A folder, a path that leads through a plain file, and a path in a folder that does not exist.
  // They fail at opening, before any index is read.
  for (const std::string& path : {folder, under_a_file, missing_folder}) {
    ScopedLogCapture capture;
    FileNameIndexStorage storage;
    EXPECT_FALSE(storage.SetIndexPath(path.c_str(), 3)) << path;
    EXPECT_TRUE(capture->Contains("cannot open file '" + path + "'")) << path;
    EXPECT_TRUE(capture->Contains("LoadIndex() failed")) << path;
  }
}

// Runs `body` where the folder `locked` cannot be entered: as root, in a child process that has given
// up its privileges; otherwise with the folder's permissions taken away for the call.
bool RunLockedOut(const std::string& locked, const std::function<bool()>& body) {
  // An ordinary user is bound by the folder's mode, so the body can run in this process. The mode
  // is put back before returning, because the caller still reads the file inside.
  if (::geteuid() != 0) {
    ::chmod(locked.c_str(), 0);
    const bool result = body();
    ::chmod(locked.c_str(), 0700);
    return result;
  }
  ::chmod(locked.c_str(), 0700);
  const pid_t child = ::fork();
  // The child leaves through _exit(), so it neither returns into the test runner nor flushes
  // buffers copied from the parent. The alarm ends it if the body hangs.
  if (child == 0) {
    ::alarm(30);
    const uid_t nobody = 65534;
    // The group goes first: once the user id is given up, the process no longer has the right to
    // change its group.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  // A child ended by a signal, the alarm included, counts as failure, as does any exit code but 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileNameIndexStorage, APermissionErrorIsARefusalNotACrash) {
  TempDir dir;
  const std::string locked = dir.File("locked");
  std::filesystem::create_directory(locked);
  const std::string path = locked + "/log.idx";
  WriteFile(path, IndexFileBytes(9));

  // The body sums up its checks in one bool because it may run in a child process, where a failed
  // EXPECT would not reach this test's result.
  const bool refused_cleanly = RunLockedOut(locked, [&] {
    ScopedLogCapture capture;
    FileNameIndexStorage storage;
    return !storage.SetIndexPath(path.c_str(), 1) && capture->Contains("cannot open file '" + path + "'") &&
           capture->Contains("failed with error 13") && storage.GetIndex() == IFileNameProvider::kInvalidIndex;
  });
  EXPECT_TRUE(refused_cleanly);
  EXPECT_EQ(ReadFile(path), IndexFileBytes(9));  // the stored index was not overwritten
}

// ---- FileNameProvider ----

std::unique_ptr<FileNameProvider> MakeProvider() {
  return std::make_unique<FileNameProvider>(std::make_unique<FileNameFormatter>(),
                                            std::make_unique<FileNameIndexStorage>());
}

TEST(FileNameProvider, FillsIndexTokensWithZeroWithoutAnIndexPath) {
  auto provider = MakeProvider();
  // An empty index path means that no index is kept: the initial index 7 is ignored, index tokens
  // become zeros, and IncrementIndex() succeeds without changing the name.
  ASSERT_TRUE(provider->SetFileNameFormat("log_{iii}.txt", "", 7));
  EXPECT_EQ(provider->GetFileName(), "log_000.txt");
  EXPECT_TRUE(provider->IncrementIndex());
  EXPECT_EQ(provider->GetFileName(), "log_000.txt");
}

TEST(FileNameProvider, TakesTheIndexFromTheIndexFileAndAdvancesIt) {
  TempDir dir;
  const std::string index_path = dir.File("log.idx");
  auto provider = MakeProvider();
  // The index file does not exist yet, so numbering starts from the given 7. After the increment,
  // memory and file both hold 8.
  ASSERT_TRUE(provider->SetFileNameFormat("log_{iii}.txt", index_path.c_str(), 7));
  EXPECT_EQ(provider->GetFileName(), "log_007.txt");
  ASSERT_TRUE(provider->IncrementIndex());
  EXPECT_EQ(provider->GetFileName(), "log_008.txt");
  EXPECT_EQ(ReadFile(index_path), IndexFileBytes(8));
}

TEST(FileNameProvider, FillsTheDateOfTheSystemClock) {
  auto provider = MakeProvider();
  // A null index path is accepted just like an empty one.
  ASSERT_TRUE(provider->SetFileNameFormat("{YYYY}{MM}{DD}", nullptr, 0));
  // The day may change between the readings: the name must be that of one of them.
  const auto day_of = [](DateTime when) {
    // 3 May 2024 becomes 20240000 + 500 + 3 = 20240503, the same digits the template yields,
    // without any padding code.
    const UtcTime t = when.ToUtc();
    return std::to_string(t.year * 10000 + t.month * 100 + t.day);
  };
  const std::string before = day_of(DateTime::Now());
  const std::string name = provider->GetFileName();
  const std::string after = day_of(DateTime::Now());
  EXPECT_TRUE(name == before || name == after) << name;
}

TEST(FileNameProvider, RefusesAnEmptyTemplateAndAnUnusableIndexPath) {
  TempDir dir;
  ScopedLogCapture capture;
  auto provider = MakeProvider();
  EXPECT_FALSE(provider->SetFileNameFormat(nullptr, "", 0));
  EXPECT_FALSE(provider->SetFileNameFormat("", "", 0));
  // The log text is matched to the letter, spacing included, so rewording the check in the code
  // breaks this line.
  EXPECT_EQ(capture->Count("checks failed ['!filename_format|| !filename_format[0]']"), 2u);

  const std::string index_path = dir.File("missing") + "/log.idx";
  EXPECT_FALSE(provider->SetFileNameFormat("log_{i}.txt", index_path.c_str(), 0));
  EXPECT_TRUE(capture->Contains("SetIndexPath(" + index_path + ") failed"));

  // Missing parts are accepted by the constructor and reported on use, as false or an empty name
  // instead of a crash.
  FileNameProvider without_parts(nullptr, nullptr);
  EXPECT_FALSE(without_parts.SetFileNameFormat("log.txt", "", 0));
  EXPECT_TRUE(capture->Contains("checks failed ['!filename_formatter_']"));
  EXPECT_EQ(without_parts.GetFileName(), "");
}

}  // namespace
}  // namespace oxel::filesystem
