#pragma once

// What tests that drive the stand-in MT5 server share. Header only: the tests that include it link the
// stand-in (oxel_mt5_server).

#include <gtest/gtest.h>

#include <string>

#include "oxel/mt5_server/control.h"

namespace oxel::testing {

// A symbol in `path` fed from the ECN symbol of its own name.
inline mt5server::SymbolSpec SymbolSpec(const std::u16string& name, const std::u16string& path = u"Forex\\Majors") {
  mt5server::SymbolSpec spec;
  spec.name = name;
  spec.path = path;
  spec.source = name;
  return spec;
}

// A fresh stand-in per test with an API object started on a sink that serves nothing, so that
// changes are delivered and WaitIdle waits for them.
class StartedStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mt5server::Control().Reset();
    mt5api::MTGatewayInfo info{};
    ASSERT_EQ(MTGatewayCreate(&info, &api_), mt5api::MT_RET_OK);
    ASSERT_EQ(api_->Start(&sink_, 0), mt5api::MT_RET_OK);
  }
  void TearDown() override {
    mt5server::Control().ClearFailures();
    if (api_) {
      api_->Stop();
      api_->Release();
    }
    api_ = nullptr;
    mt5server::Control().Reset();
  }

  mt5api::IMTGatewayAPI* api_ = nullptr;

 private:
  class IdleSink final : public mt5api::IMTGatewaySink {};
  IdleSink sink_;
};

}  // namespace oxel::testing
