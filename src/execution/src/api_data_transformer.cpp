/*
 * Fills numbered slots of an order's api data array according to settings parameters named like
 * "ApiData_2_Groups". The collection splits such a name into slot index and kind, builds one
 * transformer for it and keeps it under the full parameter name, so a changed parameter replaces
 * its transformer as a whole. Transform hands the caller's array to the stored transformers in
 * turn; each writes no slot but its own and leaves it untouched when it has no value for the
 * order. Group events take the same route, because patterns are resolved to values when a group
 * arrives and not when an order does.
 */
#include "oxel/execution/api_data_transformer.h"

#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_split.h"
#include "canonical_number.h"
#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/execution/pending_execution.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_order.h"

namespace oxel::mt5 {
namespace {

constexpr std::string_view kApiDataPrefix = "ApiData_";

// "value:token|value:token|..." cut into its (value text, token) pairs; false at the first piece that
// is not exactly two non-empty tokens.
bool SplitEntries(const std::string& text, std::vector<std::pair<absl::string_view, absl::string_view>>& entries,
                  bool parenthesised_check) {
  // An empty text still yields one empty piece, so it fails here, as does a trailing '|'.
  // "5:a|7:b" gives ("5", "a") and ("7", "b"); "5:a|" stores the first pair and then returns
  // false, so callers have to drop `entries` on failure.
  for (const absl::string_view piece : absl::StrSplit(text, '|')) {
    const std::vector<absl::string_view> tokens = absl::StrSplit(piece, ':');
    if (tokens.size() != 2 || tokens[0].empty() || tokens[1].empty()) {
      // The two transformers name the same check in their own spelling.
      if (parenthesised_check) {
        log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                    "(tokens.size() != 2) || tokens[0].empty() || tokens[1].empty()");
      } else {
        log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                    "tokens.size() != 2 || tokens[0].empty() || tokens[1].empty()");
      }
      return false;
    }
    // The pairs are views into `text` and are usable only while that string lives unchanged.
    entries.emplace_back(tokens[0], tokens[1]);
  }
  return true;
}

// Picks the value by the group of the order. Patterns are matched against GetName(), but the
// outcome is stored under GetUnicodeName(), which is what Transform and the delete event look up;
// an order therefore costs one hash lookup and no pattern matching.
class ApiDataByGroupTransformer final : public IApiDataTransformer {
 public:
  ApiDataByGroupTransformer(size_t index, const ecn::ParameterValue& parameter_value,
                            const std::shared_ptr<IMt5GatewayApi>& mt5_gateway_api)
      : api_data_index_(index) {
    // Each early return in this constructor leaves is_valid_ false, and the collection then
    // refuses to store the object.
    if (OXEL_CHECK_FAILED(!mt5_gateway_api || !mt5_gateway_api->IsValid())) return;
    if (OXEL_CHECK_FAILED(api_data_index_ >= ecn::kApiDataCount)) return;
    if (!ParseParameterValue(parameter_value)) {
      OXEL_LOG_ERROR("ParseParameterValue() failed");
      return;
    }
    // Groups that exist already are resolved here, so a transformer created at runtime works
    // without waiting for group events. This has to follow the parsing, since matching reads
    // entries_. A null group makes the transformer invalid, while a group that fails the checks
    // inside the call is merely passed over.
    for (const auto& mt5_group : mt5_gateway_api->GetGroups()) {
      if (OXEL_CHECK_FAILED(!mt5_group)) return;
      OnMt5GroupAddedOrUpdated(mt5_group);
    }
    is_valid_ = true;
  }

  bool IsValid() const override { return is_valid_; }

  void Transform(int64_t* api_data, size_t api_data_size, const PendingExecution&,
                 const Mt5Order& mt5_order) const override {
    // An order without a group, or with a group that no entry matched, is a normal case: the slot
    // keeps what the caller or an earlier transformer put there.
    if (mt5_order.mt5_group == nullptr) return;
    const auto iter = values_.find(mt5_order.mt5_group->GetUnicodeName());
    if (iter == values_.end()) return;
    // api_data_size counts bytes, not elements. Together with the index check in the constructor
    // this keeps the write below inside the array.
    if (OXEL_CHECK_FAILED(!api_data || api_data_size != sizeof(int64_t) * ecn::kApiDataCount)) return;
    api_data[api_data_index_] = iter->second;
  }

  void OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>& mt5_group) override {
    if (OXEL_CHECK_FAILED(!mt5_group || !mt5_group->IsValid())) return;
    const std::u16string& unicode_group_name = mt5_group->GetUnicodeName();
    if (OXEL_CHECK_FAILED(unicode_group_name.empty())) return;
    const std::string& group_name = mt5_group->GetName();
    if (OXEL_CHECK_FAILED(group_name.empty())) return;

    // The first matching entry in the order of the settings text wins. If entries with the values
    // 5 and 7 both match and 5 stands first, 5 is used; the second match only causes the warning,
    // and the search ends there, so one call warns at most once.
    const Entry* chosen = nullptr;
    for (const Entry& entry : entries_) {
      if (!Matches(entry, group_name)) continue;
      if (chosen == nullptr) {
        chosen = &entry;
        continue;
      }
      log::Log(log::Severity::kWarning,
               "group %s matched more than one api data setting in the '%.*s%zu_Groups' parameter [%lld will be used]",
               group_name.c_str(), static_cast<int>(kApiDataPrefix.size()), kApiDataPrefix.data(), api_data_index_,
               static_cast<long long>(chosen->value));
      break;
    }
    // Assigning through operator[] lets a repeated update of the same group overwrite its value
    // instead of being ignored.
    if (chosen != nullptr) values_[unicode_group_name] = chosen->value;
  }

  // Expects the Unicode name, the key under which the value was stored. Erasing a group that never
  // matched does nothing.
  void OnMt5GroupDeleted(const std::u16string& group_name) override {
    if (OXEL_CHECK_FAILED(group_name.empty())) return;
    values_.erase(group_name);
  }

 private:
  // One "value:pattern,pattern" piece of the setting; patterns with a leading '!' are kept with
  // that sign and told apart in Matches.
  struct Entry {
    int64_t value = 0;
    std::vector<std::string> group_patterns;
  };

  // Appends to entries_ in text order, which later decides between several matches. "5:a,!b|7:c"
  // becomes an entry 5 with the patterns "a" and "!b" and an entry 7 with "c". A failure can leave
  // earlier entries behind, which has no effect because the constructor then stops with the object
  // invalid.
  bool ParseParameterValue(const ecn::ParameterValue& parameter_value) {
    if (OXEL_CHECK_FAILED(!parameter_value.IsString())) return false;
    // This local copy owns the characters that `pieces` points into, so it must stay alive until
    // the loop is done.
    const std::string text = parameter_value.AsString();
    std::vector<std::pair<absl::string_view, absl::string_view>> pieces;
    if (!SplitEntries(text, pieces, false)) return false;
    for (const auto& [value_text, patterns_text] : pieces) {
      Entry entry;
      // The value may be negative, but only in its canonical spelling: "-5" is accepted, "05" and
      // "+5" are not.
      if (!detail::ParseCanonical(std::string_view(value_text.data(), value_text.size()), entry.value)) {
        OXEL_LOG_ERROR("SimpleAtoi() failed [%s]", text.c_str());
        return false;
      }
      std::vector<std::string> group_patterns;
      // "a,,b" gives three patterns with an empty one in the middle; it is stored as it is and
      // skipped by Matches.
      for (const absl::string_view pattern : absl::StrSplit(patterns_text, ',')) group_patterns.emplace_back(pattern);
      if (OXEL_CHECK_FAILED(group_patterns.empty())) return false;
      entry.group_patterns = std::move(group_patterns);
      // A value may head only one piece. Groups sharing a value are listed together, as in
      // "5:a,b"; "5:a|5:b" rejects the whole setting.
      for (const Entry& other : entries_) {
        if (other.value == entry.value) {
          OXEL_LOG_ERROR("api data %lld already exists [%s]", static_cast<long long>(entry.value), text.c_str());
          return false;
        }
      }
      entries_.push_back(std::move(entry));
    }
    return true;
  }

  // An entry applies when one of its patterns matches the group and none of its exclusions ("!...")
  // does, wherever the exclusion stands.
  static bool Matches(const Entry& entry, const std::string& group_name) {
    // A match can't be returned at once, because an exclusion further on may still veto it. An
    // entry made up of exclusions alone never applies, as nothing sets this flag.
    bool matched = false;
    for (const std::string& group_pattern : entry.group_patterns) {
      if (OXEL_CHECK_FAILED(group_pattern.empty())) continue;
      if (group_pattern[0] == '!') {
        if (string::IsMatch(group_pattern.c_str() + 1, group_name.c_str())) return false;
      } else if (string::IsMatch(group_pattern.c_str(), group_name.c_str())) {
        matched = true;
      }
    }
    return matched;
  }

  const size_t api_data_index_;
  std::vector<Entry> entries_;
  // Holds only groups that matched an entry; a missing key means that the slot is left alone.
  absl::flat_hash_map<std::u16string, int64_t, detail::Utf16Hash, detail::Utf16Equal> values_;
  bool is_valid_ = false;
};

// Picks the value by the login of the order. The text puts the value first, but the map is keyed
// by login, so "5:1001|5:1002" is fine while "5:1001|7:1001" is rejected. Each piece names exactly
// one login. Group events don't matter here, so their handlers are empty.
class ApiDataByAccountTransformer final : public IApiDataTransformer {
 public:
  ApiDataByAccountTransformer(size_t index, const ecn::ParameterValue& parameter_value) : api_data_index_(index) {
    if (OXEL_CHECK_FAILED(api_data_index_ >= ecn::kApiDataCount)) return;
    if (!ParseParameterValue(parameter_value)) {
      OXEL_LOG_ERROR("ParseParameterValue() failed");
      return;
    }
    is_valid_ = true;
  }

  bool IsValid() const override { return is_valid_; }

  void Transform(int64_t* api_data, size_t api_data_size, const PendingExecution&,
                 const Mt5Order& mt5_order) const override {
    // An unlisted login leaves the slot as it is.
    const auto iter = values_.find(mt5_order.mt5_login);
    if (iter == values_.end()) return;
    if (OXEL_CHECK_FAILED(!api_data || (api_data_size != (sizeof(int64_t) * ecn::kApiDataCount)))) return;
    api_data[api_data_index_] = iter->second;
  }
  void OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>&) override {}
  void OnMt5GroupDeleted(const std::u16string&) override {}

 private:
  bool ParseParameterValue(const ecn::ParameterValue& parameter_value) {
    if (OXEL_CHECK_FAILED(!parameter_value.IsString())) return false;
    const std::string text = parameter_value.AsString();
    std::vector<std::pair<absl::string_view, absl::string_view>> pieces;
    if (!SplitEntries(text, pieces, true)) return false;
    for (const auto& [value_text, login_text] : pieces) {
      int64_t value = 0;
      if (!detail::ParseCanonical(std::string_view(value_text.data(), value_text.size()), value)) {
        OXEL_LOG_ERROR("invalid api data value '%.*s' [%s]", static_cast<int>(value_text.size()), value_text.data(),
                       text.c_str());
        return false;
      }
      uint64_t login = 0;
      // Parsed as unsigned, so a negative login fails. A comma list such as "1001,1002" fails too,
      // unlike in the group setting.
      if (!detail::ParseCanonical(std::string_view(login_text.data(), login_text.size()), login)) {
        OXEL_LOG_ERROR("invalid account '%.*s' [%s]", static_cast<int>(login_text.size()), login_text.data(),
                       text.c_str());
        return false;
      }
      // emplace keeps the existing mapping and reports the duplicate, which turns a login listed
      // twice into an error, even with the same value.
      if (!values_.emplace(login, value).second) {
        OXEL_LOG_ERROR("account %llu already mapped [%s]", static_cast<unsigned long long>(login), text.c_str());
        return false;
      }
    }
    return true;
  }

  const size_t api_data_index_;
  absl::flat_hash_map<uint64_t, int64_t> values_;
  bool is_valid_ = false;
};

// Writes one value that does not depend on the order's client: the sender id or the trade request id.
class ApiDataFixedSourceTransformer : public IApiDataTransformer {
 public:
  bool IsValid() const override { return is_valid_; }
  void Transform(int64_t* api_data, size_t api_data_size, const PendingExecution& pending_execution,
                 const Mt5Order&) const override {
    // Needed before the write: an object whose index failed the range check must not use it on the
    // array.
    if (OXEL_CHECK_FAILED(!is_valid_)) return;
    if (OXEL_CHECK_FAILED(!api_data || api_data_size != sizeof(int64_t) * ecn::kApiDataCount)) return;
    // The cast keeps the 64 bits, so an id above the int64_t maximum appears as a negative number
    // in the slot.
    api_data[api_data_index_] = static_cast<int64_t>(Value(pending_execution));
  }
  void OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>&) override {}
  void OnMt5GroupDeleted(const std::u16string&) override {}

 protected:
  explicit ApiDataFixedSourceTransformer(size_t index) : api_data_index_(index) {
    // Runs before the derived constructor's body, which may therefore read the flag and clear it
    // but should not set it again after a bad index.
    is_valid_ = !OXEL_CHECK_FAILED(api_data_index_ >= ecn::kApiDataCount);
  }
  virtual uint64_t Value(const PendingExecution& pending_execution) const = 0;

  const size_t api_data_index_;
  bool is_valid_ = false;
};

// The sender id is copied from the configuration at construction. A later change of it reaches the
// slot only when the transformer is built again; the text of the parameter itself is not used.
class ApiDataSenderIdTransformer final : public ApiDataFixedSourceTransformer {
 public:
  ApiDataSenderIdTransformer(size_t index, uint64_t sender_id)
      : ApiDataFixedSourceTransformer(index), sender_id_(sender_id) {
    // A zero sender id makes the transformer invalid, so the collection doesn't store it.
    if (is_valid_ && OXEL_CHECK_FAILED(!sender_id_)) is_valid_ = false;
  }

 private:
  uint64_t Value(const PendingExecution&) const override { return sender_id_; }
  const uint64_t sender_id_;
};

// Reads the id from the pending execution on every call, so nothing has to be refreshed between
// orders.
class ApiDataOriginatorOrderIdTransformer final : public ApiDataFixedSourceTransformer {
 public:
  explicit ApiDataOriginatorOrderIdTransformer(size_t index) : ApiDataFixedSourceTransformer(index) {}

 private:
  uint64_t Value(const PendingExecution& pending_execution) const override {
    return pending_execution.trade_request_id;
  }
};

}  // namespace

// Returns null only when the gateway api is missing or invalid; faulty parameters are left out
// without failing the whole collection.
std::shared_ptr<ApiDataTransformerCollection> ApiDataTransformerCollection::CreateInternal(
    const metatrader::IConfiguration& configuration, std::shared_ptr<IMt5GatewayApi> mt5_gateway_api) {
  auto collection = std::make_shared<ApiDataTransformerCollection>(configuration, std::move(mt5_gateway_api));
  return collection->IsValid() ? collection : nullptr;
}

ApiDataTransformerCollection::ApiDataTransformerCollection(const metatrader::IConfiguration& configuration,
                                                           std::shared_ptr<IMt5GatewayApi> mt5_gateway_api)
    : mt5_gateway_api_(std::move(mt5_gateway_api)) {
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_ || !mt5_gateway_api_->IsValid())) return;
  for (const auto& [parameter_name, parameter_value] : configuration.GetParameters()) {
    size_t index = 0;
    const std::string transformer_name = ParseParameterName(parameter_name, index);
    if (transformer_name.empty()) continue;
    auto api_data_transformer = CreateApiDataTransformer(transformer_name, index, parameter_value, configuration);
    // One bad setting costs only its own transformer; the loop goes on with the others.
    if (OXEL_CHECK_FAILED(!api_data_transformer || !api_data_transformer->IsValid())) continue;
    if (OXEL_CHECK_FAILED(!api_data_transformers_.insert({ parameter_name, std::move(api_data_transformer) }).second)) {
      continue;
    }
  }
  is_valid_ = true;
}

// Returns the kind and sets `index`, or returns an empty string and leaves `index` unchanged. For
// "ApiData_2_Groups" the prefix takes 8 characters, the next '_' is found at position 9, the index
// text is "2" and the kind "Groups". Empty covers both unrelated parameters and malformed ones, so
// callers simply skip it.
std::string ApiDataTransformerCollection::ParseParameterName(const std::string& parameter_name, size_t& index) {
  if (parameter_name.size() <= kApiDataPrefix.size() || !parameter_name.starts_with(kApiDataPrefix)) return {};
  // The character right after the prefix always belongs to the index.
  const size_t pos = parameter_name.find('_', kApiDataPrefix.size() + 1);
  if (OXEL_CHECK_FAILED(pos == std::string::npos)) return {};
  const std::string index_text = parameter_name.substr(kApiDataPrefix.size(), pos - kApiDataPrefix.size());
  std::string transformer_name = parameter_name.substr(pos + 1);
  if (OXEL_CHECK_FAILED(transformer_name.empty())) return {};
  // Not a kind that is built here. It is tested before the index, so such a parameter is passed
  // over without an error in the log.
  if (transformer_name == "FromApiData") return {};
  uint64_t parsed = 0;
  if (!detail::ParseCanonical(std::string_view(index_text), parsed) || parsed >= ecn::kApiDataCount) {
    OXEL_LOG_ERROR("invalid api data index [%s]", parameter_name.c_str());
    return {};
  }
  index = static_cast<size_t>(parsed);
  return transformer_name;
}

// Returns null for an unknown kind, but a known kind can come back non-null and invalid when its
// setting does not parse, so callers test both. A new kind needs a branch here.
std::shared_ptr<IApiDataTransformer> ApiDataTransformerCollection::CreateApiDataTransformer(
    const std::string& transformer_name, size_t index, const ecn::ParameterValue& parameter_value,
    const metatrader::IConfiguration& configuration) const {
  if (OXEL_CHECK_FAILED(transformer_name.empty())) return nullptr;
  const size_t pos = index;
  if (OXEL_CHECK_FAILED(pos >= ecn::kApiDataCount)) return nullptr;
  // Applies to every kind, even those that never read the value.
  if (OXEL_CHECK_FAILED(parameter_value.GetParameterType() == ecn::ParameterType::kUnknown)) return nullptr;
  if (transformer_name == "Groups") {
    return std::make_shared<ApiDataByGroupTransformer>(index, parameter_value, mt5_gateway_api_);
  }
  if (transformer_name == "SenderId") {
    return std::make_shared<ApiDataSenderIdTransformer>(index, configuration.GetSenderId());
  }
  if (transformer_name == "OriginatorOrderId") return std::make_shared<ApiDataOriginatorOrderIdTransformer>(index);
  if (transformer_name == "Accounts") return std::make_shared<ApiDataByAccountTransformer>(index, parameter_value);
  OXEL_LOG_ERROR("invalid api data transformer: %s", transformer_name.c_str());
  return nullptr;
}

// Several parameters may name the same slot, such as "ApiData_1_Groups" and "ApiData_1_Accounts".
// If both have a value for the order, the one visited later in api_data_transformers_ overwrites
// the other.
void ApiDataTransformerCollection::Transform(int64_t* api_data, size_t api_data_size,
                                             const PendingExecution& pending_execution,
                                             const Mt5Order& mt5_order) const {
  if (OXEL_CHECK_FAILED(!api_data || api_data_size != sizeof(int64_t) * ecn::kApiDataCount)) return;
  for (const auto& [name, transformer] : api_data_transformers_) {
    transformer->Transform(api_data, api_data_size, pending_execution, mt5_order);
  }
}

void ApiDataTransformerCollection::OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>& mt5_group) {
  if (OXEL_CHECK_FAILED(!mt5_group || !mt5_group->IsValid())) return;
  for (const auto& [name, transformer] : api_data_transformers_) transformer->OnMt5GroupAddedOrUpdated(mt5_group);
}

void ApiDataTransformerCollection::OnMt5GroupDeleted(const std::u16string& group_name) {
  if (OXEL_CHECK_FAILED(group_name.empty())) return;
  for (const auto& [name, transformer] : api_data_transformers_) transformer->OnMt5GroupDeleted(group_name);
}

void ApiDataTransformerCollection::OnParameterAddedOrUpdated(const std::string& parameter_name,
                                                             const ecn::ParameterValue& parameter_value,
                                                             const metatrader::IConfiguration& configuration) {
  size_t index = 0;
  const std::string transformer_name = ParseParameterName(parameter_name, index);
  if (transformer_name.empty()) return;
  // The new transformer is built and checked before the old one is touched, so a faulty update
  // leaves the previous setting in force. A new group transformer reads the current groups itself
  // and loses none of them in the exchange.
  auto api_data_transformer = CreateApiDataTransformer(transformer_name, index, parameter_value, configuration);
  if (OXEL_CHECK_FAILED(!api_data_transformer || !api_data_transformer->IsValid())) return;
  api_data_transformers_[parameter_name] = std::move(api_data_transformer);
}

// Called with any parameter name; one without a transformer changes nothing.
void ApiDataTransformerCollection::OnParameterRemoved(const std::string& parameter_name) {
  api_data_transformers_.erase(parameter_name);
}

}  // namespace oxel::mt5
