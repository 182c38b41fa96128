/*
 * Answers the configuration server's floating leverage requests and writes the stored rules and
 * symbol groups into configuration snapshots. An operation first checks that it has a body and a
 * configuration, then passes a lambda to Run, which parses the request, calls the lambda for a
 * result code and sends the answer. The lambda checks the recipient before it touches the
 * configuration, which is the state the operations share. A rule travels from message to stored
 * form through the Parse helpers and back through SetFloatingLeverageRule, so a new rule or range
 * type has to be added on both sides.
 */
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "gateway_configuration_api_handler_impl.h"
#include "oxel/core/logger.h"
#include "oxel/gateway_config/floating_leverage.h"
#include "oxel/gateway_config/floating_leverage_configuration.h"

namespace oxel::metatrader {

namespace mtg = api::mt_gateway;
namespace fl = floating_leverage;

namespace {

// Doubles as the log lines write them: six significant digits.
std::string Number(double value) {
  // With %g a large value turns to exponent form: 1234567 is written as 1.23457e+06. The text is
  // for log lines only; stored values and snapshots keep the full double.
  char text[64];
  snprintf(text, sizeof(text), "%g", value);
  return text;
}

// The margin of 1e-9 makes a tiny positive rounding remainder count as zero. Against a limit of
// 0.0, a value of 1e-10 is still "less or equal" and gets refused, while 0.01 passes.
bool LessOrEqual(double value, double limit) { return value <= limit + 1e-9; }

// Takes the plain number from the message because it is called for the log line before the type is
// validated; an unknown number must still give printable text.
const char* RuleTypeText(int type) {
  switch (type) {
    case 0: return "leverage";
    case 1: return "multiplier";
    case 2: return "percentage";
    default: return "<invalid rule type>";
  }
}

const char* RangeTypeText(int type) {
  switch (type) {
    case 0: return "lots";
    case 1: return "notional";
    default: return "<invalid position range type>";
  }
}

// Joins the tiers with "|", for example "position: 10, leverage: 100|position: 50, leverage: 50".
// It runs on a rule that is not validated yet, so it must cope with missing values, and a type
// that is neither leverage nor multiplier is written in the percentage form.
std::string PositionTiersToString(const mtg::FloatingLeverageRule& rule) {
  std::string text;
  for (int i = 0; i < rule.position_tiers_size(); ++i) {
    const mtg::PositionTier& tier = rule.position_tiers(i);
    if (i) text += "|";
    std::string invalid;
    if (rule.type() == mtg::RULE_LEVERAGE) {
      uint64_t leverage = 0;
      // A missing value does not stop the text: the check logs it, the marker goes in front of the
      // tier and the number stays 0, as in "<invalid leverage>position: 10, leverage: 0". The
      // refusal itself comes later, from ParsePositionTiers.
      if (OXEL_CHECK_FAILED(!tier.has_leverage())) invalid = "<invalid leverage>";
      else leverage = tier.leverage();
      text += invalid + "position: " + Number(tier.position()) + ", leverage: " + std::to_string(leverage);
    } else if (rule.type() == mtg::RULE_MARGIN_MULTIPLIER) {
      double multiplier = 0;
      if (OXEL_CHECK_FAILED(!tier.has_margin_multiplier())) invalid = "<invalid margin multiplier>";
      else multiplier = tier.margin_multiplier();
      text += invalid + "position " + Number(tier.position()) + ", multiplier: " + Number(multiplier);
    } else {
      double percentage = 0;
      if (OXEL_CHECK_FAILED(!tier.has_margin_percentage())) invalid = "<invalid margin percentage>";
      else percentage = tier.margin_percentage();
      text += invalid + "position " + Number(tier.position()) + ", percentage: " + Number(percentage);
    }
  }
  return text;
}

// Maps the message's type to the stored one. An unknown number is refused and leaves value_type as
// it was, so the caller must not go on to the tiers after false.
bool ParseFloatingLeverageRuleType(int type, fl::RuleType& value_type) {
  switch (type) {
    case mtg::RULE_LEVERAGE: value_type = fl::RuleType::kLeverage; return true;
    case mtg::RULE_MARGIN_MULTIPLIER: value_type = fl::RuleType::kMarginMultiplier; return true;
    case mtg::RULE_MARGIN_PERCENTAGE: value_type = fl::RuleType::kMarginPercentage; return true;
    default:
      OXEL_LOG_ERROR("Failed to parse rule type: %d", type);
      return false;
  }
}

bool ParseFloatingLeverageRange(int type, fl::PositionRangeType& range_type) {
  switch (type) {
    case mtg::RANGE_TYPE_LOTS: range_type = fl::PositionRangeType::kLots; return true;
    case mtg::RANGE_TYPE_NOTIONAL: range_type = fl::PositionRangeType::kNotional; return true;
    default:
      OXEL_LOG_ERROR("unsupported position range type: %d", type);
      return false;
  }
}

// Converts the tiers in the order received, reading from each the one value that value_type calls
// for; the type must therefore be parsed first. One bad tier fails the whole list, and tiers
// converted before it stay in position_tiers, which is harmless only while the caller drops the
// rule on false. An empty list is accepted, and neither order nor duplicate positions are checked.
bool ParsePositionTiers(const mtg::AddOrUpdateFloatingLeverageRule& msg, fl::RuleType value_type,
                        std::vector<fl::PositionTier>& position_tiers) {
  for (const mtg::PositionTier& tier : msg.rule().position_tiers()) {
    const double position = tier.position();
    // A position must be above zero by more than the 1e-9 margin, so 0 and negative positions are
    // refused.
    if (OXEL_CHECK_FAILED(LessOrEqual(position, 0.0))) return false;
    fl::PositionTier stored;
    stored.position = position;
    switch (value_type) {
      case fl::RuleType::kLeverage: {
        if (OXEL_CHECK_FAILED(!tier.has_leverage())) return false;
        const uint64_t leverage = tier.leverage();
        // The message carries 64 bits but the rule stores 32. Without the upper bound 4294967296
        // would be cut to 0, the very value that the first half of the check refuses.
        if (OXEL_CHECK_FAILED(!leverage || leverage > std::numeric_limits<uint32_t>::max())) return false;
        // The cast also picks the uint32_t alternative of the stored value.
        // SetFloatingLeverageRule looks for exactly that alternative in a leverage rule;
        // multipliers and percentages are stored as double.
        stored.value = static_cast<uint32_t>(leverage);
        break;
      }
      case fl::RuleType::kMarginMultiplier: {
        if (OXEL_CHECK_FAILED(!tier.has_margin_multiplier())) return false;
        const double margin_multiplier = tier.margin_multiplier();
        if (OXEL_CHECK_FAILED(LessOrEqual(margin_multiplier, 0.0))) return false;
        stored.value = margin_multiplier;
        break;
      }
      case fl::RuleType::kMarginPercentage: {
        if (OXEL_CHECK_FAILED(!tier.has_margin_percentage())) return false;
        const double margin_percentage = tier.margin_percentage();
        if (OXEL_CHECK_FAILED(LessOrEqual(margin_percentage, 0.0))) return false;
        stored.value = margin_percentage;
        break;
      }
    }
    position_tiers.push_back(stored);
  }
  return true;
}

// Writes the weekday's text, then hour and minute padded to two digits: hour 9 and minute 5 end in
// "09:05".
std::string FormatRuleTime(const fl::RuleTime& time) {
  char text[64];
  snprintf(text, sizeof(text), "%s %02d:%02d", fl::WeekDayToString(time.weekday).c_str(), static_cast<int>(time.hour),
           static_cast<int>(time.minute));
  return text;
}

// The reverse of the parsing done for an add or update request: fills a snapshot message from a
// stored rule. It never fails; a type it does not know is logged and replaced by a default so that
// the rest of the rule still reaches the server.
void SetFloatingLeverageRule(mtg::FloatingLeverageRule& message, const fl::FloatingLeverageRule& rule) {
  message.set_name(rule.name);
  message.set_symbols(rule.symbols);
  message.set_groups(rule.groups);
  message.set_currency(rule.currency);
  // Optional fields that were never given are reported with their effective defaults, priority 1
  // and not disabled. The log line of an add or update request uses the same defaults, so the two
  // must be changed together.
  message.set_priority(rule.priority.value_or(1));
  message.set_is_disabled(rule.is_disabled.value_or(false));
  message.set_start(FormatRuleTime(rule.start));
  message.set_end(FormatRuleTime(rule.end));
  message.set_change_on_end(rule.change_on_interval_end);
  message.set_apply_to_new_positions(rule.apply_to_new_positions);
  switch (rule.value_type) {
    case fl::RuleType::kLeverage: message.set_type(mtg::RULE_LEVERAGE); break;
    case fl::RuleType::kMarginMultiplier: message.set_type(mtg::RULE_MARGIN_MULTIPLIER); break;
    case fl::RuleType::kMarginPercentage: message.set_type(mtg::RULE_MARGIN_PERCENTAGE); break;
    default:
      OXEL_LOG_ERROR("Failed to parse rule type: %d", static_cast<int>(rule.value_type));
      message.set_type(mtg::RULE_LEVERAGE);
  }
  switch (rule.position_range_type) {
    case fl::PositionRangeType::kNotional: message.set_position_range_type(mtg::RANGE_TYPE_NOTIONAL); break;
    case fl::PositionRangeType::kLots: message.set_position_range_type(mtg::RANGE_TYPE_LOTS); break;
    default:
      OXEL_LOG_ERROR("Failed to parse range type: %d", static_cast<int>(rule.position_range_type));
      message.set_position_range_type(mtg::RANGE_TYPE_LOTS);
  }
  for (const fl::PositionTier& tier : rule.position_tiers) {
    mtg::PositionTier* out = message.add_position_tiers();
    out->set_position(tier.position);
    switch (rule.value_type) {
      case fl::RuleType::kLeverage:
        // If the stored value is of another alternative than the rule's type calls for, get_if
        // gives null and the tier goes out with its position but no value, instead of throwing as
        // std::get would.
        if (const auto* leverage = std::get_if<uint32_t>(&tier.value)) out->set_leverage(*leverage);
        break;
      case fl::RuleType::kMarginMultiplier:
        if (const auto* multiplier = std::get_if<double>(&tier.value)) out->set_margin_multiplier(*multiplier);
        break;
      case fl::RuleType::kMarginPercentage:
        if (const auto* percentage = std::get_if<double>(&tier.value)) out->set_margin_percentage(*percentage);
        break;
      default:
        OXEL_LOG_ERROR("invalid value type: %d", static_cast<int>(rule.value_type));
    }
  }
}

}  // namespace

// Nothing is checked here. A null configuration is refused when a request arrives, and Run
// tolerates empty build and send callbacks by leaving out the snapshot or the answer.
FloatingLeverageConfigurationApiHandler::FloatingLeverageConfigurationApiHandler(
    std::shared_ptr<fl::IConfiguration> configuration, BuildCallback build, SendCallback send,
    std::shared_ptr<fl::ITradingAccountCollection> accounts, std::shared_ptr<fl::IServerApi> server_api)
    : configuration_(std::move(configuration)),
      build_(std::move(build)),
      send_(std::move(send)),
      trading_account_collection_(std::move(accounts)),
      server_api_(std::move(server_api)) {}

bool FloatingLeverageConfigurationApiHandler::CheckRecipient(uint64_t recipient_id,
                                                             const std::string& recipient_token) const {
  // The qualification is needed: inside the class the plain name would find this member and not
  // the free function. The configuration is used without a null check, so callers must have passed
  // HasLeveragePreconditions first.
  return metatrader::CheckRecipient(recipient_id, recipient_token, configuration_->GetSenderId(),
                                    configuration_->GetToken());
}

// The common course of a request. The return value says whether the frame was handled, not whether
// the change succeeded: INVALID_PARAMETER and INTERNAL_ERROR are sent to the server and still
// return true.
template <typename Request, typename Response>
bool FloatingLeverageConfigurationApiHandler::Run(const HandlerData& data, MessageType answer_type,
                                                  const std::function<ResultCode(const Request&)>& body) {
  Request request;
  ResultCode result;
  if (!request.ParseFromArray(data.data, static_cast<int>(data.data_len))) {
    OXEL_LOG_ERROR("ParseFromArray() failed");
    // A body that does not parse is still answered, so that the requester learns of the failure;
    // the operation's lambda is not run and nothing is changed.
    result = mtg::INTERNAL_ERROR;
  } else {
    result = body(request);
  }
  // A request that fails the recipient check gets no answer at all. False travels back to the
  // frame parser, which reports it but stays in step with the stream.
  if (result == mtg::INVALID_PROTOCOL) return false;
  Response response;
  response.set_result(result);
  // The snapshot is built after the operation has run, so it already shows the change.
  // mutable_configuration creates the field, so it is called only when a snapshot is wanted;
  // otherwise the field stays absent.
  if (!data.omit_configuration && build_) build_(*response.mutable_configuration());
  if (send_) send_(answer_type, data.request_id, response.SerializeAsString());
  return true;
}

namespace {
// Runs before Run, so a failure here returns false without an answer. An empty body is refused
// too, although protobuf would parse it as a message with all fields at their defaults.
bool HasLeveragePreconditions(const protobuf::IMessageParser::HandlerData& data, const void* configuration_) {
  if (OXEL_CHECK_FAILED_AS(!data.data || !data.data_len, "!data.data || !data.data_len")) return false;
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  return true;
}
}  // namespace

// Adds a rule, or replaces the one called old_name. The new rule is built completely in a separate
// object and handed over only after the last check, so a refused request leaves the stored rules
// as they were.
bool FloatingLeverageConfigurationApiHandler::OnAddOrUpdateFloatingLeverageRule(const HandlerData& data) {
  if (!HasLeveragePreconditions(data, configuration_.get())) return false;
  return Run<mtg::AddOrUpdateFloatingLeverageRule, mtg::AddOrUpdateFloatingLeverageRuleResponse>(
      data, mtg::ADD_OR_UPDATE_FLOATING_LEVERAGE_RULE_RESPONSE, [this](const mtg::AddOrUpdateFloatingLeverageRule& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        const mtg::FloatingLeverageRule& r = msg.rule();
        // Logged before validation, so that refused requests leave a trace as well. The arguments
        // are evaluated first, so any failed checks from PositionTiersToString appear above this
        // line.
        log::Log(log::Severity::kInfo,
                 "Configuration API: add or update floating leverage rule '%s', symbols: '%s', groups: '%s', start: "
                 "%s, end: %s, change on end: %s, apply to new positions: %s, is disabled: %s, priority: %d, type: "
                 "%s, position range: %s, tiers: %s",
                 r.name().c_str(), r.symbols().c_str(), r.groups().c_str(), r.start().c_str(), r.end().c_str(),
                 r.change_on_end() ? "true" : "false", r.apply_to_new_positions() ? "true" : "false",
                 r.has_is_disabled() && r.is_disabled() ? "true" : "false",
                 r.has_priority() ? static_cast<int>(r.priority()) : 1, RuleTypeText(r.type()),
                 RangeTypeText(r.position_range_type()), PositionTiersToString(r).c_str());
        auto rule = std::make_shared<fl::FloatingLeverageRule>();
        if (OXEL_CHECK_FAILED(msg.rule().name().empty())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(msg.rule().symbols().empty())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(msg.rule().groups().empty())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(msg.rule().start().empty())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(msg.rule().end().empty())) return mtg::INVALID_PARAMETER;
        rule->name = r.name();
        rule->symbols = r.symbols();
        rule->groups = r.groups();
        rule->currency = r.currency();
        rule->change_on_interval_end = r.change_on_end();
        rule->apply_to_new_positions = r.apply_to_new_positions();
        // Copied only when present, so that the stored rule can tell "not given" from an explicit
        // false; the same goes for the priority.
        if (r.has_is_disabled()) rule->is_disabled = r.is_disabled();
        if (r.has_priority()) rule->priority = r.priority();
        if (OXEL_CHECK_FAILED_AS(!fl::Configuration::ParseTime(r.start(), rule->start.weekday, rule->start.hour,
                                                               rule->start.minute),
                                 "!floating_leverage::Configuration::ParseTime(msg.rule().start(), "
                                 "rule->start_weekday, rule->start_hour, rule->start_minute)")) {
          return mtg::INVALID_PARAMETER;
        }
        if (OXEL_CHECK_FAILED_AS(
                !fl::Configuration::ParseTime(r.end(), rule->end.weekday, rule->end.hour, rule->end.minute),
                "!floating_leverage::Configuration::ParseTime(msg.rule().end(), rule->end_weekday, "
                "rule->end_hour, rule->end_minute)")) {
          return mtg::INVALID_PARAMETER;
        }
        // Must come before the tiers are parsed, since value_type decides which value of a tier is
        // read and which limits apply.
        if (OXEL_CHECK_FAILED_AS(!ParseFloatingLeverageRuleType(r.type(), rule->value_type),
                                 "!ParseFloatingLeverageRuleType(msg.rule().type(), rule->value_type)")) {
          return mtg::INVALID_PARAMETER;
        }
        if (OXEL_CHECK_FAILED_AS(
                !ParseFloatingLeverageRange(r.position_range_type(), rule->position_range_type),
                "!ParseFloatingLeverageRange(msg.rule().position_range_type(), rule->position_range_type)")) {
          return mtg::INVALID_PARAMETER;
        }
        if (OXEL_CHECK_FAILED_AS(!ParsePositionTiers(msg, rule->value_type, rule->position_tiers),
                                 "!ParsePositionTiers(msg, rule->value_type, rule->position_tiers)")) {
          return mtg::INVALID_PARAMETER;
        }
        // Only a notional range needs a currency. The range type is tested first, so a lots rule
        // without a currency passes and logs no failed check.
        if (rule->position_range_type == fl::PositionRangeType::kNotional &&
            OXEL_CHECK_FAILED(msg.rule().currency().empty())) {
          return mtg::INVALID_PARAMETER;
        }
        // An empty old_name means a new rule. Otherwise old_name finds the rule to replace while
        // rule->name carries the name it is to have, so the two may differ when a rule is renamed.
        const bool stored = msg.old_name().empty() ? configuration_->AddRule(rule)
                                                   : configuration_->UpdateRule(msg.old_name().c_str(), rule);
        return stored ? mtg::SUCCESS : mtg::INTERNAL_ERROR;
      });
}

bool FloatingLeverageConfigurationApiHandler::OnDeleteFloatingLeverageRule(const HandlerData& data) {
  if (!HasLeveragePreconditions(data, configuration_.get())) return false;
  return Run<mtg::DeleteFloatingLeverageRule, mtg::DeleteFloatingLeverageRuleResponse>(
      data, mtg::DELETE_FLOATING_LEVERAGE_RULE_RESPONSE, [this](const mtg::DeleteFloatingLeverageRule& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        log::Log(log::Severity::kInfo, "Configuration API: delete floating leverage rule '%s'", msg.name().c_str());
        if (OXEL_CHECK_FAILED(msg.name().empty())) return mtg::INVALID_PARAMETER;
        // A false from the configuration becomes INTERNAL_ERROR; INVALID_PARAMETER is kept for
        // requests that are wrong in themselves, here an empty name.
        return configuration_->DeleteRule(msg.name().c_str()) ? mtg::SUCCESS : mtg::INTERNAL_ERROR;
      });
}

bool FloatingLeverageConfigurationApiHandler::OnAddFloatingLeverageSymbolGroup(const HandlerData& data) {
  if (!HasLeveragePreconditions(data, configuration_.get())) return false;
  return Run<mtg::AddFloatingLeverageSymbolGroupRequest, mtg::AddFloatingLeverageSymbolGroupResponse>(
      data, mtg::ADD_FLOATING_LEVERAGE_SYMBOL_GROUP_RESPONSE,
      [this](const mtg::AddFloatingLeverageSymbolGroupRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        // The check stands before the log line here, so an empty group leaves only the failed
        // check in the log, unlike the rule operations, which log the request first.
        if (OXEL_CHECK_FAILED(msg.symbol_group().empty())) return mtg::INVALID_PARAMETER;
        log::Log(log::Severity::kInfo, "Configuration API: add floating leverage symbol group '%s'",
                 msg.symbol_group().c_str());
        return configuration_->AddSymbolGroup(msg.symbol_group().c_str()) ? mtg::SUCCESS : mtg::INTERNAL_ERROR;
      });
}

bool FloatingLeverageConfigurationApiHandler::OnDeleteFloatingLeverageSymbolGroup(const HandlerData& data) {
  if (!HasLeveragePreconditions(data, configuration_.get())) return false;
  return Run<mtg::DeleteFloatingLeverageSymbolGroupRequest, mtg::DeleteFloatingLeverageSymbolGroupResponse>(
      data, mtg::DELETE_FLOATING_LEVERAGE_SYMBOL_GROUP_RESPONSE,
      [this](const mtg::DeleteFloatingLeverageSymbolGroupRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        if (OXEL_CHECK_FAILED(msg.symbol_group().empty())) return mtg::INVALID_PARAMETER;
        log::Log(log::Severity::kInfo, "Configuration API: delete floating leverage symbol group '%s'",
                 msg.symbol_group().c_str());
        return configuration_->DeleteSymbolGroup(msg.symbol_group().c_str()) ? mtg::SUCCESS : mtg::INTERNAL_ERROR;
      });
}

bool FloatingLeverageConfigurationApiHandler::ForceUpdateFloatingLeverageRule(const HandlerData& data) {
  if (!HasLeveragePreconditions(data, configuration_.get())) return false;
  if (OXEL_CHECK_FAILED(!trading_account_collection_)) return false;
  if (OXEL_CHECK_FAILED(!server_api_)) return false;
  return Run<mtg::ForceUpdateFloatingLeverageRuleRequest, mtg::ForceUpdateFloatingLeverageRuleResponse>(
      data, mtg::FORCE_UPDATE_FLOATING_LEVERAGE_RULE_RESPONSE,
      [this](const mtg::ForceUpdateFloatingLeverageRuleRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        if (OXEL_CHECK_FAILED(msg.name().empty())) return mtg::INVALID_PARAMETER;
        log::Log(log::Severity::kInfo, "Configuration API: ForceUpdate rule '%s'", msg.name().c_str());
        return mtg::SUCCESS;
      });
}

// Appends to the snapshot without clearing it, so calling it twice on one message would list the
// rules and groups twice. Without a configuration it adds nothing and logs nothing, and null
// entries among the rules are skipped.
void FloatingLeverageConfigurationApiHandler::BuildConfigurationResponse(mtg::Configuration& snapshot) const {
  if (!configuration_) return;
  for (const fl::FloatingLeverageRulePtr& rule : configuration_->Get()) {
    if (!rule) continue;
    SetFloatingLeverageRule(*snapshot.add_floating_leverage_rules(), *rule);
  }
  for (const std::string& group : configuration_->GetSymbolGroupPatterns()) {
    snapshot.add_floating_leverage_symbol_groups(group);
  }
}

}  // namespace oxel::metatrader
