#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxel::string {

// Base64 with the standard alphabet ("A-Z a-z 0-9 + /") and '=' padding. Pure functions, callable from
// any thread; the decoder is meant for outside input and reads nothing beyond it.

// Decodes `encoded_string` into `bytes`, which are left empty on failure. Refused (false, logged): an
// empty text, a character outside the alphabet (spaces and line breaks included), anything but '='
// after the first '='. Decoding stops at the first '='; a final group of 2 or 3 characters gives 1 or
// 2 bytes and a single leftover character gives none.
bool base64_decode(std::string_view encoded_string, std::vector<uint8_t>& bytes);
// The decoded bytes, or an empty string on any failure.
std::string base64_decode(std::string_view encoded_string);

// Encodes `length` bytes at `data`, padding the last group with '='.
std::string base64_encode(const void* data, size_t length);
std::string base64_encode(std::string_view bytes);

}  // namespace oxel::string
