#include "oxel/core/base64.h"

#include "oxel/core/logger.h"

namespace oxel::string {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each alphabet character, -1 for every other byte. Built from the alphabet so that the
// two directions cannot disagree; indexing by unsigned char keeps bytes above 127 in range.
struct DecodeTable {
  int8_t values[256];
  constexpr DecodeTable() : values() {
    for (auto& value : values) value = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecodeTable;

// Letters and digits of the C locale, '+' and '/'.
bool is_base64(char c) { return kDecodeTable.values[static_cast<unsigned char>(c)] >= 0; }

}  // namespace

bool base64_decode(std::string_view encoded_string, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (OXEL_CHECK_FAILED(encoded_string.empty())) return false;
  bytes.reserve(encoded_string.size() / 4 * 3 + 2);

  uint32_t group = 0;  // the 6-bit values of the current group, first character highest
  size_t in_group = 0;
  for (size_t in = 0; in < encoded_string.size(); ++in) {
    if (encoded_string[in] == '=') {
      while (in + 1 < encoded_string.size()) {
        if (OXEL_CHECK_FAILED(encoded_string[++in] != '=')) {
          bytes.clear();
          return false;
        }
      }
      break;
    }
    if (OXEL_CHECK_FAILED(!is_base64(encoded_string[in]))) {
      bytes.clear();  // no partial result for a caller that reads the list without the result
      return false;
    }
    group = (group << 6) | static_cast<uint32_t>(kDecodeTable.values[static_cast<unsigned char>(encoded_string[in])]);
    if (++in_group == 4) {
      bytes.push_back(static_cast<uint8_t>(group >> 16));
      bytes.push_back(static_cast<uint8_t>(group >> 8));
      bytes.push_back(static_cast<uint8_t>(group));
      group = 0;
      in_group = 0;
    }
  }
  // A final group of two or three characters carries one or two whole bytes; one character carries none.
  if (in_group == 2) {
    bytes.push_back(static_cast<uint8_t>(group >> 4));
  } else if (in_group == 3) {
    bytes.push_back(static_cast<uint8_t>(group >> 10));
    bytes.push_back(static_cast<uint8_t>(group >> 2));
  }
  return true;
}

std::string base64_decode(std::string_view encoded_string) {
  std::vector<uint8_t> bytes;
  if (!base64_decode(encoded_string, bytes)) return {};
  return std::string(bytes.begin(), bytes.end());
}

std::string base64_encode(const void* data, size_t length) {
  std::string encoded;
  if (data == nullptr || length == 0) return encoded;
  const auto* bytes = static_cast<const uint8_t*>(data);
  encoded.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    encoded.push_back(kAlphabet[group >> 18]);
    encoded.push_back(kAlphabet[(group >> 12) & 0x3F]);
    encoded.push_back(kAlphabet[(group >> 6) & 0x3F]);
    encoded.push_back(kAlphabet[group & 0x3F]);
  }
  if (const size_t rest = length - i; rest > 0) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    encoded.push_back(kAlphabet[group >> 18]);
    encoded.push_back(kAlphabet[(group >> 12) & 0x3F]);
    encoded.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    encoded.push_back('=');
  }
  return encoded;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(bytes.data(), bytes.size()); }

}  // namespace oxel::string
