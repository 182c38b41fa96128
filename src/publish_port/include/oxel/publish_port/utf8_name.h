#pragma once

// The UTF-8 text of an MT5 name (a symbol or group), made in place for the short ASCII names MT5
// uses, so that reading one on the trading path allocates nothing; any other name is converted as
// Convert::FromUnicodeString does.

#include <cstddef>
#include <string>
#include <string_view>

#include "oxel/mt5_common/convert.h"

namespace oxel::mt5 {

class Utf8Name {
 public:
  explicit Utf8Name(std::u16string_view name) {
    if (name.size() < sizeof(buffer_)) {
      size_t i = 0;
      for (; i < name.size() && name[i] != u'\0' && name[i] < 0x80; ++i) buffer_[i] = static_cast<char>(name[i]);
      if (i == name.size()) {
        buffer_[i] = '\0';
        text_ = buffer_;
        return;
      }
    }
    converted_ = Convert::FromUnicodeString(name);
    text_ = converted_.c_str();
  }
  Utf8Name(const Utf8Name&) = delete;
  Utf8Name& operator=(const Utf8Name&) = delete;

  const char* c_str() const { return text_; }

 private:
  char buffer_[64];
  std::string converted_;
  const char* text_ = nullptr;
};

}  // namespace oxel::mt5
