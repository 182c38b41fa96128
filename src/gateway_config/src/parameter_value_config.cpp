/*
 * Parses texts such as "10-20:'1001','1002'|5-5:demo" into lookup tables and answers which value a
 * login or group gets from them. GetOrAddValue keeps one parsed table per key and parses again
 * when the text given for that key differs. A login entry is tried before the group patterns, and
 * the converter then turns the stored value into the result, which for a range means a fresh
 * random draw on each lookup. Tables are shared under a reader-writer lock, while the random
 * generator keeps its state per thread and shares just the seed and a generation counter.
 */
#include "oxel/gateway_config/parameter_value_config.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"

namespace oxel::metatrader {

namespace {

std::atomic<uint32_t> g_pseudo_random_seed{1};
std::atomic<uint64_t> g_pseudo_random_generation{0};
std::atomic<uint32_t> g_pseudo_random_threads{0};

struct ThreadPseudoRandom {
  // Distinct per thread, so threads that start from one seed draw different sequences.
  uint32_t thread_number = g_pseudo_random_threads.fetch_add(1, std::memory_order_relaxed) + 1;
  // The shared counter starts at 0, so this value cannot match it and a thread's first draw takes
  // up the current seed.
  uint64_t generation = UINT64_MAX;
  uint32_t state = 0;
};
thread_local ThreadPseudoRandom t_pseudo_random;

// Reads `text` as an unsigned number written exactly as decimal formatting writes it: digits only,
// no leading zero (except "0" itself), within the type's range.
template <typename T>
bool ParseCanonicalDecimal(std::string_view text, T& value) {
  // from_chars would accept leading zeros, so "007" has to be turned away here.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit without an error; comparing ptr with end is what
  // rejects "12a".
  return ec == std::errc() && ptr == end;
}

// Splits at every `delimiter`, keeping empty pieces (also the one after a trailing delimiter).
std::vector<std::string_view> SplitAll(std::string_view text, char delimiter) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(delimiter, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// The calling thread starts from the bare seed, so its sequence is repeatable: seed 1 gives 16838
// as the first draw. Other threads mix in their thread number at their next draw.
void SeedPseudoRandom(uint32_t seed) {
  // Stored before the generation moves: a thread that sees the new generation through its acquire
  // load then sees this seed too.
  g_pseudo_random_seed.store(seed, std::memory_order_relaxed);
  // Bumping the generation tells every other thread to start again from the new seed.
  t_pseudo_random.generation = g_pseudo_random_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  t_pseudo_random.state = seed;
}

uint32_t NextPseudoRandom() {
  ThreadPseudoRandom& mine = t_pseudo_random;
  const uint64_t generation = g_pseudo_random_generation.load(std::memory_order_acquire);
  if (mine.generation != generation) {
    mine.generation = generation;
    // The multiplier is odd, so different thread numbers give different products modulo 2^32 and
    // therefore different starting states.
    mine.state = g_pseudo_random_seed.load(std::memory_order_relaxed) ^ (mine.thread_number * 0x9E3779B9u);
  }
  mine.state = mine.state * 1103515245u + 12345u;
  // The low bits of such a generator repeat with short periods, so the result is taken from bit 16
  // upwards.
  return (mine.state >> 16) & kPseudoRandomMax;
}

namespace detail {

// Splits at the first dash, so "10-20" gives {10, 20}; a second dash or a sign lands in a number
// and makes the parse fail.
std::optional<RandomParameterValueConverter::Range> RandomParameterValueConverter::FromString(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  uint32_t min_value = 0;
  uint32_t max_value = 0;
  if (!ParseCanonicalDecimal(text.substr(0, dash), min_value) ||
      !ParseCanonicalDecimal(text.substr(dash + 1), max_value)) {
    return std::nullopt;
  }
  // A reversed range collapses onto its upper bound: "9-5" becomes {5, 5} and yields 5.
  if (OXEL_CHECK_FAILED(min_value > max_value)) min_value = max_value;
  return Range{min_value, max_value};
}

// The upper bound is exclusive unless both bounds are equal: {10, 20} yields 10 to 19, {5, 5}
// yields 5.
uint32_t RandomParameterValueConverter::GetValue(const Range& range) {
  // Also keeps span above zero for the modulo operations below.
  if (range.min_value >= range.max_value) return range.max_value;
  const uint32_t span = range.max_value - range.min_value;
  if (span <= kPseudoRandomMax + 1) return range.min_value + NextPseudoRandom() % span;
  // One 15-bit draw cannot reach past min_value + 32767: a wider range takes 45 bits from three.
  uint64_t draw = NextPseudoRandom();
  draw = (draw << 15) | NextPseudoRandom();
  draw = (draw << 15) | NextPseudoRandom();
  // 45 bits cover the largest 32-bit span at least 8192 times over, so the modulo favours low
  // results very little.
  return range.min_value + static_cast<uint32_t>(draw % span);
}

std::optional<bool> BoolParameterValueConverter::FromString(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

}  // namespace detail

// Faulty entries are skipped one by one and the rest of the text still counts. The pieces are
// views into text_, the table's own copy, not into the caller's text.
template <typename ValueConverter>
GenericParameterValueConfig<ValueConverter>::Config::Config(std::string_view text) : text_(text) {
  if (text_.empty()) return;
  std::unordered_set<std::string_view> seen_group_patterns;
  for (const std::string_view one_value : SplitAll(text_, '|')) {
    if (OXEL_CHECK_FAILED(one_value.empty())) continue;
    if (OXEL_CHECK_FAILED(one_value.size() > (64 * 1024))) continue;
    const std::vector<std::string_view> parts = SplitAll(one_value, ':');
    // Exactly one colon is allowed, so a group pattern cannot contain one.
    if (parts.size() != 2) {
      OXEL_LOG_ERROR("Invalid value '%s'", std::string(one_value).c_str());
      continue;
    }
    const std::optional<Value> value = ValueConverter::FromString(parts[0]);
    if (!value) {
      OXEL_LOG_ERROR("Invalid value '%s'", std::string(parts[0]).c_str());
      continue;
    }
    const std::string_view target = parts[1];
    // A leading quote marks a login list; any other target is kept whole as a group pattern text.
    if (!target.empty() && target[0] == '\'') {
      std::vector<uint64_t> logins;
      bool valid = true;
      for (const std::string_view token : SplitAll(target, ',')) {
        uint64_t login = 0;
        // Three characters is the shortest valid token: two quotes around one digit.
        if (token.size() < 3 || token.front() != '\'' || token.back() != '\'' ||
            !ParseCanonicalDecimal(token.substr(1, token.size() - 2), login) || login == 0) {
          valid = false;
          break;
        }
        logins.push_back(login);
      }
      if (!valid) {
        OXEL_LOG_ERROR("invalid login token: %s", std::string(target).c_str());
        continue;
      }
      // Logins are added after the whole list has passed, so one bad token discards its entry
      // entirely.
      for (const uint64_t login : logins) {
        // emplace leaves an existing entry alone: the first value given for a login wins.
        if (!logins_.emplace(login, *value).second) {
          OXEL_LOG_ERROR("login '%llu' already exists", static_cast<unsigned long long>(login));
        }
      }
      continue;
    }
    // The views point into text_, which lives as long as the table.
    if (!seen_group_patterns.insert(target).second) {
      OXEL_LOG_ERROR("group pattern '%s' already exists", std::string(target).c_str());
      continue;
    }
    group_patterns_.emplace_back(std::string(target), *value);
  }
}

template <typename ValueConverter>
std::optional<typename GenericParameterValueConfig<ValueConverter>::Result>
GenericParameterValueConfig<ValueConverter>::Config::Find(uint64_t login, const char* group) const {
  if (const auto it = logins_.find(login); it != logins_.end()) return ValueConverter::GetValue(it->second);
  if (!group) return std::nullopt;
  // Patterns are tried in the order of the text and the first match wins, so narrower patterns
  // belong before wider ones.
  for (const auto& [patterns, value] : group_patterns_) {
    if (string::IsMatchAny(patterns.c_str(), group)) return ValueConverter::GetValue(value);
  }
  return std::nullopt;
}

template <typename ValueConverter>
std::optional<typename GenericParameterValueConfig<ValueConverter>::Result>
GenericParameterValueConfig<ValueConverter>::GetOrAddValue(uint64_t login, const char* group, std::string_view key,
                                                           std::string_view text) {
  {
    // Held through Find as well, because a writer may replace and free the table once the lock is
    // released.
    std::shared_lock lock(mutex_);
    if (const auto it = configs_.find(key); it != configs_.end() && it->second->GetText() == text) {
      return it->second->Find(login, group);
    }
  }
  // Checked again under the exclusive lock, so that threads that missed together parse (and log) the
  // text once. Parsing happens only when a key's text changes.
  std::unique_lock lock(mutex_);
  auto it = configs_.find(key);
  if (it != configs_.end()) {
    if (it->second->GetText() != text) it->second = std::make_unique<const Config>(text);
  } else {
    // Makes room by dropping the table that comes first in the container's order, regardless of
    // how recently it was used; its text is parsed again when that key returns.
    if (configs_.size() >= max_tables_) configs_.erase(configs_.begin());
    it = configs_.emplace(std::string(key), std::make_unique<const Config>(text)).first;
  }
  return it->second->Find(login, group);
}

template <typename ValueConverter>
size_t GenericParameterValueConfig<ValueConverter>::GetSize() const {
  std::shared_lock lock(mutex_);
  return configs_.size();
}

// The member templates are defined in this source file, so a further converter needs its own
// instantiation here to link elsewhere.
template class GenericParameterValueConfig<detail::RandomParameterValueConverter>;
template class GenericParameterValueConfig<detail::BoolParameterValueConverter>;

uint32_t RandomParameterValueConfig::GetRandomValue(uint64_t login, const char* group, std::string_view key,
                                                    const ecn::ParameterValue& parameter_value) {
  if (OXEL_CHECK_FAILED(!parameter_value.IsString())) return 0;
  const char* text = parameter_value.AsCString();
  // A null text is treated as an empty one, whose table matches nothing. The resulting 0 looks the
  // same as a drawn 0.
  return GetOrAddValue(login, group, key, text ? std::string_view(text) : std::string_view()).value_or(0);
}

}  // namespace oxel::metatrader
