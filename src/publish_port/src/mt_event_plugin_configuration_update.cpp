/*
 * Swaps in a new plugin configuration and passes its app id on to the execution side, reading the
 * id from the stored pointer because the parameter has been moved from.
 */
#include <utility>

#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/publish_port/mt5_publish_port_context.h"
#include "oxel/publish_port/mt_event_mt5_changes.h"

namespace oxel::mt5 {

void ApplyPluginConfiguration(Mt5PublishPortContext& context,
                              std::shared_ptr<IPluginConfiguration> plugin_configuration) {
  context.plugin_configuration = std::move(plugin_configuration);
  context.mt5_execution.SetApiDataAppId(context.plugin_configuration->GetAppId());
}

}  // namespace oxel::mt5
