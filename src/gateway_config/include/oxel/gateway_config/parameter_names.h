#pragma once

// The names of the gateway and symbol parameters that the system reads, with the defaults their
// readers use when a name is missing. The configuration stores any name; these are the ones that
// mean something. Readers and writers use these constants, never their own copies of the texts.
//
// Lookup, as each group says: "symbol, then gateway" is IConfiguration::GetParameter(symbol, name,
// default); "gateway" is IConfiguration::GetParameter(name, default). A name without a default
// constant is read with no default and its reader treats a missing value in its own way.

#include <cstdint>

namespace oxel::metatrader::parameter_names {

// Order parameters: read per symbol when its order parameters are built; symbol, then gateway.
inline constexpr const char* kAutoConfirmDealerRequests = "AutoConfirmDealerRequests";
inline constexpr bool kAutoConfirmDealerRequestsDefault = true;
inline constexpr const char* kABookVolumeIncrement = "ABookVolumeIncrement";  // integer, not negative
inline constexpr int64_t kABookVolumeIncrementDefault = 0;
inline constexpr const char* kBestExecution = "BestExecution";  // string or boolean
inline constexpr const char* kAllowRequestPricePositiveSlippage = "AllowRequestPricePositiveSlippage";
inline constexpr bool kAllowRequestPricePositiveSlippageDefault = true;
inline constexpr const char* kShouldSendLimitOrderToMatchingEngine = "ShouldSendLimitOrderToMatchingEngine";
inline constexpr bool kShouldSendLimitOrderToMatchingEngineDefault = false;
inline constexpr const char* kTakeProfitByMarketOrder = "TakeProfitByMarketOrder";
inline constexpr bool kTakeProfitByMarketOrderDefault = false;
inline constexpr const char* kStopLossByLimitOrder = "StopLossByLimitOrder";
inline constexpr bool kStopLossByLimitOrderDefault = false;
inline constexpr const char* kLimitPendingByMarketOrder = "LimitPendingByMarketOrder";
inline constexpr bool kLimitPendingByMarketOrderDefault = false;
inline constexpr const char* kStopPendingByLimitOrder = "StopPendingByLimitOrder";
inline constexpr bool kStopPendingByLimitOrderDefault = false;
inline constexpr const char* kTakeProfitFOK = "TakeProfitFOK";
inline constexpr bool kTakeProfitFOKDefault = true;
inline constexpr const char* kStopLossFOK = "StopLossFOK";
inline constexpr bool kStopLossFOKDefault = true;
inline constexpr const char* kStopoutFOK = "StopoutFOK";
inline constexpr bool kStopoutFOKDefault = true;
inline constexpr const char* kPendingOrderFOK = "PendingOrderFOK";
inline constexpr bool kPendingOrderFOKDefault = true;
inline constexpr const char* kOrderExpirationMilliseconds = "OrderExpirationMilliseconds";  // above 0
inline constexpr int64_t kOrderExpirationMillisecondsDefault = 4000;
inline constexpr const char* kSpreadBetting = "SpreadBetting";
inline constexpr const char* kMappedSymbolSpreadBetting = "MappedSymbolSpreadBetting";
inline constexpr const char* kMappedSymbolABookVolumeIncrement = "MappedSymbolABookVolumeIncrement";
inline constexpr const char* kMappedSymbolTotalVolumeIncrement = "MappedSymbolTotalVolumeIncrement";
inline constexpr const char* kUseOpeningHedgingMultiplier = "UseOpeningHedgingMultiplier";
inline constexpr bool kUseOpeningHedgingMultiplierDefault = false;
inline constexpr const char* kDisablePriceBandMarkupForLimitOrders = "DisablePriceBandMarkupForLimitOrders";
inline constexpr bool kDisablePriceBandMarkupForLimitOrdersDefault = true;
inline constexpr const char* kConfirmABookLimitOrdersWithRequestedPrice = "ConfirmABookLimitOrdersWithRequestedPrice";
inline constexpr bool kConfirmABookLimitOrdersWithRequestedPriceDefault = false;
inline constexpr const char* kConfirmBBookLimitOrdersWithRequestedPrice = "ConfirmBBookLimitOrdersWithRequestedPrice";
inline constexpr bool kConfirmBBookLimitOrdersWithRequestedPriceDefault = false;
inline constexpr const char* kRandomMarkup = "RandomMarkup";
inline constexpr const char* kApplyMaxSpreadToTrades = "ApplyMaxSpreadToTrades";
inline constexpr bool kApplyMaxSpreadToTradesDefault = false;
inline constexpr const char* kApplyTargetSpreadToTrades = "ApplyTargetSpreadToTrades";
inline constexpr bool kApplyTargetSpreadToTradesDefault = true;
inline constexpr const char* kEnableNegativeSpreadProtection = "EnableNegativeSpreadProtection";
inline constexpr bool kEnableNegativeSpreadProtectionDefault = false;
inline constexpr const char* kEnableNegativeSpreadMarkup = "EnableNegativeSpreadMarkup";
inline constexpr bool kEnableNegativeSpreadMarkupDefault = false;
inline constexpr const char* kUseStoredAbookVolume = "UseStoredAbookVolume";
inline constexpr bool kUseStoredAbookVolumeDefault = false;
inline constexpr const char* kMarkQVTrades = "MarkQVTrades";
// The text defaults of SpreadBetting, the MappedSymbol* order parameters, RandomMarkup and MarkQVTrades.
inline constexpr const char* kEmptyTextDefault = "";

// Price-stream parameters: read when a symbol is set up for market data and on each change; symbol,
// then gateway.
inline constexpr const char* kMarketDataSnapshotInterval = "MarketDataSnapshotInterval";  // used when above 0
inline constexpr const char* kMarkup = "Markup";
inline constexpr int64_t kMarkupDefault = 0;
inline constexpr const char* kBidMarkup = "BidMarkup";
inline constexpr int64_t kBidMarkupDefault = 0;
inline constexpr const char* kAskMarkup = "AskMarkup";
inline constexpr int64_t kAskMarkupDefault = 0;
inline constexpr const char* kMinSpread = "MinSpread";
inline constexpr int64_t kMinSpreadDefault = 1;
inline constexpr const char* kMaxSpread = "MaxSpread";
inline constexpr int64_t kMaxSpreadDefault = 4294967295;  // all 32 low bits set
inline constexpr const char* kVirtualLiquidityPool = "VirtualLiquidityPool";
inline constexpr int64_t kVirtualLiquidityPoolDefault = 0;
inline constexpr const char* kPriceBands = "PriceBands";
inline constexpr const char* kPriceBandsMarkupMode = "PriceBandsMarkupMode";
inline constexpr int64_t kPriceBandsMarkupModeDefault = 0;
inline constexpr const char* kExecutionPriceBands = "ExecutionPriceBands";
inline constexpr const char* kExecutionPriceBandsMarkupMode = "ExecutionPriceBandsMarkupMode";
inline constexpr int64_t kExecutionPriceBandsMarkupModeDefault = 0;
inline constexpr const char* kTargetSpreadPct = "TargetSpreadPct";  // double, used when above kMinTargetSpreadPct
inline constexpr double kMinTargetSpreadPct = 1e-9;
inline constexpr const char* kForceTargetSpread = "ForceTargetSpread";
inline constexpr bool kForceTargetSpreadDefault = false;
inline constexpr const char* kExposureLimit = "ExposureLimit";  // read by the symbol-parameter change events

// Mapped-symbol parameters (symbol parameters): the MT5 names an ECN symbol serves and their values.
inline constexpr const char* kMtSymbolNames = "MtSymbolNames";
inline constexpr const char* kMappedSymbolMarkups = "MappedSymbolMarkups";
inline constexpr const char* kMappedSymbolMinSpreads = "MappedSymbolMinSpreads";
inline constexpr const char* kMappedSymbolMaxSpreads = "MappedSymbolMaxSpreads";
// The texts of the mapped-symbol grammar: the separator, a caret inside a name, and the one-byte text
// that stands for a caret inside a name while a value is split.
inline constexpr const char* kMappedSymbolSeparator = "^";
inline constexpr const char* kMappedSymbolEscapedSeparator = "^^";
inline constexpr const char* kMappedSymbolSeparatorPlaceholder = "\x01";

// Quote-monitor parameters, taken from the change notifications ("gateway only" where marked).
inline constexpr const char* kStaleFeedTimeout = "StaleFeedTimeout";  // gateway only; integer, not negative
inline constexpr const char* kStaleSymbolTimeout = "StaleSymbolTimeout";  // integer, not negative
inline constexpr const char* kStaleSymbolTimeoutMultiplier = "StaleSymbolTimeoutMultiplier";  // text, not empty
inline constexpr const char* kQuotesMonitorEMAPeriod = "QuotesMonitorEMAPeriod";  // integer, not negative
inline constexpr const char* kQuoteIntervalMultiplier = "QuoteIntervalMultiplier";  // double, above 1.0
inline constexpr const char* kQuotesMonitoring = "QuotesMonitoring";  // gateway only; encrypted Slack settings

// Parameters the configuration model answers itself.
inline constexpr const char* kMinVolume = "MinVolume";
inline constexpr int64_t kMinVolumeDefault = 0;
inline constexpr const char* kMaxVolume = "MaxVolume";
inline constexpr int64_t kMaxVolumeDefault = 0;
inline constexpr const char* kIncludedGroups = "IncludedGroups";
inline constexpr const char* kExcludedGroups = "ExcludedGroups";
inline constexpr const char* kExecutionDelay = "ExecutionDelay";
inline constexpr const char* kRejectPendingOrdersOnPriceGaps = "RejectPendingOrdersOnPriceGaps";
inline constexpr bool kRejectPendingOrdersOnPriceGapsDefault = false;
inline constexpr const char* kManualHedgingGroups = "ManualHedgingGroups";  // gateway only
inline constexpr const char* kMonitoring = "Monitoring";  // gateway only; encrypted Slack settings
// Gateway only, under this name + "_" + the sender id in decimal.
inline constexpr const char* kExternalOrderSender = "ExternalOrderSender";
inline constexpr const char* kVirtualLiquidityPoolsToGroupsMapping = "VirtualLiquidityPoolsToGroupsMapping";
inline constexpr const char* kVirtualLiquidityPoolsToAccountsMapping = "VirtualLiquidityPoolsToAccountsMapping";

// MT5 order execution parameters.
inline constexpr const char* kPendingExecutionTimeout = "PendingExecutionTimeout";  // symbol, then gateway
// Taken also for a value of another type or below 1.
inline constexpr int64_t kPendingExecutionTimeoutDefault = 15;
inline constexpr const char* kDealersOverridingPrices = "DealersOverridingPrices";  // gateway only

// Names that are stored and saved like any other and read by nothing.
inline constexpr const char* kDecimalPlaces = "DecimalPlaces";
inline constexpr const char* kMinQuantityThreshold = "MinQuantityThreshold";
inline constexpr const char* kBBookMinQuantityThreshold = "BBookMinQuantityThreshold";
inline constexpr const char* kInitDataWarehouse = "InitDataWarehouse";
inline constexpr const char* kInitMt4Users = "InitMt4Users";
inline constexpr const char* kInitMt4Groups = "InitMt4Groups";
inline constexpr const char* kInitOpenPositions = "InitOpenPositions";
inline constexpr const char* kExternalOrderListenerIP = "ExternalOrderListenerIP";
inline constexpr const char* kOverwriteComment = "OverwriteComment";
inline constexpr const char* kModifyRequestSizeForPartialFills = "ModifyRequestSizeForPartialFills";

}  // namespace oxel::metatrader::parameter_names
