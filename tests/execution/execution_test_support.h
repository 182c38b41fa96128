#pragma once

// What the order-execution tests share: a gateway configuration over an empty document in a fresh
// folder, changed through its own operations.

#include <fstream>
#include <memory>
#include <string>

#include "oxel/memory/memory_resource.h"
#include "oxel/metatrader/configuration.h"
#include "oxel/testing/temp_dir.h"

namespace oxel::mt5::test_support {

class TestConfiguration {
 public:
  TestConfiguration() {
    const std::string path = dir_.File("gateway.cfg");
    std::ofstream(path) << "{}";
    configuration_ = std::make_shared<metatrader::Configuration>(
        path, std::make_shared<memory::SynchronizedMemoryResource>(),
        metatrader::ConfigurationSettings{"key phrase", "host.test", "phrase"});
  }

  metatrader::Configuration& operator*() const { return *configuration_; }
  metatrader::Configuration* operator->() const { return configuration_.get(); }
  const std::shared_ptr<metatrader::Configuration>& Get() const { return configuration_; }

 private:
  oxel::testing::TempDir dir_;
  std::shared_ptr<metatrader::Configuration> configuration_;
};

}  // namespace oxel::mt5::test_support
