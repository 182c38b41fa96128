#pragma once

// What the gateway configuration tests share: the fixture document, the settings a test deployment
// uses, and a model opened over a file the way the gateway opens it.

#include <memory>
#include <string>
#include <utility>

#include "oxel/config_store/configuration_file.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_config/configuration.h"

namespace oxel::metatrader::test_support {

// A document with every key of the gateway configuration (the STP endpoints aside).
inline constexpr char kFixture[] = OXEL_GATEWAY_CONFIG_FIXTURES "/gateway.json";

inline ConfigurationSettings TestSettings() {
  return {"test configuration key phrase", "default.example.test", "slack phrase"};
}

// `file_operations` null: the real file system.
inline std::shared_ptr<Configuration> OpenConfiguration(
    const std::string& path, std::shared_ptr<configuration::IFileOperations> file_operations = nullptr,
    ConfigurationSettings settings = TestSettings()) {
  return std::make_shared<Configuration>(path, std::make_shared<memory::SynchronizedMemoryResource>(),
                                         std::move(settings), std::move(file_operations));
}

}  // namespace oxel::metatrader::test_support
