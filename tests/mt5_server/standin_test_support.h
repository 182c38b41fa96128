#pragma once

#include <gtest/gtest.h>

#include <string>

#include "oxel/mt5_server/control.h"
#include "recording_sink.h"

namespace oxel::mt5server::testing {

// A fresh stand-in per test, and the API object the test made released at the end.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override { Control().Reset(); }
  void TearDown() override {
    if (api_) api_->Release();
    api_ = nullptr;
    Control().Reset();
  }

  mt5api::IMTGatewayAPI* CreateApi() {
    mt5api::MTGatewayInfo info{};
    info.version = 322;
    const std::u16string name = u"test gateway";
    std::copy(name.begin(), name.end(), info.name);
    EXPECT_EQ(MTGatewayCreate(&info, &api_), mt5api::MT_RET_OK);
    return api_;
  }

  mt5api::IMTGatewayAPI* api_ = nullptr;
};

}  // namespace oxel::mt5server::testing
