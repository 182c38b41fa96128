// The description resources of the built mt5_gateway executable, read back from its ELF section the
// way a tool of the MT5 platform would: without running the program.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::string;

// The whole file in one read: the executable runs to hundreds of megabytes with its debug information,
// which a character-by-character copy takes tens of seconds to read under the sanitizers.
Bytes ReadFile(const std::string& path) {
  // Opened at its end, so that the position tellg reports is the file's size.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  // A file that does not open counts as -1 and is handled like an empty one: the result is empty
  // bytes, in which Section finds no header and so answers nullopt.
  const std::streamoff size = file ? std::streamoff{file.tellg()} : -1;
  if (size <= 0) return {};
  Bytes bytes(static_cast<size_t>(size), '\0');
  file.seekg(0);
  file.read(bytes.data(), size);
  // Cut to what was really read, so that a short read does not leave a tail of zero bytes that
  // looks like content.
  bytes.resize(static_cast<size_t>(file.gcount()));
  return bytes;
}

// Reads a T at a byte offset, or nullopt when it would reach past the end. The offset is compared
// first, so the subtraction cannot wrap: with 10 bytes, offset 8 and a 4-byte T, 10 - 8 = 2 is too
// few. The bytes are copied because an offset taken from a file need not be aligned for T.
template <typename T>
std::optional<T> At(const Bytes& bytes, uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// PNG numbers have their highest byte first: 00 00 01 68 gives 360. There is no bounds check here,
// so the caller must know that four bytes follow the offset. The unsigned pointer keeps bytes from
// 0x80 up from being sign-extended.
uint32_t U32BigEndian(const Bytes& bytes, size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The contents of the ELF64 section `name`; nullopt when the file has none or is no ELF64 file.
std::optional<Bytes> Section(const Bytes& elf, const std::string& name) {
  const auto header = At<Elf64_Ehdr>(elf, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  // The header of the section that holds the section names. One factor is widened first, as two
  // 16-bit values multiplied as int could overflow.
  const auto names = At<Elf64_Shdr>(elf, header->e_shoff + uint64_t{header->e_shstrndx} * header->e_shentsize);
  if (!names) return std::nullopt;
  for (uint16_t i = 0; i < header->e_shnum; ++i) {
    const auto section = At<Elf64_Shdr>(elf, header->e_shoff + uint64_t{i} * header->e_shentsize);
    // The name must start inside the file. The strcmp below may then run to the string's own
    // terminator at most, even when the name table is cut short.
    if (!section || names->sh_offset + section->sh_name >= elf.size()) return std::nullopt;
    if (std::strcmp(elf.c_str() + names->sh_offset + section->sh_name, name.c_str()) != 0) continue;
    // Checked before substr, which would silently shorten a section that runs past the end and
    // would throw for an offset beyond it.
    if (section->sh_offset > elf.size() || elf.size() - section->sh_offset < section->sh_size) return std::nullopt;
    return elf.substr(section->sh_offset, section->sh_size);
  }
  return std::nullopt;
}

struct Resource {
  std::string type;
  uint32_t language = 0;
  Bytes data;
};

// The resources of the description section by id; empty when its directory is malformed.
std::map<uint32_t, Resource> Resources(const Bytes& section) {
  std::map<uint32_t, Resource> resources;
  const auto count = At<uint32_t>(section, 8);
  if (section.compare(0, 8, "OXDESC01") != 0 || !count) return {};
  // The count is at byte 8 and the entries of 32 bytes start at byte 16: 16 bytes of type text,
  // then id, language, data offset and size. Entry 2 starts at 16 + 2 * 32 = 80, so its id is at
  // 96. Data offsets count from the start of the section.
  for (uint32_t i = 0; i < *count; ++i) {
    const uint64_t at = 16 + uint64_t{i} * 32;
    const auto id = At<uint32_t>(section, at + 16);
    const auto language = At<uint32_t>(section, at + 20);
    const auto offset = At<uint32_t>(section, at + 24);
    const auto size = At<uint32_t>(section, at + 28);
    // One entry that is cut off or points outside the section discards the whole result, so a test
    // does not go on with part of the directory.
    if (!id || !language || !offset || !size || *offset > section.size() || section.size() - *offset < *size) return {};
    Resource& resource = resources[*id];
    // The length is limited because a type text that fills all 16 bytes has no terminator. The
    // fields read above lie behind the text, so its bytes are known to be inside the section.
    resource.type = std::string(section.c_str() + at, strnlen(section.c_str() + at, 16));
    resource.language = *language;
    resource.data = section.substr(*offset, *size);
  }
  return resources;
}

// What ReadPng gathers. The numbers stay 0 unless an IHDR chunk of 13 bytes is met, which then
// fails the size checks of the test.
struct Png {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  std::vector<std::string> chunks;
  std::string xmp;  // the text of the iTXt chunk "XML:com.adobe.xmp"
};

// Walks the chunks of a PNG; nullopt when the signature or a chunk's length is wrong.
std::optional<Png> ReadPng(const Bytes& bytes) {
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Png png;
  for (size_t at = 8; at < bytes.size();) {
    // A chunk takes 12 bytes besides its data: length, type and checksum, four each. The checksum
    // is stepped over without being verified.
    if (bytes.size() - at < 12) return std::nullopt;
    const uint32_t length = U32BigEndian(bytes, at);
    if (bytes.size() - at - 12 < length) return std::nullopt;
    const std::string kind = bytes.substr(at + 4, 4);
    const Bytes data = bytes.substr(at + 8, length);
    png.chunks.push_back(kind);
    if (kind == "IHDR" && length == 13) {
      png.width = U32BigEndian(data, 0);
      png.height = U32BigEndian(data, 4);
      png.bit_depth = static_cast<unsigned char>(data[8]);
      png.colour_type = static_cast<unsigned char>(data[9]);
    }
    // The array's size counts its terminating zero, 18 bytes in all, so the comparison also
    // requires the keyword to end there. The language tag then starts at 18 + 2 = 20; with an
    // empty tag and an empty translated keyword the text starts at 22.
    constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
    if (kind == "iTXt" && data.compare(0, sizeof(kXmpKeyword), std::string(kXmpKeyword, sizeof(kXmpKeyword))) == 0) {
      // keyword, 0, compression flag, method, language tag, 0, translated keyword, 0, text
      size_t text = sizeof(kXmpKeyword) + 2;
      text = data.find('\0', text) + 1;
      text = data.find('\0', text) + 1;
      png.xmp = data.substr(text);
    }
    at += 12 + length;
  }
  return png;
}

class Description : public ::testing::Test {
 protected:
  // Runs once for the suite, so the large executable is read a single time. A missing section
  // leaves the pointer null, which SetUp reports; a malformed directory gives an empty map
  // instead, and Get then throws.
  static void SetUpTestSuite() {
    const std::optional<Bytes> section = Section(ReadFile(OXEL_MT5_GATEWAY_PATH), ".mt5_description");
    if (section) resources_ = new std::map<uint32_t, Resource>(Resources(*section));
  }
  static void TearDownTestSuite() {
    delete resources_;
    resources_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(resources_) << "no .mt5_description section in " << OXEL_MT5_GATEWAY_PATH; }

  static const Resource& Get(uint32_t id) { return resources_->at(id); }

  static std::map<uint32_t, Resource>* resources_;
};
std::map<uint32_t, Resource>* Description::resources_ = nullptr;

TEST_F(Description, HoldsSixResourcesOfTypeDescriptionInUsEnglish) {
  std::vector<uint32_t> ids;
  // The map iterates by ascending id, so the comparison below does not depend on the order of the
  // entries in the section.
  for (const auto& [id, resource] : *resources_) {
    ids.push_back(id);
    EXPECT_EQ(resource.type, "DESCRIPTION") << id;
    EXPECT_EQ(resource.language, 1033u) << id;
    EXPECT_FALSE(resource.data.empty()) << id;
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{999, 1000, 1001, 1002, 1003, 1004}));
}

TEST_F(Description, ModuleDescriptionHasEveryKeyInOrderWithItsValueAndCrLfLineEnds) {
  const Bytes& text = Get(999).data;
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the last line ends with CR LF too";
  std::vector<std::pair<std::string, std::string>> pairs;
  // Takes one line per round and steps over its CR LF: "FeedVersion=322" has 15 characters, so the
  // next line starts at 17.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, Bytes::npos) << "a line without CR LF at " << at;
    const std::string line = text.substr(at, end - at);
    // Catches a lone CR or LF, which the search for the pair passes over.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    // Split at the first equals sign, so a value may itself contain one.
    const size_t equals = line.find('=');
    ASSERT_NE(equals, std::string::npos) << line;
    pairs.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    at = end + 2;
  }
  // Read as unsigned char, since a negative char would pass the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80) << "plain ASCII";

  // The values the gateway's information record carries (version 322, API version 3280, the name,
  // the build dates); the modes are 7 here although the record carries 5.
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"FeedVersion", "322"},
      {"FeedBuildDate", "03 May 2024"},
      {"FeedAPIVersion", "3280"},
      {"FeedAPIBuildDate", "29 Apr 2022"},
      {"FeedModuleID", "DE5VIVIR64"},
      {"FeedName", "Quorvane MT5 Gateway"},
      {"FeedCopyright", ""},
      {"FeedServer", ""},
      {"FeedLogin", ""},
      {"FeedPassword", ""},
      {"FeedParameters", ""},
      {"FeedModes", "7"},
      {"FeedFields", "15"},
      {"FeedDescription", ""},
  };
  // The counts must agree before the loop, which indexes both lists with one counter.
  ASSERT_EQ(pairs.size(), fixed.size());
  for (size_t i = 0; i < fixed.size(); ++i) {
    EXPECT_EQ(pairs[i].first, fixed[i].first) << "key " << i;
    // The build's own wording: the notice line, the server and the sentence are set, the rest as given.
    if (fixed[i].first == "FeedCopyright" || fixed[i].first == "FeedDescription") {
      EXPECT_FALSE(pairs[i].second.empty()) << fixed[i].first;
    } else if (fixed[i].first == "FeedServer") {
      const std::string& server = pairs[i].second;
      // Requires something before the five characters of the port, and keeps the subtraction below
      // from wrapping.
      ASSERT_GT(server.size(), 5u);
      EXPECT_EQ(server.substr(server.size() - 5), ":1123");
      EXPECT_EQ(server.find_first_of(" /"), std::string::npos) << server;
    } else {
      EXPECT_EQ(pairs[i].second, fixed[i].second) << fixed[i].first;
    }
  }
}

TEST_F(Description, HtmlIsAFragmentWithTheMakersContactLinkAndFiveListSections) {
  const Bytes& html = Get(1000).data;
  // Searched without the closing bracket, so that a tag with attributes is found as well.
  EXPECT_EQ(html.find("<head"), std::string::npos);
  EXPECT_EQ(html.find("<html"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"http"), std::string::npos);
  EXPECT_EQ(html.find("@OXEL_"), std::string::npos) << "a setting of the build left unfilled";
  size_t lists = 0;
  for (size_t at = html.find("<ul>"); at != std::string::npos; at = html.find("<ul>", at + 1)) ++lists;
  EXPECT_EQ(lists, 5u);
}

TEST_F(Description, PicturesAreRgbaPngsOfTheirSizesWithXmpExceptTheLargeLogo) {
  const struct {
    uint32_t id;
    uint32_t width;
    uint32_t height;
    bool xmp;
  } cases[] = {
      {1001, 200, 200, true},
      {1002, 400, 400, true},
      {1003, 360, 100, true},
      {1004, 720, 200, false},
  };
  for (const auto& c : cases) {
    const std::optional<Png> png = ReadPng(Get(c.id).data);
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(png) << c.id;
    ASSERT_FALSE(png->chunks.empty()) << c.id;
    EXPECT_EQ(png->chunks.front(), "IHDR") << c.id;
    EXPECT_EQ(png->chunks.back(), "IEND") << c.id;
    EXPECT_EQ(png->width, c.width) << c.id;
    EXPECT_EQ(png->height, c.height) << c.id;
    EXPECT_EQ(png->bit_depth, 8) << c.id;
    EXPECT_EQ(png->colour_type, 6) << c.id << ": RGBA";
    if (c.xmp) {
      EXPECT_NE(png->xmp.find("<x:xmpmeta"), std::string::npos) << c.id;
    } else {
      EXPECT_TRUE(png->xmp.empty()) << c.id;
    }
  }
}

}  // namespace
