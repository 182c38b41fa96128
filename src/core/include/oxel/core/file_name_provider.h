#pragma once

// Names of log files: a template with date, time and index tokens, and an optional index file that
// keeps a running index across runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxel/core/datetime.h"
#include "oxel/core/non_copyable.h"

namespace oxel::filesystem {

// Yields the name of the file to open now. Thread safety: none; the owner serializes.
class IFileNameProvider {
 public:
  // The index of a storage that holds none yet; never a valid index.
  static constexpr uint32_t kInvalidIndex = 0xFFFFFFFFu;

  virtual ~IFileNameProvider() = default;
  // Takes the name template (see FileNameFormatter) and, when `index_path` is not empty, the index
  // file, which is created holding `initial_index` when it does not exist yet.
  virtual bool SetFileNameFormat(const char* filename_format, const char* index_path, uint32_t initial_index) = 0;
  // The name for the current time and index; empty when the template cannot be filled.
  virtual std::string GetFileName() = 0;
  // Moves on to the next index, so that the next name differs; true when no index is kept.
  virtual bool IncrementIndex() = 0;
};

// Fills a name template. In a template, "{TOKEN}" stands for a value of the point in time (in UTC) or
// of the index, zero-padded to the token's width:
//   {YY} year modulo 100, {YYYY} year, {MM} month, {DD} day, {hh} hour, {mm} minute, {ss} second,
//   {i} ... {iiiiii} the index in 1 to 6 digits.
// Tokens are case-sensitive. "{{" stands for a literal "{"; a "}" outside a token is literal. A
// template without "{" is the name itself.
class IFileNameFormatter {
 public:
  virtual ~IFileNameFormatter() = default;
  // False for a null or empty template.
  virtual bool SetFileNameTemplate(const char* filename_template) = 0;
  // The filled template; empty, with an error line, for an invalid point in time, a "{" without its
  // "}", an unknown token or a value too wide for its token (index 10 in {i}, year 10000 in {YYYY}).
  virtual std::string GetFileName(uint32_t index, const datetime::DateTime& datetime) = 0;
};

class FileNameFormatter : public IFileNameFormatter, core::NonCopyable {
 public:
  FileNameFormatter();

  bool SetFileNameTemplate(const char* filename_template) override;
  std::string GetFileName(uint32_t index, const datetime::DateTime& datetime) override;

  // `text` as a template that yields exactly `text`: every "{" doubled. A caller whose name is a plain
  // path (which may hold braces in a folder or program name) passes it through this.
  static std::string EscapeLiteral(std::string_view text);

 private:
  using TokenHandler = std::function<std::string(const datetime::UtcTime&)>;

  void InitTokensHandlers();

  std::vector<std::pair<std::string, TokenHandler>> tokens_;
  std::string filename_template_;
  uint32_t current_index_ = 0;
};

// Keeps a running index in an index file: its first 4 bytes hold the index as an unsigned 32-bit
// little-endian number; later bytes are left as they are. The file is opened for each load and store
// and closed again.
class IFileNameIndexStorage {
 public:
  virtual ~IFileNameIndexStorage() = default;
  // Uses the index file at `index_path`: an existing file's index wins; a missing file is created
  // holding `initial_index`. False when the file cannot be read or created.
  virtual bool SetIndexPath(const char* index_path, uint32_t initial_index) = 0;
  // Advances the index by one and stores it. The index in memory advances even when storing fails.
  virtual bool IncrementIndex() = 0;
  // The current index; IFileNameProvider::kInvalidIndex until an index path was accepted.
  virtual uint32_t GetIndex() = 0;
};

class FileNameIndexStorage : public IFileNameIndexStorage, core::NonCopyable {
 public:
  FileNameIndexStorage() = default;

  bool SetIndexPath(const char* index_path, uint32_t initial_index) override;
  bool IncrementIndex() override;
  uint32_t GetIndex() override { return current_index_; }

 private:
  bool LoadIndex(uint32_t initial_index);
  bool StoreIndex(uint32_t index);

  std::string index_path_;
  uint32_t current_index_ = IFileNameProvider::kInvalidIndex;
};

// Names from a formatter, the system clock and, when an index path was set, an index storage;
// without one, the index tokens are filled with 0.
class FileNameProvider : public IFileNameProvider, core::NonCopyable {
 public:
  FileNameProvider(std::unique_ptr<IFileNameFormatter> filename_formatter,
                   std::unique_ptr<IFileNameIndexStorage> index_storage);

  bool SetFileNameFormat(const char* filename_format, const char* index_path, uint32_t initial_index) override;
  std::string GetFileName() override;
  bool IncrementIndex() override;

 private:
  std::unique_ptr<IFileNameFormatter> filename_formatter_;
  std::unique_ptr<IFileNameIndexStorage> index_storage_;
  bool uses_index_ = false;
};

}  // namespace oxel::filesystem
