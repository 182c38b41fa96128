#pragma once

// Per-login and per-group value tables carried by one text parameter, and the cache of their parsed
// tables.
//
// Text format: entries separated by '|'; each entry is "<value>:<target>". The value is read by the
// table's converter. A target that begins with '\'' is a comma-separated list of MT5 logins, each
// written as '<login>' in canonical decimal (no sign, blank or leading zero; not 0); any other target
// is one group pattern list matched with string::IsMatchAny. Example: "10-20:'1001','1002'|0-5:demo*".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxel/core/read_mostly_shared_mutex.h"
#include "oxel/ecn_model/parameter_value.h"

namespace oxel::metatrader {

// The pseudo-random generator that the value tables draw from: 15-bit draws. Each thread steps a
// sequence of its own, so that draws on many threads never contend: the thread that seeds continues
// from the seed itself, every other thread from the seed mixed with its own number, taken up at its
// next draw. Thread safety: both calls may run on any thread at once.
inline constexpr uint32_t kPseudoRandomMax = 32767;
void SeedPseudoRandom(uint32_t seed);
// A number from 0 to kPseudoRandomMax.
uint32_t NextPseudoRandom();

namespace detail {

// A range "<min>-<max>" of unsigned 32-bit milliseconds or counts; a lookup draws from it.
struct RandomParameterValueConverter {
  struct Range {
    uint32_t min_value = 0;
    uint32_t max_value = 0;
    bool operator==(const Range&) const = default;
  };
  using Value = Range;
  using Result = uint32_t;

  // Both numbers must be written exactly as decimal formatting writes them. A maximum below the
  // minimum is logged and taken for both.
  static std::optional<Range> FromString(std::string_view text);
  // A draw in [min_value, max_value), or max_value when the range is empty.
  static uint32_t GetValue(const Range& range);
};

// Exactly "true" or "false".
struct BoolParameterValueConverter {
  using Value = bool;
  using Result = bool;

  static std::optional<bool> FromString(std::string_view text);
  static bool GetValue(bool value) { return value; }
};

// Hash of keys that finds std::string keys by std::string_view without building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace detail

// The parsed tables of value texts, one per key, built when a key is first asked for and rebuilt when
// its text changes. The converter supplies Value (what an entry holds), Result (what a lookup gives),
// FromString (text to Value) and GetValue (Value to Result).
//
// Memory: at most the `max_tables` given at construction are kept; asking for a new key beyond that
// drops one other table, which is parsed again the next time its key is asked for. Each table holds
// its source text and at most one record per entry of it.
//
// Thread safety: GetOrAddValue may run on several threads at once (the configuration front calls it
// under its shared lock); the cache guards its tables with a lock of its own and never replaces a
// table that a lookup is reading. Nothing may run concurrently with destruction.
template <typename ValueConverter>
class GenericParameterValueConfig {
 public:
  using Value = typename ValueConverter::Value;
  using Result = typename ValueConverter::Result;

  static constexpr size_t kMaxTables = 4096;
  // Longest entry between two '|' that is read; a longer one is skipped with a check line.
  static constexpr size_t kMaxEntryLength = 64 * 1024;

  // One parsed text. Read only after construction, so it may be shared by threads.
  class Config {
   public:
    // Parses `text`; bad entries are logged and skipped, so the table is never refused as a whole.
    explicit Config(std::string_view text);

    // The value for a login listed in the text; otherwise the value of the first group pattern list,
    // in text order, that accepts `group`; otherwise none. A null group matches no list.
    std::optional<Result> Find(uint64_t login, const char* group) const;

    const std::string& GetText() const { return text_; }

   private:
    std::string text_;
    std::unordered_map<uint64_t, Value> logins_;
    std::vector<std::pair<std::string, Value>> group_patterns_;
  };

  explicit GenericParameterValueConfig(size_t max_tables = kMaxTables) : max_tables_(max_tables ? max_tables : 1) {}
  GenericParameterValueConfig(const GenericParameterValueConfig&) = delete;
  GenericParameterValueConfig& operator=(const GenericParameterValueConfig&) = delete;

  // `Find` on the table of `key`, which is (re)built from `text` when the key is new or its cached
  // table was parsed from another text.
  std::optional<Result> GetOrAddValue(uint64_t login, const char* group, std::string_view key, std::string_view text);

  // Number of tables held.
  size_t GetSize() const;

 private:
  const size_t max_tables_;
  mutable threading::ReadMostlySharedMutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<const Config>, detail::TextHash, std::equal_to<>> configs_;
};

extern template class GenericParameterValueConfig<detail::RandomParameterValueConverter>;
extern template class GenericParameterValueConfig<detail::BoolParameterValueConverter>;

// Tables of random ranges: the execution delays of the configuration model, keyed by symbol for a
// symbol's own "ExecutionDelay" text and by the empty text for the global one.
class RandomParameterValueConfig : public GenericParameterValueConfig<detail::RandomParameterValueConverter> {
 public:
  using RandomParameterValueConverter = detail::RandomParameterValueConverter;
  using GenericParameterValueConfig::GenericParameterValueConfig;

  // A draw from the range that `parameter_value`'s text gives the login or group; 0 when the value is
  // not a text or nothing in it applies.
  uint32_t GetRandomValue(uint64_t login, const char* group, std::string_view key,
                          const ecn::ParameterValue& parameter_value);
};

// Tables of "true" / "false" per login and group.
class BoolParameterValueConfig : public GenericParameterValueConfig<detail::BoolParameterValueConverter> {
 public:
  using BoolParameterValueConverter = detail::BoolParameterValueConverter;
  using GenericParameterValueConfig::GenericParameterValueConfig;
};

}  // namespace oxel::metatrader
