/*
 * Builds file names from a template with date, time and index tokens, and keeps the index in a
 * small binary file so that numbering continues after a restart. FileNameProvider joins the two
 * parts: SetFileNameFormat() loads or creates the index and stores the template, GetFileName()
 * combines the current index with the current time, and IncrementIndex() moves to the next number
 * and writes it to disk. SetFileNameFormat() has to succeed before the other two give useful
 * results. An empty string is the failure value for names.
 */
#include "oxel/core/file_name_provider.h"

#include <sys/stat.h>

#include <cerrno>

#include "oxel/core/file.h"
#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"

namespace oxel::filesystem {
namespace {

// Bytes in the index file, which holds one uint32_t with its lowest byte first whatever the
// machine's byte order: index 258 is stored as 02 01 00 00.
constexpr uint32_t kIndexSize = 4;

}  // namespace

// ---- FileNameFormatter ----

FileNameFormatter::FileNameFormatter() { InitTokensHandlers(); }

void FileNameFormatter::InitTokensHandlers() {
  using datetime::UtcTime;
  using string::Convert;
  // Every value is padded to exactly its token's width; a value that needs more digits yields an empty
  // text, which makes the token invalid.
  tokens_ = {
      {"YY", [](const UtcTime& t) { return Convert::UIntToStr(static_cast<uint32_t>(t.year % 100), 2); }},
      {"YYYY", [](const UtcTime& t) { return Convert::UIntToStr(static_cast<uint32_t>(t.year), 4); }},
      {"MM", [](const UtcTime& t) { return Convert::UIntToStr(t.month, 2); }},
      {"DD", [](const UtcTime& t) { return Convert::UIntToStr(t.day, 2); }},
      {"hh", [](const UtcTime& t) { return Convert::UIntToStr(t.hour, 2); }},
      {"mm", [](const UtcTime& t) { return Convert::UIntToStr(t.minute, 2); }},
      {"ss", [](const UtcTime& t) { return Convert::UIntToStr(t.second, 2); }},
  };
  std::string index_token;
  // Adds the tokens {i} to {iiiiii}, where the number of letters is the width: index 7 gives "007"
  // for {iii}, while index 1000 does not fit there and makes the whole name fail. The handlers
  // capture this and read current_index_ when called, so they follow the index of this very
  // object.
  for (int digits = 1; digits <= 6; ++digits) {
    index_token += 'i';
    tokens_.emplace_back(index_token,
                         [this, digits](const UtcTime&) { return Convert::UIntToStr(current_index_, digits); });
  }
}

// Tokens are not checked here; a misspelt one shows up only when GetFileName() expands the
// template.
bool FileNameFormatter::SetFileNameTemplate(const char* filename_template) {
  if (OXEL_CHECK_FAILED(!filename_template || !filename_template[0])) return false;
  filename_template_ = filename_template;
  return true;
}

std::string FileNameFormatter::GetFileName(uint32_t index, const datetime::DateTime& datetime) {
  if (OXEL_CHECK_FAILED(!datetime.IsValid())) return {};
  // Handlers receive only the time, so the index has to be in place before the first of them runs.
  current_index_ = index;
  // Converted once, so that all tokens of one name describe the same moment.
  const datetime::UtcTime time = datetime.ToUtc();
  const std::string& format = filename_template_;

  std::string result;
  result.reserve(format.size());
  size_t position = 0;
  for (;;) {
    const size_t open = format.find('{', position);
    if (open == std::string::npos) {
      result.append(format, position, std::string::npos);
      return result;
    }
    result.append(format, position, open - position);
    // "{{" is a literal "{": no token starts with "{", so this takes no valid template's meaning.
    if (open + 1 < format.size() && format[open + 1] == '{') {
      result.push_back('{');
      position = open + 2;
      continue;
    }
    const size_t close = format.find('}', open + 1);
    if (close == std::string::npos) {
      OXEL_LOG_ERROR("'}' is missing");
      return {};
    }
    // The text between the braces is compared whole, so {YY} never matches as the start of {YYYY}.
    // In "log_{YYYY}" the braces are at 4 and 9, which gives 4 characters from position 5.
    const std::string token = format.substr(open + 1, close - open - 1);
    std::string value;
    for (const auto& [name, handler] : tokens_) {
      if (name == token) {
        value = handler(time);
        break;
      }
    }
    // An unknown token, an empty "{}" and a value too wide for its token all arrive here as empty
    // text; no partial name is returned.
    if (value.empty()) {
      OXEL_LOG_ERROR("invalid token '%s' in file name template [%s]", token.c_str(), format.c_str());
      return {};
    }
    result += value;
    position = close + 1;
  }
}

// Prepares plain text for use inside a template by doubling each "{", which GetFileName() turns
// back into one. A "}" needs no escape because outside a token it is copied as it stands: "a{b}"
// becomes "a{{b}" and expands to "a{b}" again.
std::string FileNameFormatter::EscapeLiteral(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '{') escaped.push_back('{');
    escaped.push_back(c);
  }
  return escaped;
}

// ---- FileNameIndexStorage ----

bool FileNameIndexStorage::SetIndexPath(const char* index_path, uint32_t initial_index) {
  if (OXEL_CHECK_FAILED(!index_path || !index_path[0])) return false;
  index_path_ = index_path;
  // Forgets the index of any earlier path first, so that after a failed load IncrementIndex()
  // refuses to work instead of writing an old number into the new file.
  current_index_ = IFileNameProvider::kInvalidIndex;
  if (!LoadIndex(initial_index)) {
    OXEL_LOG_ERROR("LoadIndex() failed");
    return false;
  }
  return true;
}

bool FileNameIndexStorage::LoadIndex(uint32_t initial_index) {
  if (OXEL_CHECK_FAILED(initial_index == IFileNameProvider::kInvalidIndex)) return false;
  if (OXEL_CHECK_FAILED(index_path_.empty())) return false;

  // Only a file known to be missing gets the initial index. When its status cannot be read (no
  // permission on a folder, say) the file may well exist: the read below reports why it fails, and
  // its index is never overwritten on a guess.
  struct stat status;
  if (::stat(index_path_.c_str(), &status) != 0 && errno == ENOENT) return StoreIndex(initial_index);

  File file;
  if (!file.OpenRead(index_path_.c_str(), 0)) {
    OXEL_LOG_ERROR("cannot open file '%s'", index_path_.c_str());
    return false;
  }
  unsigned char bytes[kIndexSize] = {};
  // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more shifted
  // by 24 would not fit the signed type.
  const uint32_t index = file.Read(bytes, kIndexSize) == kIndexSize
                             ? static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                   static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24
                             : IFileNameProvider::kInvalidIndex;
  // A short file holds no whole index, and the all-ones value is no index at all.
  if (index == IFileNameProvider::kInvalidIndex) {
    OXEL_LOG_ERROR("cannot read index from the file '%s'", index_path_.c_str());
    return false;
  }
  current_index_ = index;
  return true;
}

bool FileNameIndexStorage::StoreIndex(uint32_t index) {
  if (OXEL_CHECK_FAILED(index == IFileNameProvider::kInvalidIndex)) return false;
  if (OXEL_CHECK_FAILED(index_path_.empty())) return false;

  File file;
  if (!file.OpenWrite(index_path_.c_str(), kOpenCreate)) {
    OXEL_LOG_ERROR("cannot open file '%s'", index_path_.c_str());
    return false;
  }
  const unsigned char bytes[kIndexSize] = {static_cast<unsigned char>(index), static_cast<unsigned char>(index >> 8),
                                           static_cast<unsigned char>(index >> 16),
                                           static_cast<unsigned char>(index >> 24)};
  if (file.Write(bytes, kIndexSize) != kIndexSize) {
    OXEL_LOG_ERROR("cannot write index into the file '%s'", index_path_.c_str());
    return false;
  }
  // Reached only after all four bytes were accepted, so a failed write does not make this index
  // current.
  current_index_ = index;
  return true;
}

// Steps the index in memory, then has StoreIndex() write it. The highest usable index is
// 0xFFFFFFFE: one step further gives the all-ones value, which StoreIndex() refuses, and from then
// on the check above the increment refuses as well.
bool FileNameIndexStorage::IncrementIndex() {
  if (OXEL_CHECK_FAILED(current_index_ == IFileNameProvider::kInvalidIndex)) return false;
  ++current_index_;
  return StoreIndex(current_index_);
}

// ---- FileNameProvider ----

FileNameProvider::FileNameProvider(std::unique_ptr<IFileNameFormatter> filename_formatter,
                                   std::unique_ptr<IFileNameIndexStorage> index_storage)
    : filename_formatter_(std::move(filename_formatter)), index_storage_(std::move(index_storage)) {}

// A null or empty index_path means names without a stored index. Otherwise the index is loaded
// before the template is set, so if loading fails the formatter still has its previous template.
bool FileNameProvider::SetFileNameFormat(const char* filename_format, const char* index_path,
                                         uint32_t initial_index) {
  if (OXEL_CHECK_FAILED(!filename_format|| !filename_format[0])) return false;
  if (OXEL_CHECK_FAILED(!filename_formatter_)) return false;
  if (OXEL_CHECK_FAILED(!index_storage_)) return false;

  if (index_path && index_path[0]) {
    uses_index_ = true;
    if (!index_storage_->SetIndexPath(index_path, initial_index)) {
      OXEL_LOG_ERROR("SetIndexPath(%s) failed", index_path);
      return false;
    }
  } else {
    uses_index_ = false;
  }

  if (!filename_formatter_->SetFileNameTemplate(filename_format)) {
    OXEL_LOG_ERROR("SetFileNameTemplate(%s) failed", filename_format);
    return false;
  }
  return true;
}

std::string FileNameProvider::GetFileName() {
  if (!filename_formatter_ || !index_storage_) return {};
  // Without a stored index, index tokens are still valid and expand to zeros, such as "000" for
  // {iii}.
  const uint32_t index = uses_index_ ? index_storage_->GetIndex() : 0;
  return filename_formatter_->GetFileName(index, datetime::DateTime::Now());
}

bool FileNameProvider::IncrementIndex() {
  // With no index in use there is nothing to advance, and that counts as success.
  if (!uses_index_) return true;
  return index_storage_ ? index_storage_->IncrementIndex() : false;
}

}  // namespace oxel::filesystem
