#pragma once

// One MT5 user (trading account) as the gateway keeps it: login, group name and colour, read once
// from the MT5 user object. A user never changes and may be read on any number of threads.

#include <cstdint>
#include <string>

#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

class IMt5User {
 public:
  virtual ~IMt5User() = default;

  virtual bool IsValid() const = 0;
  virtual uint64_t GetLogin() const = 0;
  virtual const std::string& GetGroupName() const = 0;
  virtual const std::u16string& GetUnicodeGroupName() const = 0;
  virtual uint32_t GetColour() const = 0;
};

class Mt5User final : public IMt5User {
 public:
  // Keeps nothing of `user`: the values are read here. A null user gives an invalid user.
  explicit Mt5User(const mt5api::IMTUser* user);

  bool IsValid() const override { return valid_; }
  uint64_t GetLogin() const override { return login_; }
  const std::string& GetGroupName() const override { return group_name_; }
  const std::u16string& GetUnicodeGroupName() const override { return unicode_group_name_; }
  uint32_t GetColour() const override { return colour_; }

 private:
  uint64_t login_ = 0;
  std::string group_name_;
  std::u16string unicode_group_name_;
  uint32_t colour_ = 0;
  bool valid_ = false;
};

}  // namespace oxel::mt5
