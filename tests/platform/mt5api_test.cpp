// The MT5 Gateway API records byte for byte, and the search and loading of the API library.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "oxel/mt5api/library.h"
#include "oxel/mt5api/types.h"

namespace oxel::mt5api {
namespace {

// Copies the object's memory as it lies, which needs a trivially copyable record. The tests start
// from zeroed records, so fields they leave unset compare as zero bytes.
template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
  std::vector<uint8_t> bytes(sizeof(Record));
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return bytes;
}

// There is no range check, so the callers assert the total size first and stop if it is wrong.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
  return {bytes.begin() + static_cast<ptrdiff_t>(offset), bytes.begin() + static_cast<ptrdiff_t>(offset + length)};
}

TEST(Mt5ApiRecords, GatewayInfoFieldsSitAtTheirOffsets) {
  MTGatewayInfo info{};
  // Little-endian on the wire: 322 is 0x142 and gives 42 01 00 00; 3280 is 0xCD0 and gives D0 0C
  // 00 00.
  info.version = 322;
  info.version_api = 3280;
  info.name[0] = u'Q';
  // One 16-bit unit, E9 00, where UTF-8 would take two bytes; this pins the text fields to UTF-16.
  info.name[1] = u'\u00e9';
  info.copyright[0] = u'c';
  info.server_default[0] = u's';
  info.mode = 5;
  info.fields = 15;
  info.description[0] = u'd';
  info.module_id[0] = u'm';
  info.build_date[0] = u'0';
  info.build_date_api[0] = u'2';
  const auto bytes = Bytes(info);
  ASSERT_EQ(bytes.size(), 3312u);
  EXPECT_EQ(Slice(bytes, 0, 8), (std::vector<uint8_t>{0x42, 0x01, 0x00, 0x00, 0xD0, 0x0C, 0x00, 0x00}));
  EXPECT_EQ(Slice(bytes, 8, 6), (std::vector<uint8_t>{0x51, 0x00, 0xE9, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Slice(bytes, 264, 2), (std::vector<uint8_t>{0x63, 0x00}));
  EXPECT_EQ(Slice(bytes, 520, 2), (std::vector<uint8_t>{0x73, 0x00}));
  EXPECT_EQ(Slice(bytes, 2056, 8), (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Slice(bytes, 2064, 2), (std::vector<uint8_t>{0x64, 0x00}));
  EXPECT_EQ(Slice(bytes, 3088, 2), (std::vector<uint8_t>{0x6D, 0x00}));
  EXPECT_EQ(Slice(bytes, 3120, 2), (std::vector<uint8_t>{0x30, 0x00}));
  EXPECT_EQ(Slice(bytes, 3152, 2), (std::vector<uint8_t>{0x32, 0x00}));
  // The last 128 bytes, 3184 to 3312, stay zero because nothing above writes there.
  EXPECT_EQ(Slice(bytes, 3184, 128), std::vector<uint8_t>(128, 0));
}

TEST(Mt5ApiRecords, BookItemIsFiftyTwoPackedBytes) {
  // The sizes add up to 4 + 8 + 8 + 8 + 24 = 52. With natural alignment the price would move to
  // offset 8 and the record would grow to 56, so the packing is part of the format.
  const MTBookItem item{MTBookItem::kBookBuy, 1.5, -2, 10, {}};
  const std::vector<uint8_t> expected = {
      0x02, 0x00, 0x00, 0x00,                          // type: bid level
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // price 1.5
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // volume change -2
      0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // extended volume change 10
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  // Comparing whole vectors checks the size along with the content.
  EXPECT_EQ(Bytes(item), expected);
}

TEST(Mt5ApiRecords, BookDiffPlacesSymbolItemsAndCount) {
  MTBookDiff diff{};
  diff.symbol[0] = u'E';
  diff.symbol[1] = u'U';
  // Items start at 64 and are 52 bytes apart, so item 1 lies at 116 and item 127 at 6668. The
  // array therefore ends at 6720, exactly where items_total is expected.
  diff.items[1] = MTBookItem{MTBookItem::kBookSell, 0.0, 0, 0, {}};
  diff.items[127].type = MTBookItem::kBookBuy;
  // The count is plain data: item 127 lies beyond it and is still stored in its place.
  diff.items_total = 2;
  const auto bytes = Bytes(diff);
  ASSERT_EQ(bytes.size(), 6980u);
  EXPECT_EQ(Slice(bytes, 0, 6), (std::vector<uint8_t>{0x45, 0x00, 0x55, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Slice(bytes, 64 + 52, 4), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Slice(bytes, 64 + 127 * 52, 4), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Slice(bytes, 6720, 4), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Slice(bytes, 6724, 256), std::vector<uint8_t>(256, 0));
}

TEST(Mt5ApiRecords, TickHasBidAndAskAtEightAndSixteen) {
  MTTickShort tick{};
  // 2.0 and -2.0 differ just in the sign bit, the top byte being 0x40 or 0xC0, so swapped fields
  // would show.
  tick.bid = 2.0;
  tick.ask = -2.0;
  const auto bytes = Bytes(tick);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(Slice(bytes, 8, 16), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  //
                                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}));
}

TEST(Mt5ApiLibrary, SearchesTheProgramFolderThenUpToFiveParentsThenTheBareName) {
  // Two places per folder, the folder itself and then its libs. The program folder and five
  // parents make 6 folders and 12 paths, and the bare name is the thirteenth; /a and the root are
  // out of reach.
  const std::vector<std::string> expected = {
      "/a/b/c/d/e/f/g/MT5APIGateway64.so", "/a/b/c/d/e/f/g/libs/MT5APIGateway64.so",
      "/a/b/c/d/e/f/MT5APIGateway64.so",   "/a/b/c/d/e/f/libs/MT5APIGateway64.so",
      "/a/b/c/d/e/MT5APIGateway64.so",     "/a/b/c/d/e/libs/MT5APIGateway64.so",
      "/a/b/c/d/MT5APIGateway64.so",       "/a/b/c/d/libs/MT5APIGateway64.so",
      "/a/b/c/MT5APIGateway64.so",         "/a/b/c/libs/MT5APIGateway64.so",
      "/a/b/MT5APIGateway64.so",           "/a/b/libs/MT5APIGateway64.so",
      "MT5APIGateway64.so",
  };
  EXPECT_EQ(LibraryCandidates("/a/b/c/d/e/f/g/mt5_gateway"), expected);
  // Near the root the search ends at the root.
  EXPECT_EQ(LibraryCandidates("/opt/mt5_gateway"),
            (std::vector<std::string>{"/opt/MT5APIGateway64.so", "/opt/libs/MT5APIGateway64.so",
                                      "/MT5APIGateway64.so", "/libs/MT5APIGateway64.so", "MT5APIGateway64.so"}));
  // Without a program path there is no folder to start from, and the bare name leaves the search
  // to the dynamic loader.
  EXPECT_EQ(LibraryCandidates(""), std::vector<std::string>{"MT5APIGateway64.so"});
}

// Gives a test its own folder tree, named after the process id so that parallel test processes do
// not collide. SetUp first removes what an aborted run with the same id may have left.
class LibraryFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) / ("mt5api_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "a" / "b" / "c");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The program file is not created; its path just tells the search where to begin.
  std::string Executable() const { return (root_ / "a" / "b" / "c" / "mt5_gateway").string(); }

  std::filesystem::path root_;
};

TEST_F(LibraryFolders, LoadsTheLibraryFromTheLibsFolderOfAParent) {
  // Two levels above the program folder c, so the search has to pass c, b and a themselves and the
  // libs of c and b before it gets here.
  std::filesystem::create_directories(root_ / "a" / "libs");
  std::filesystem::copy_file(OXEL_STANDIN_LIBRARY, root_ / "a" / "libs" / kLibraryName);
  Mt5ApiLibrary library;
  ASSERT_EQ(library.Load(Executable()), MT_RET_OK);
  EXPECT_EQ(library.path(), (root_ / "a" / "libs" / kLibraryName).string());
  ASSERT_NE(library.version(), nullptr);
  uint32_t version = 0;
  EXPECT_EQ(library.version()(&version, nullptr, 0), MT_RET_OK);
  EXPECT_NE(version, 0u);
  EXPECT_EQ(library.Load(Executable()), MT_RET_ERR_STATE) << "already loaded";
  library.Free();
  EXPECT_FALSE(library.IsLoaded());
  // Free also clears the function pointers, which would otherwise point into unloaded code.
  EXPECT_EQ(library.create(), nullptr);
}

TEST_F(LibraryFolders, NoLibraryOrOneWithoutTheExportsIsNotFound) {
  // The search ends with the bare name, which the loader resolves to a copy this process already
  // holds: an earlier test's library can stay resident after it is freed.
  if (void* resident = ::dlopen(kLibraryName, RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(resident);
    // RTLD_NOLOAD yields a handle just for a library already in the process, and takes a reference
    // that dlclose has given back.
    GTEST_SKIP() << "the library is still resident from an earlier test of this process";
  }
  Mt5ApiLibrary library;
  EXPECT_EQ(library.Load(Executable()), MT_RET_ERR_NOTFOUND);
  EXPECT_FALSE(library.IsLoaded());
  // Every place is accounted for: the folders' files are not there, the bare name with the loader's
  // own words.
  const std::vector<std::string> candidates = LibraryCandidates(Executable());
  ASSERT_EQ(library.attempts().size(), candidates.size());
  // Leaves out the last entry, the bare name, which gets a different reason. Writing i + 1 on the
  // left avoids the wrap-around of size() - 1 on an empty list.
  for (size_t i = 0; i + 1 < candidates.size(); ++i) {
    EXPECT_EQ(library.attempts()[i].path, candidates[i]);
    EXPECT_EQ(library.attempts()[i].reason, "not there") << candidates[i];
  }
  EXPECT_EQ(library.attempts().back().path, kLibraryName);
  EXPECT_NE(library.attempts().back().reason.find("cannot open shared object file"), std::string::npos)
      << library.attempts().back().reason;

  // A damaged file: the loader's reason, and the search goes on.
  const std::filesystem::path damaged = root_ / "a" / "b" / "c" / kLibraryName;
  // The temporary stream closes at the end of the statement, so the text is on disk before Load.
  // Its 13 bytes are shorter than an ELF header, hence the loader's reason below.
  std::ofstream(damaged) << "not a library";
  EXPECT_EQ(library.Load(Executable()), MT_RET_ERR_NOTFOUND);
  ASSERT_EQ(library.attempts().size(), candidates.size());
  EXPECT_EQ(library.attempts()[0].path, damaged.string());
  EXPECT_EQ(library.attempts()[0].reason, "file too short") << "the loader's reason, without the path again";
  // copy_file refuses an existing destination, so the damaged file has to go before the next copy.
  std::filesystem::remove(damaged);

  // A shared library of another kind under the expected name.
  const std::filesystem::path other = "/lib/x86_64-linux-gnu/libz.so.1";
  // This path belongs to Debian-style x86-64 systems; elsewhere the rest of the test is skipped.
  if (!std::filesystem::exists(other)) GTEST_SKIP() << "no shared library to stand for a wrong one";
  std::filesystem::copy_file(other, damaged);
  EXPECT_EQ(library.Load(Executable()), MT_RET_ERR_NOTFOUND);
  EXPECT_FALSE(library.IsLoaded());
  ASSERT_EQ(library.attempts().size(), 1u) << "a library without the exports ends the search";
  EXPECT_EQ(library.attempts()[0].reason, "it lacks the export MTGatewayVersion");
}

}  // namespace
}  // namespace oxel::mt5api
