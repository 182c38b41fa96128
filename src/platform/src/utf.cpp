#include "oxel/platform/utf.h"

#include <cstdint>
#include <cstring>

namespace oxel::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos` and advances past it; an ill-formed sequence yields U+FFFD and
// advances past its longest valid prefix (at least one byte), as the Unicode standard recommends.
char32_t DecodeUtf8(std::string_view text, size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;

  size_t length = 0;
  char32_t code = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacement;
  }

  for (size_t i = 0; i < length; ++i) {
    if (pos >= text.size()) return kReplacement;
    const auto byte = static_cast<unsigned char>(text[pos]);
    const unsigned char min = i == 0 ? low : 0x80;
    const unsigned char max = i == 0 ? high : 0xBF;
    if (byte < min || byte > max) return kReplacement;
    code = (code << 6) | (byte & 0x3F);
    ++pos;
  }
  return code;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  Utf8ToUtf16(text, out);
  return out;
}

void Utf8ToUtf16(std::string_view text, std::u16string& out) {
  // No sequence gives more units than it has bytes (four bytes make a surrogate pair, an ill-formed
  // byte at most one U+FFFD): the units are written in place of a text's worth and the rest cut.
  out.resize(text.size());
  char16_t* const units = out.data();
  const char* const bytes = text.data();
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Nearly every log line is ASCII, one unit per byte: eight bytes at a time while none has its top
    // bit set (the widening loop compiles to a few vector instructions).
    while (pos + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, bytes + pos, sizeof(word));
      if ((word & 0x8080808080808080ULL) != 0) break;
      for (size_t i = 0; i < 8; ++i) units[count + i] = static_cast<unsigned char>(bytes[pos + i]);
      pos += 8;
      count += 8;
    }
    if (pos == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      units[count++] = byte;
      ++pos;
      continue;
    }
    const char32_t code = DecodeUtf8(text, pos);
    if (code < 0x10000) {
      units[count++] = static_cast<char16_t>(code);
    } else {
      const char32_t v = code - 0x10000;
      units[count++] = static_cast<char16_t>(0xD800 + (v >> 10));
      units[count++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  out.resize(count);
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        const char32_t code = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
        AppendUtf8(out, code);
        ++i;
      } else {
        AppendUtf8(out, kReplacement);
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace oxel::platform
