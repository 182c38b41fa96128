/*
 * Gives the configuration model, ConfigurationImpl, two fronts. metatrader::Configuration forwards
 * each call to its model and takes no lock itself. mt4::ConfigurationThreadSafe splits the work: a
 * change goes through Apply, which runs it on a private model under writer_ and then has Publish
 * hand a fresh snapshot to the readers, while lookups go to the published snapshot and do not take
 * writer_. Beside the snapshot it keeps a flag for execution delays and a version number, which
 * lets callers notice that values they remembered may be out of date.
 */
#include "oxel/gateway_config/configuration.h"

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include "configuration_impl.h"
#include "oxel/gateway_config/parameter_names.h"
#include "published_snapshot.h"

namespace oxel::metatrader {

namespace {

// The type test has to come first, since the text is only asked for when the value is one. An
// empty text counts as no setting, the same as a missing parameter.
bool IsDelaySetting(const ecn::ParameterValue& value) { return value.IsString() && value.AsCString()[0] != '\0'; }

// Whether `model` sets an execution delay, as GetExecutionDelay reads one: a non-empty text. A model
// that did not load sets none (and is not asked, which would log a check line).
template <typename Model>
bool SetsExecutionDelay(const Model& model) {
  using parameter_names::kExecutionDelay;
  if (!model.IsValid()) return false;
  // The gateway-wide value is tried first, as a hit there saves the walk over all symbols. The
  // empty text given as default makes a missing parameter read as "not set".
  if (IsDelaySetting(model.GetParameter(kExecutionDelay, ecn::ParameterValue("")))) return true;
  bool any = false;
  // `any` is only ever raised here, so a later symbol without a delay cannot undo an earlier one
  // that has it. One symbol with its own text is enough to make the answer true.
  model.TraverseSymbolParameters([&any](const std::string&, const ParameterMap& parameters) {
    const auto delay = parameters.find(kExecutionDelay);
    if (delay != parameters.end() && IsDelaySetting(delay->second)) any = true;
  });
  return any;
}

}  // namespace

// Scans the parameters afresh on each call. ConfigurationThreadSafe answers the same question from
// a stored flag instead, so both must keep using SetsExecutionDelay to agree.
bool IConfiguration::HasExecutionDelay() const { return SetsExecutionDelay(*this); }

Configuration::Configuration(const std::string& configuration_filename,
                             std::shared_ptr<memory::IMemoryResource> memory_resource, ConfigurationSettings settings,
                             std::shared_ptr<configuration::IFileOperations> file_operations)
    : impl_(std::make_unique<ConfigurationImpl>(configuration_filename, std::move(memory_resource), std::move(settings),
                                                std::move(file_operations))) {}

// Defined here because deleting impl_ needs the complete ConfigurationImpl, which the includes of
// this source supply.
Configuration::~Configuration() = default;

// From here to the end of the class each method passes its arguments on unchanged and returns the
// model's answer. No check, conversion or lock is added, so callers that share one Configuration
// between threads must do their own locking or use ConfigurationThreadSafe.
bool Configuration::SetStpEndpoint(const ecn::StpEndpoint& stp_endpoint) { return impl_->SetStpEndpoint(stp_endpoint); }
void Configuration::RemoveStpEndpoint(uint64_t target_id) { impl_->RemoveStpEndpoint(target_id); }
std::vector<ecn::StpEndpoint> Configuration::GetStpEndpoints(uint64_t& last_target_id) const {
  return impl_->GetStpEndpoints(last_target_id);
}
bool Configuration::RemoveStpEndpoints(bool save) { return impl_->RemoveStpEndpoints(save); }
bool Configuration::IsValid() const { return impl_->IsValid(); }
bool Configuration::Clear() { return impl_->Clear(); }
std::vector<ExternalCommandManagerCredential> Configuration::GetExternalCommandManagerCredentials() const {
  return impl_->GetExternalCommandManagerCredentials();
}
log::SlackLoggerConfiguration Configuration::GetSlackLoggerConfiguration() const {
  return impl_->GetSlackLoggerConfiguration();
}
void Configuration::SetMonitoringToken(const std::string& encrypted_token) {
  impl_->SetMonitoringToken(encrypted_token);
}
bool Configuration::GetVerbosity() const { return impl_->GetVerbosity(); }
uint64_t Configuration::GetSenderId() const { return impl_->GetSenderId(); }
std::string Configuration::GetToken() const { return impl_->GetToken(); }
sockets::ClientSocketOptions Configuration::GetGatewayTransportOptions() const {
  return impl_->GetGatewayTransportOptions();
}
uint64_t Configuration::GetThrottlingInterval() const { return impl_->GetThrottlingInterval(); }
bool Configuration::SetGatewayEndpoint(const std::string& hostname, uint32_t port, int32_t ip_family) {
  return impl_->SetGatewayEndpoint(hostname, port, ip_family);
}
bool Configuration::SetToken(const std::string& token) { return impl_->SetToken(token); }
bool Configuration::SetSenderId(uint64_t sender_id) { return impl_->SetSenderId(sender_id); }
bool Configuration::SetVerbosity(bool verbosity) { return impl_->SetVerbosity(verbosity); }
std::vector<MatchingEngineConfig> Configuration::GetMatchingEngines() const { return impl_->GetMatchingEngines(); }
bool Configuration::AddOrUpdateMatchingEngine(const std::string& name, const MatchingEngineConfig& config) {
  return impl_->AddOrUpdateMatchingEngine(name, config);
}
bool Configuration::RemoveMatchingEngine(const std::string& name) { return impl_->RemoveMatchingEngine(name); }
bool Configuration::AddOrUpdateParameter(const std::string& parameter_name, const ecn::ParameterValue& value) {
  return impl_->AddOrUpdateParameter(parameter_name, value);
}
bool Configuration::RemoveParameter(const std::string& parameter_name) {
  return impl_->RemoveParameter(parameter_name);
}
ecn::ParameterValue Configuration::GetParameter(const std::string& symbol_name, const std::string& parameter_name,
                                                const ecn::ParameterValue& default_value) const {
  return impl_->GetParameter(symbol_name, parameter_name, default_value);
}
ecn::ParameterValue Configuration::GetParameter(const std::string& parameter_name,
                                                const ecn::ParameterValue& default_value) const {
  return impl_->GetParameter(parameter_name, default_value);
}
ParameterMap Configuration::GetParameters() const { return impl_->GetParameters(); }
bool Configuration::AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                               const ecn::ParameterValue& value,
                                               std::optional<ecn::ParameterValue>& previous_value) {
  return impl_->AddOrUpdateSymbolParameter(symbol_name, parameter_name, value, previous_value);
}
bool Configuration::AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                               const ecn::ParameterValue& value) {
  return impl_->AddOrUpdateSymbolParameter(symbol_name, parameter_name, value);
}
bool Configuration::RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                          std::optional<ecn::ParameterValue>& removed_value) {
  return impl_->RemoveSymbolParameter(symbol_name, parameter_name, removed_value);
}
bool Configuration::RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name) {
  return impl_->RemoveSymbolParameter(symbol_name, parameter_name);
}
std::optional<ParameterMap> Configuration::GetSymbolParameters(const std::string& symbol_name) const {
  return impl_->GetSymbolParameters(symbol_name);
}
bool Configuration::AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) {
  return impl_->AddOrUpdateHedgingMultiplierPerLogin(login, multiplier);
}
bool Configuration::RemoveHedgingMultiplierPerLogin(uint64_t login) {
  return impl_->RemoveHedgingMultiplierPerLogin(login);
}
HedgingMultipliersPerLogin Configuration::GetHedgingMultipliersPerLogin() const {
  return impl_->GetHedgingMultipliersPerLogin();
}
bool Configuration::AddOrUpdateHedgingMultiplierColour(uint32_t colour, int32_t multiplier) {
  return impl_->AddOrUpdateHedgingMultiplierColour(colour, multiplier);
}
bool Configuration::RemoveHedgingMultiplierColour(uint32_t colour) {
  return impl_->RemoveHedgingMultiplierColour(colour);
}
// Four volumes of the same type follow one another: minimum, maximum, then the same pair for the
// extended volume. The compiler cannot notice two of them swapped, so keep the order when
// forwarding.
bool Configuration::AddHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                               uint64_t min_volume_ext, uint64_t max_volume_ext,
                                               const std::string& groups, int32_t multiplier) {
  return impl_->AddHedgingMultiplierConfig(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, groups,
                                           multiplier);
}
bool Configuration::RemoveHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                                  uint64_t min_volume_ext, uint64_t max_volume_ext,
                                                  const std::string& groups) {
  return impl_->RemoveHedgingMultiplierConfig(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, groups);
}
HedgingMultiplierConfigs Configuration::GetHedgingMultiplierConfigs() const {
  return impl_->GetHedgingMultiplierConfigs();
}
HedgingMultiplierColours Configuration::GetHedgingMultipliersByColour() const {
  return impl_->GetHedgingMultipliersByColour();
}
void Configuration::TraverseSymbolParameters(const SymbolParameterCallback& callback) const {
  impl_->TraverseSymbolParameters(callback);
}
bool Configuration::ShouldProcess(const char* group, const char* symbol) const {
  return impl_->ShouldProcess(group, symbol);
}
bool Configuration::ShouldProcess(const char* group, const char* symbol, int64_t volume) const {
  return impl_->ShouldProcess(group, symbol, volume);
}
bool Configuration::IsManualHedgingGroup(const char* group) const { return impl_->IsManualHedgingGroup(group); }
void Configuration::Rollback() { impl_->Rollback(); }
std::string Configuration::GetJsonConfiguration() const { return impl_->GetJsonConfiguration(); }
uint32_t Configuration::GetExecutionDelay(uint64_t login, const char* group, const char* symbol) const {
  return impl_->GetExecutionDelay(login, group, symbol);
}
bool Configuration::GetExternalOrderSender(uint64_t sender_id, std::string& name, uint64_t& number_of_hashes) const {
  return impl_->GetExternalOrderSender(sender_id, name, number_of_hashes);
}
bool Configuration::ValidatePassword(uint64_t sender_id, const std::string& name, uint64_t number_of_hashes,
                                     const uint8_t* hash, uint64_t hash_size) const {
  return impl_->ValidatePassword(sender_id, name, number_of_hashes, hash, hash_size);
}
std::optional<int64_t> Configuration::GetVirtualLiquidityPool(const char* group, uint64_t login) const {
  return impl_->GetVirtualLiquidityPool(group, login);
}
bool Configuration::IsEnabled() const { return impl_->IsEnabled(); }
bool Configuration::InitFloatingLeverageConfiguration(const std::set<std::string>& full_symbol_names) {
  return impl_->InitFloatingLeverageConfiguration(full_symbol_names);
}
std::set<std::string> Configuration::GetFullSymbolNames() const { return impl_->GetFullSymbolNames(); }
FloatingLeverageRulePtr Configuration::Get(const std::string& symbol, const std::string& group,
                                           const std::string& rule_name) const {
  return impl_->Get(symbol, group, rule_name);
}
FloatingLeverageRulePtr Configuration::Get(const std::string& symbol, const std::string& group,
                                           const datetime::UtcTime& time) const {
  return impl_->Get(symbol, group, time);
}
FloatingLeverageRulePtr Configuration::GetRule(const std::string& rule_name) const { return impl_->GetRule(rule_name); }
std::vector<FloatingLeverageRulePtr> Configuration::GetFloatingLeverageRules() const {
  return impl_->GetFloatingLeverageRules();
}
std::vector<std::string> Configuration::GetFloatingLeverageSymbolGroups() const {
  return impl_->GetFloatingLeverageSymbolGroups();
}
bool Configuration::AddFloatingLeverageRule(const FloatingLeverageRulePtr& rule) {
  return impl_->AddFloatingLeverageRule(rule);
}
bool Configuration::UpdateFloatingLeverageRule(const std::string& rule_name, const FloatingLeverageRulePtr& rule) {
  return impl_->UpdateFloatingLeverageRule(rule_name, rule);
}
bool Configuration::DeleteFloatingLeverageRule(const std::string& rule_name) {
  return impl_->DeleteFloatingLeverageRule(rule_name);
}
bool Configuration::AddFloatingLeverageSymbolGroup(const std::string& symbol_group) {
  return impl_->AddFloatingLeverageSymbolGroup(symbol_group);
}
bool Configuration::DeleteFloatingLeverageSymbolGroup(const std::string& symbol_group) {
  return impl_->DeleteFloatingLeverageSymbolGroup(symbol_group);
}
std::shared_ptr<floating_leverage::IConfiguration> Configuration::GetFloatingLeverageConfiguration() const {
  return impl_->GetFloatingLeverageConfiguration();
}
bool Configuration::GetRejectPendingOrdersOnPriceGaps(const char* symbol) const {
  return impl_->GetRejectPendingOrdersOnPriceGaps(symbol);
}

}  // namespace oxel::metatrader

namespace oxel::mt4 {

namespace {

// Versions are drawn from one counter for the whole process, so that no two configurations, nor a
// configuration and one built later at the same address, ever show the same number.
uint64_t NextVersion() {
  // Initialising a function-local static is thread-safe in C++, so the first calls may come from
  // several threads at once.
  static std::atomic<uint64_t> last{0};
  // fetch_add returns the old value, so the first call gets 0 and returns 1, the second returns 2,
  // and 0 is left free to mean "nothing read yet". Relaxed order is enough because only uniqueness
  // matters here; the ordering against the snapshot comes from the release store in Publish.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The initialisers of published_ and has_execution_delay_ both read *model_. Members are
// initialised in the order the class declares them, not in the order written here, so model_ must
// stay declared before those two. The first snapshot is published even when the model did not
// load, so readers have something to ask from the start and IsValid can tell them so.
ConfigurationThreadSafe::ConfigurationThreadSafe(const std::string& configuration_filename,
                                                 std::shared_ptr<memory::IMemoryResource> memory_resource,
                                                 metatrader::ConfigurationSettings settings,
                                                 std::shared_ptr<configuration::IFileOperations> file_operations)
    : model_(std::make_unique<metatrader::ConfigurationImpl>(configuration_filename, std::move(memory_resource),
                                                             std::move(settings), std::move(file_operations))),
      published_(std::make_unique<metatrader::PublishedSnapshot<metatrader::ConfigurationImpl>>(TakeSnapshot())),
      has_execution_delay_(metatrader::SetsExecutionDelay(*model_)),
      version_(NextVersion()) {}

// The owned types must be complete where they are deleted, hence the definition in this source and
// not in the header.
ConfigurationThreadSafe::~ConfigurationThreadSafe() = default;

// Copies the writer's model into a separate, const object. It reads *model_, so it may run only in
// the constructor or with writer_ held; otherwise a change could be under way while it copies.
std::unique_ptr<const metatrader::ConfigurationImpl> ConfigurationThreadSafe::TakeSnapshot() const {
  return std::make_unique<const metatrader::ConfigurationImpl>(metatrader::ConfigurationImpl::SnapshotOf{*model_});
}

// The change runs on the writer's own model, which saves the file before it returns; readers see the
// outcome only then, as a whole. A change that failed and put the model back as it was leaves the
// published snapshot alone; one that left the model invalid is shown, as the model now answers so.
template <typename Change>
auto ConfigurationThreadSafe::Apply(Change&& change) {
  // Held over both the change and its publishing. Writers therefore run one at a time and
  // snapshots appear in the order of the changes. Without that, an older snapshot could be
  // published over a newer one. Saving the file also happens under this lock, so a slow disk
  // delays other writers.
  std::lock_guard writer(writer_);
  using Result = decltype(change(*model_));
  // RemoveStpEndpoint, SetMonitoringToken and Rollback return nothing, so there is no outcome to
  // judge and they publish each time. The branch must be resolved at compile time, as a variable
  // of type void cannot be declared.
  if constexpr (std::is_void_v<Result>) {
    change(*model_);
    Publish();
  } else {
    const Result result = change(*model_);
    // Take a valid published snapshot and a change that returns false. If the model is still
    // valid, the two validities are equal, nothing is published and the version stays. If the
    // model became invalid, they differ and the snapshot is replaced. The comparison is stable
    // because snapshots are replaced only under writer_. The handle that Read() returns is a
    // temporary of this condition, so it is gone before Publish runs.
    if (result || model_->IsValid() != published_->Read()->IsValid()) Publish();
    return result;
  }
}

// The version moves after the snapshot: a caller that reads the new version and then looks up sees
// the new snapshot, and one that read the old version looks up again at its next read.
void ConfigurationThreadSafe::Publish() {
  // Requires writer_ to be held, which Apply sees to. The order of these three steps matters:
  // snapshot, flag, version.
  published_->Publish(TakeSnapshot());
  // Worked out from the writer's model, which the lock keeps still, and which the new snapshot was
  // just copied from. It is stored before the version, so a thread that sees the new version also
  // sees this flag.
  has_execution_delay_.store(metatrader::SetsExecutionDelay(*model_), std::memory_order_release);
  // Other configurations draw from the same counter, so the number may jump, say from 3 to 7.
  // Callers should test whether it differs from the one they remember, not whether it grew by one.
  version_.store(NextVersion(), std::memory_order_release);
}

// The acquire load pairs with the release store in Publish. A caller that remembers looked-up
// values must read the version first and look up afterwards. The other way round, an old value
// could be stored with the new number and would then pass as current until the next change.
uint64_t ConfigurationThreadSafe::GetVersion() const { return version_.load(std::memory_order_acquire); }

// Read by every request: worked out once per change, by the writer, rather than by the readers.
bool ConfigurationThreadSafe::HasExecutionDelay() const { return has_execution_delay_.load(std::memory_order_acquire); }

// Pattern of all the changing methods: the lambda captures the arguments by reference, which holds
// because Apply runs it before returning and keeps no copy. The lambda must use the `model` it is
// given, never published_, which is const and is shared with the readers.
bool ConfigurationThreadSafe::SetStpEndpoint(const ecn::StpEndpoint& stp_endpoint) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.SetStpEndpoint(stp_endpoint); });
}

// Publishes and moves the version even when the model had no endpoint with this id, so callers
// that watch the version may look up again and find the same values.
void ConfigurationThreadSafe::RemoveStpEndpoint(uint64_t target_id) {
  Apply([&](metatrader::ConfigurationImpl& model) { model.RemoveStpEndpoint(target_id); });
}

// Pattern of the lookups: the handle from Read() is a temporary that lasts until the return value
// is built, so the snapshot is held for the whole call. The list and `last_target_id` come from
// the same snapshot and so belong together.
std::vector<ecn::StpEndpoint> ConfigurationThreadSafe::GetStpEndpoints(uint64_t& last_target_id) const {
  return published_->Read()->GetStpEndpoints(last_target_id);
}

// `save` only goes to the model. Whether readers see the removal depends on the returned result,
// not on this flag.
bool ConfigurationThreadSafe::RemoveStpEndpoints(bool save) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.RemoveStpEndpoints(save); });
}

// Asks the published snapshot, not the writer's model. This is why Apply also compares validity:
// otherwise a failed change that broke the model would leave readers with the answer true.
bool ConfigurationThreadSafe::IsValid() const { return published_->Read()->IsValid(); }

// Readers pass from the full configuration to the cleared one in a single step, as the snapshot is
// taken only after the model has finished clearing.
bool ConfigurationThreadSafe::Clear() {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.Clear(); });
}

std::vector<metatrader::ExternalCommandManagerCredential>
ConfigurationThreadSafe::GetExternalCommandManagerCredentials() const {
  return published_->Read()->GetExternalCommandManagerCredentials();
}

log::SlackLoggerConfiguration ConfigurationThreadSafe::GetSlackLoggerConfiguration() const {
  return published_->Read()->GetSlackLoggerConfiguration();
}

void ConfigurationThreadSafe::SetMonitoringToken(const std::string& encrypted_token) {
  Apply([&](metatrader::ConfigurationImpl& model) { model.SetMonitoringToken(encrypted_token); });
}

// Each getter takes a snapshot of its own. Two getters called one after the other may therefore
// answer from different configurations when a change falls between them.
bool ConfigurationThreadSafe::GetVerbosity() const { return published_->Read()->GetVerbosity(); }

uint64_t ConfigurationThreadSafe::GetSenderId() const { return published_->Read()->GetSenderId(); }

std::string ConfigurationThreadSafe::GetToken() const { return published_->Read()->GetToken(); }

sockets::ClientSocketOptions ConfigurationThreadSafe::GetGatewayTransportOptions() const {
  return published_->Read()->GetGatewayTransportOptions();
}

uint64_t ConfigurationThreadSafe::GetThrottlingInterval() const { return published_->Read()->GetThrottlingInterval(); }

// Host name, port and address family travel in one change, so readers are not shown the new host
// name with the old port.
bool ConfigurationThreadSafe::SetGatewayEndpoint(const std::string& hostname, uint32_t port, int32_t ip_family) {
  return Apply(
      [&](metatrader::ConfigurationImpl& model) { return model.SetGatewayEndpoint(hostname, port, ip_family); });
}

// The token and the sender id are set by separate calls, each publishing on its own. Readers can
// see the new token with the old sender id until SetSenderId has finished too.
bool ConfigurationThreadSafe::SetToken(const std::string& token) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.SetToken(token); });
}

bool ConfigurationThreadSafe::SetSenderId(uint64_t sender_id) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.SetSenderId(sender_id); });
}

bool ConfigurationThreadSafe::SetVerbosity(bool verbosity) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.SetVerbosity(verbosity); });
}

std::vector<metatrader::MatchingEngineConfig> ConfigurationThreadSafe::GetMatchingEngines() const {
  return published_->Read()->GetMatchingEngines();
}

bool ConfigurationThreadSafe::AddOrUpdateMatchingEngine(const std::string& name,
                                                        const metatrader::MatchingEngineConfig& config) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.AddOrUpdateMatchingEngine(name, config); });
}

bool ConfigurationThreadSafe::RemoveMatchingEngine(const std::string& name) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.RemoveMatchingEngine(name); });
}

// A change to "ExecutionDelay" reaches the flag through Publish. For example, once "10-20:demo*"
// is stored as the gateway value, HasExecutionDelay turns true without any extra call.
bool ConfigurationThreadSafe::AddOrUpdateParameter(const std::string& parameter_name,
                                                   const ecn::ParameterValue& value) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.AddOrUpdateParameter(parameter_name, value); });
}

// Removing the gateway's "ExecutionDelay" does not by itself turn HasExecutionDelay false: the
// flag stays true while any symbol still has a non-empty text of its own.
bool ConfigurationThreadSafe::RemoveParameter(const std::string& parameter_name) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.RemoveParameter(parameter_name); });
}

// The symbol's own value and the gateway value it falls back to are looked up in one snapshot, so
// a change made meanwhile cannot mix an old miss with a new fallback.
ecn::ParameterValue ConfigurationThreadSafe::GetParameter(const std::string& symbol_name,
                                                          const std::string& parameter_name,
                                                          const ecn::ParameterValue& default_value) const {
  return published_->Read()->GetParameter(symbol_name, parameter_name, default_value);
}

ecn::ParameterValue ConfigurationThreadSafe::GetParameter(const std::string& parameter_name,
                                                          const ecn::ParameterValue& default_value) const {
  return published_->Read()->GetParameter(parameter_name, default_value);
}

// The map is returned by value, so the caller can walk it at leisure without holding the snapshot,
// and later changes do not show in it.
metatrader::ParameterMap ConfigurationThreadSafe::GetParameters() const { return published_->Read()->GetParameters(); }

// The model fills `previous_value` while writer_ is held. It is thus the value that this very
// change replaced, even with several writers; a separate lookup before the change could not
// promise that.
bool ConfigurationThreadSafe::AddOrUpdateSymbolParameter(const std::string& symbol_name,
                                                         const std::string& parameter_name,
                                                         const ecn::ParameterValue& value,
                                                         std::optional<ecn::ParameterValue>& previous_value) {
  return Apply([&](metatrader::ConfigurationImpl& model) {
    return model.AddOrUpdateSymbolParameter(symbol_name, parameter_name, value, previous_value);
  });
}

bool ConfigurationThreadSafe::AddOrUpdateSymbolParameter(const std::string& symbol_name,
                                                         const std::string& parameter_name,
                                                         const ecn::ParameterValue& value) {
  return Apply([&](metatrader::ConfigurationImpl& model) {
    return model.AddOrUpdateSymbolParameter(symbol_name, parameter_name, value);
  });
}

// As with the previous value when updating, `removed_value` is filled under the writer lock, so it
// belongs to this removal and not to one made by another thread.
bool ConfigurationThreadSafe::RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                                    std::optional<ecn::ParameterValue>& removed_value) {
  return Apply([&](metatrader::ConfigurationImpl& model) {
    return model.RemoveSymbolParameter(symbol_name, parameter_name, removed_value);
  });
}

bool ConfigurationThreadSafe::RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name) {
  return Apply(
      [&](metatrader::ConfigurationImpl& model) { return model.RemoveSymbolParameter(symbol_name, parameter_name); });
}

std::optional<metatrader::ParameterMap> ConfigurationThreadSafe::GetSymbolParameters(
    const std::string& symbol_name) const {
  return published_->Read()->GetSymbolParameters(symbol_name);
}

// BookManager reads the per-login multipliers once, when it is built. One that is already running
// learns of this change through its own method of the same name.
bool ConfigurationThreadSafe::AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) {
  return Apply([&](metatrader::ConfigurationImpl& model) {
    return model.AddOrUpdateHedgingMultiplierPerLogin(login, multiplier);
  });
}

bool ConfigurationThreadSafe::RemoveHedgingMultiplierPerLogin(uint64_t login) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.RemoveHedgingMultiplierPerLogin(login); });
}

metatrader::HedgingMultipliersPerLogin ConfigurationThreadSafe::GetHedgingMultipliersPerLogin() const {
  return published_->Read()->GetHedgingMultipliersPerLogin();
}

// Colours work the same way: BookManager loads them at construction, and its AddOrUpdate and
// Delete by colour bring a running one up to date.
bool ConfigurationThreadSafe::AddOrUpdateHedgingMultiplierColour(uint32_t colour, int32_t multiplier) {
  return Apply([&](metatrader::ConfigurationImpl& model) {
    return model.AddOrUpdateHedgingMultiplierColour(colour, multiplier);
  });
}

bool ConfigurationThreadSafe::RemoveHedgingMultiplierColour(uint32_t colour) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.RemoveHedgingMultiplierColour(colour); });
}

bool ConfigurationThreadSafe::AddHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume,
                                                         uint64_t max_volume, uint64_t min_volume_ext,
                                                         uint64_t max_volume_ext, const std::string& groups,
                                                         int32_t multiplier) {
  return Apply([&](metatrader::ConfigurationImpl& model) {
    return model.AddHedgingMultiplierConfig(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, groups,
                                            multiplier);
  });
}

// Takes the key of AddHedgingMultiplierConfig without the multiplier, so the caller must repeat
// both volume ranges and the groups of the rule to be removed.
bool ConfigurationThreadSafe::RemoveHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume,
                                                            uint64_t max_volume, uint64_t min_volume_ext,
                                                            uint64_t max_volume_ext, const std::string& groups) {
  return Apply([&](metatrader::ConfigurationImpl& model) {
    return model.RemoveHedgingMultiplierConfig(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, groups);
  });
}

metatrader::HedgingMultiplierConfigs ConfigurationThreadSafe::GetHedgingMultiplierConfigs() const {
  return published_->Read()->GetHedgingMultiplierConfigs();
}

metatrader::HedgingMultiplierColours ConfigurationThreadSafe::GetHedgingMultipliersByColour() const {
  return published_->Read()->GetHedgingMultipliersByColour();
}

void ConfigurationThreadSafe::TraverseSymbolParameters(const metatrader::SymbolParameterCallback& callback) const {
  // The callback is copied before the snapshot is taken, so the walk does not depend on the
  // caller's object staying unchanged while it runs. Being declared first, the copy is also
  // destroyed last, after the snapshot has been let go.
  const metatrader::SymbolParameterCallback copy = callback;
  // A named handle keeps one snapshot for the whole walk. The callback sees all symbols as they
  // were at this moment, and a change published meanwhile does not show up in it. writer_ is not
  // held while the callback runs.
  const auto snapshot = published_->Read();
  snapshot->TraverseSymbolParameters(copy);
}

bool ConfigurationThreadSafe::ShouldProcess(const char* group, const char* symbol) const {
  return published_->Read()->ShouldProcess(group, symbol);
}

bool ConfigurationThreadSafe::ShouldProcess(const char* group, const char* symbol, int64_t volume) const {
  return published_->Read()->ShouldProcess(group, symbol, volume);
}

bool ConfigurationThreadSafe::IsManualHedgingGroup(const char* group) const {
  return published_->Read()->IsManualHedgingGroup(group);
}

// Returns nothing, so a caller that needs to know how it went should ask IsValid afterwards. The
// restored state is published in any case.
void ConfigurationThreadSafe::Rollback() {
  Apply([&](metatrader::ConfigurationImpl& model) { model.Rollback(); });
}

// The text is made from the published snapshot, so it shows neither a change still in progress nor
// one that failed and was put back.
std::string ConfigurationThreadSafe::GetJsonConfiguration() const { return published_->Read()->GetJsonConfiguration(); }

// With the delay text "10-20:'1001','1002'|0-5:demo*", login 1001 gets a draw from 10 to 19, even
// in a demo group, because listed logins go before group patterns. Another login in group "demo1"
// gets 0 to 4. Two calls with the same arguments may differ, since each one draws again.
uint32_t ConfigurationThreadSafe::GetExecutionDelay(uint64_t login, const char* group, const char* symbol) const {
  return published_->Read()->GetExecutionDelay(login, group, symbol);
}

// A sender's settings are stored under a gateway parameter named after its id, so sender 7 is
// found under "ExternalOrderSender_7". `name` and `number_of_hashes` are the model's to fill in,
// both from the same snapshot.
bool ConfigurationThreadSafe::GetExternalOrderSender(uint64_t sender_id, std::string& name,
                                                     uint64_t& number_of_hashes) const {
  return published_->Read()->GetExternalOrderSender(sender_id, name, number_of_hashes);
}

// This is a separate read from GetExternalOrderSender. When the sender's settings change between
// the two calls, the hash count obtained earlier is held against the newer settings. `hash` and
// `hash_size` are passed on unchecked and must match each other.
bool ConfigurationThreadSafe::ValidatePassword(uint64_t sender_id, const std::string& name, uint64_t number_of_hashes,
                                               const uint8_t* hash, uint64_t hash_size) const {
  return published_->Read()->ValidatePassword(sender_id, name, number_of_hashes, hash, hash_size);
}

// The group comes before the login here, the reverse of GetExecutionDelay. An empty optional is
// not the same as pool 0, so test whether there is a value before using it.
std::optional<int64_t> ConfigurationThreadSafe::GetVirtualLiquidityPool(const char* group, uint64_t login) const {
  return published_->Read()->GetVirtualLiquidityPool(group, login);
}

bool ConfigurationThreadSafe::IsEnabled() const { return published_->Read()->IsEnabled(); }

// Despite being called an initialisation this is a change like the others: it waits for writer_,
// runs on the private model, and its outcome reaches the floating leverage lookups only with the
// snapshot published afterwards.
bool ConfigurationThreadSafe::InitFloatingLeverageConfiguration(const std::set<std::string>& full_symbol_names) {
  return Apply(
      [&](metatrader::ConfigurationImpl& model) { return model.InitFloatingLeverageConfiguration(full_symbol_names); });
}

std::set<std::string> ConfigurationThreadSafe::GetFullSymbolNames() const {
  return published_->Read()->GetFullSymbolNames();
}

// The third argument picks the overload: a rule name here, a point in time in the next one.
metatrader::FloatingLeverageRulePtr ConfigurationThreadSafe::Get(const std::string& symbol, const std::string& group,
                                                                 const std::string& rule_name) const {
  return published_->Read()->Get(symbol, group, rule_name);
}

metatrader::FloatingLeverageRulePtr ConfigurationThreadSafe::Get(const std::string& symbol, const std::string& group,
                                                                 const datetime::UtcTime& time) const {
  return published_->Read()->Get(symbol, group, time);
}

metatrader::FloatingLeverageRulePtr ConfigurationThreadSafe::GetRule(const std::string& rule_name) const {
  return published_->Read()->GetRule(rule_name);
}

std::vector<metatrader::FloatingLeverageRulePtr> ConfigurationThreadSafe::GetFloatingLeverageRules() const {
  return published_->Read()->GetFloatingLeverageRules();
}

std::vector<std::string> ConfigurationThreadSafe::GetFloatingLeverageSymbolGroups() const {
  return published_->Read()->GetFloatingLeverageSymbolGroups();
}

bool ConfigurationThreadSafe::AddFloatingLeverageRule(const metatrader::FloatingLeverageRulePtr& rule) {
  // Copying the pointer first keeps the change independent of the caller's variable, which may be
  // reassigned while this thread waits for writer_. The copy goes out of scope only after Apply
  // has released the lock.
  const metatrader::FloatingLeverageRulePtr held = rule;
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.AddFloatingLeverageRule(held); });
}

bool ConfigurationThreadSafe::UpdateFloatingLeverageRule(const std::string& rule_name,
                                                         const metatrader::FloatingLeverageRulePtr& rule) {
  // Held for the same reason as when adding. `rule_name` names the rule to be replaced and is
  // still the caller's own string, so it must stay unchanged until the call returns.
  const metatrader::FloatingLeverageRulePtr held = rule;
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.UpdateFloatingLeverageRule(rule_name, held); });
}

bool ConfigurationThreadSafe::DeleteFloatingLeverageRule(const std::string& rule_name) {
  return Apply([&](metatrader::ConfigurationImpl& model) { return model.DeleteFloatingLeverageRule(rule_name); });
}

bool ConfigurationThreadSafe::AddFloatingLeverageSymbolGroup(const std::string& symbol_group) {
  return Apply(
      [&](metatrader::ConfigurationImpl& model) { return model.AddFloatingLeverageSymbolGroup(symbol_group); });
}

bool ConfigurationThreadSafe::DeleteFloatingLeverageSymbolGroup(const std::string& symbol_group) {
  return Apply(
      [&](metatrader::ConfigurationImpl& model) { return model.DeleteFloatingLeverageSymbolGroup(symbol_group); });
}

// The caller receives the object belonging to the snapshot current at this call. Publish does not
// touch pointers already handed out, so a caller that keeps one should fetch it again when
// GetVersion shows another number.
std::shared_ptr<floating_leverage::IConfiguration> ConfigurationThreadSafe::GetFloatingLeverageConfiguration() const {
  return published_->Read()->GetFloatingLeverageConfiguration();
}

// Answered by the model itself rather than through GetParameter, so callers need not pass
// kRejectPendingOrdersOnPriceGapsDefault, which is false.
bool ConfigurationThreadSafe::GetRejectPendingOrdersOnPriceGaps(const char* symbol) const {
  return published_->Read()->GetRejectPendingOrdersOnPriceGaps(symbol);
}

}  // namespace oxel::mt4
