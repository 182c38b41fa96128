/*
 * Holds a private copy of one group's configuration and answers questions about symbols from it. A
 * symbol's path is matched against the group's symbol entries by case-insensitive prefix, and the
 * first match is cached under that path. SpreadDiff(), VolumeStep() and IsFillTypeSupported() all
 * go through this lookup. An entry value equal to its default means that the group sets nothing of
 * its own.
 */
#include "oxel/mt5_model/mt5_group.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "oxel/core/logger.h"
#include "oxel/mt5_common/convert.h"

namespace oxel::mt5 {
namespace {

// Prefixes are compared over at most this many characters.
constexpr size_t kMaxPrefixLength = 259;

// The part of `text` before its first '*', at most kMaxPrefixLength characters.
std::u16string_view Prefix(std::u16string_view text) {
  // Without a '*' find() gives npos, and min() turns that into the whole length. "Forex*Major"
  // gives "Forex", and a text that starts with '*' gives an empty prefix.
  text = text.substr(0, std::min(text.find(u'*'), text.size()));
  return text.substr(0, kMaxPrefixLength);
}

// Simple case folding of the characters that have a one-to-one lower case in the Latin, Greek and
// Cyrillic blocks; every other character compares as itself.
char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  // 0x00D7 is the multiplication sign, which sits among the capital letters but has no lower case.
  if ((c >= 0x00C0 && c <= 0x00DE && c != 0x00D7)) return static_cast<char16_t>(c + 32);
  // 0x03A2 is an unassigned gap in the Greek capitals.
  if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return static_cast<char16_t>(c + 32);
  if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 32);
  // This row lies 80 below its lower case, not 32: 0x0401 folds to 0x0451.
  if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 80);
  return c;
}

// Whether the first n characters of both prefixes agree, n being the shorter length.
bool PrefixesAgree(std::u16string_view lhs, std::u16string_view rhs) {
  // The shorter prefix decides: "Forex/EURUSD" and "Forex/" are compared over six characters and
  // agree. An empty prefix agrees with everything.
  const size_t n = std::min(lhs.size(), rhs.size());
  for (size_t i = 0; i < n; ++i) {
    if (FoldCase(lhs[i]) != FoldCase(rhs[i])) return false;
  }
  return true;
}

}  // namespace

// The group passed in may be a scratch object that its owner clears right afterwards, hence the
// copy. valid_ is set last, so a return on the way leaves the group not valid. A missing currency
// is tolerated.
Mt5Group::Mt5Group(const mt5api::IMTConGroup* group, mt5api::IMTGatewayAPI* api) : mt_gateway_api_(api) {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_ || !group)) return;
  mt5_group_ = mt_gateway_api_->GroupCreate();
  if (OXEL_CHECK_FAILED(!mt5_group_)) return;
  if (const mt5api::MTAPIRES result = mt5_group_->Assign(group); result != mt5api::MT_RET_OK) {
    OXEL_LOG_ERROR("Assign() failed with error %u", result);
    return;
  }
  const char16_t* unicode_group_name = mt5_group_->Group();
  if (OXEL_CHECK_FAILED(!unicode_group_name)) return;
  unicode_group_name_ = unicode_group_name;
  if (OXEL_CHECK_FAILED(unicode_group_name_.empty())) return;
  group_name_ = Convert::FromUnicodeString(unicode_group_name_);
  if (OXEL_CHECK_FAILED(group_name_.empty())) return;
  if (const char16_t* currency = mt5_group_->Currency()) currency_ = Convert::FromUnicodeString(currency);
  valid_ = true;
}

Mt5Group::~Mt5Group() {
  // The cached entries go before the group object they were read from.
  group_symbols_.clear();
  if (mt5_group_) mt5_group_->Release();
}

bool Mt5Group::SymbolCheck(const char16_t* mask, const char16_t* group_mask) {
  if (OXEL_CHECK_FAILED(!mask || !group_mask)) return false;
  const std::u16string_view group_mask_text(group_mask);
  if (group_mask_text == u"*") return true;
  const std::u16string_view group_mask_prefix = Prefix(group_mask_text);
  std::u16string_view rest(mask);
  while (true) {
    const size_t comma = rest.find(u',');
    const std::u16string_view element = rest.substr(0, std::min(comma, rest.size())).substr(0, kMaxPrefixLength);
    if (element == u"*") return true;
    if (PrefixesAgree(Prefix(element), group_mask_prefix)) return true;
    if (comma == std::u16string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// The caller must have checked the API pointer and the group copy. A returned entry belongs to the
// cache and stays valid for the life of this group, since entries are removed only by the
// destructor.
const mt5api::IMTConGroupSymbol* Mt5Group::FindGroupSymbol(const std::u16string& symbol_path) const {
  {
    std::shared_lock lock(cache_mutex_);
    if (const auto it = group_symbols_.find(symbol_path); it != group_symbols_.end()) return it->second.get();
  }
  // The search reads the group's own copy, which one thread at a time may use: it runs alone.
  std::unique_lock lock(cache_mutex_);
  // Another thread may have stored the path between the two locks, so the cache is asked once more
  // before searching.
  if (const auto it = group_symbols_.find(symbol_path); it != group_symbols_.end()) return it->second.get();
  GroupSymbolPtr symbol_config(mt_gateway_api_->GroupSymbolCreate());
  if (OXEL_CHECK_FAILED(!symbol_config)) return nullptr;
  for (uint32_t index = 0; index < mt5_group_->SymbolTotal(); ++index) {
    if (const mt5api::MTAPIRES result = mt5_group_->SymbolNext(index, symbol_config.get());
        result != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("SymbolNext() failed [%u]", result);
      continue;
    }
    // The first matching entry wins, so the order of the group's entries matters when several
    // masks fit.
    if (SymbolCheck(symbol_path.c_str(), symbol_config->Path())) {
      // Taken before the move empties symbol_config. The object itself does not move, so the
      // pointer also survives later growth of the cache.
      const mt5api::IMTConGroupSymbol* found = symbol_config.get();
      group_symbols_.emplace(symbol_path, std::move(symbol_config));
      return found;
    }
    symbol_config->Clear();
  }
  // A miss is not cached: asking again for the same path repeats the search and the log line.
  OXEL_LOG_ERROR("symbol %s is not found", Convert::FromUnicodeString(symbol_path).c_str());
  return nullptr;
}

// The member pointers let one lookup serve settings of different types. The result 0 stands for no
// override as well as for a failed lookup.
template <typename T>
T Mt5Group::Setting(const std::u16string& symbol_path, T (mt5api::IMTConGroupSymbol::*value)() const,
                    T (mt5api::IMTConGroupSymbol::*default_value)() const) const {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return 0;
  if (OXEL_CHECK_FAILED(!mt5_group_ || symbol_path.empty())) return 0;
  const mt5api::IMTConGroupSymbol* entry = FindGroupSymbol(symbol_path);
  if (!entry || (entry->*value)() == (entry->*default_value)()) return 0;
  return (entry->*value)();
}

int32_t Mt5Group::SpreadDiff(const std::u16string& symbol_path) const {
  return Setting(symbol_path, &mt5api::IMTConGroupSymbol::SpreadDiff, &mt5api::IMTConGroupSymbol::SpreadDiffDefault);
}

uint64_t Mt5Group::VolumeStep(const std::u16string& symbol_path) const {
  return Setting(symbol_path, &mt5api::IMTConGroupSymbol::VolumeStepExt,
                 &mt5api::IMTConGroupSymbol::VolumeStepExtDefault);
}

bool Mt5Group::IsFillTypeSupported(Mt5FillType fill_type, const IMt5Symbol& mt5_symbol) const {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return false;
  if (OXEL_CHECK_FAILED(!mt5_group_ || mt5_symbol.GetUnicodeName().empty())) return false;
  // Keyed by the symbol's current path, not its name: the entry depends on the path alone, and a
  // symbol that moves must not be answered from where it was.
  const mt5api::IMTConGroupSymbol* entry = FindGroupSymbol(mt5_symbol.GetUnicodePath());
  if (!entry) return false;
  const uint32_t flags = entry->FillFlags();
  // The group leaves the choice open, so the symbol's own fill flags decide.
  if (flags == entry->FillFlagsDefault()) return mt5_symbol.IsFillTypeSupported(fill_type);
  switch (fill_type) {
    case Mt5FillType::kFOK: return (flags & mt5api::kFillFlagFOK) != 0;
    case Mt5FillType::kIOC: return (flags & mt5api::kFillFlagIOC) != 0;
    // Fill types other than FOK and IOC have no flag here and are refused once the group sets its
    // own flags.
    default: return false;
  }
}

}  // namespace oxel::mt5
