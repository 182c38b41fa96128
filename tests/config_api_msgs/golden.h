#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "oxel/support/wire_bytes.h"

namespace oxel::testing {

// One row per message: how it is filled, and the bytes (hex) it must serialize to.
template <typename Message>
struct Golden {
  const char* name;
  std::function<void(Message&)> fill;
  const char* bytes;
};

// Each row serializes to its bytes, and its bytes read back into a message that serializes the same.
template <typename Message>
void ExpectGolden(const std::vector<Golden<Message>>& cases) {
  for (const auto& c : cases) {
    Message message;
    c.fill(message);
    EXPECT_EQ(Hex(message.SerializeAsString()), c.bytes) << c.name;
    Message read_back;
    ASSERT_TRUE(read_back.ParseFromString(Bytes(c.bytes))) << c.name;
    EXPECT_EQ(read_back.SerializeAsString(), message.SerializeAsString()) << c.name;
  }
}

}  // namespace oxel::testing
