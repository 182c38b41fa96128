#pragma once

#include <string>
#include <string_view>

namespace oxel::platform {

// Conversions between the system's narrow text (UTF-8) and UTF-16. Neither fails: an ill-formed
// sequence (a stray or truncated UTF-8 byte run, an overlong form, a surrogate encoded in UTF-8, an
// unpaired UTF-16 surrogate) becomes U+FFFD, so a line of text is never dropped.
std::u16string Utf8ToUtf16(std::string_view text);
// The same into `out`, whose room is reused: a caller converting line after line allocates only
// when a line is longer than any before.
void Utf8ToUtf16(std::string_view text, std::u16string& out);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace oxel::platform
