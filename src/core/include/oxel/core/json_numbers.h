#pragma once

// JSON numbers read exactly as written. The JSON reader hands every number over as its text
// (kParseNumbersAsStringsFlag); ReadJsonNumber turns the text into the value the document keeps:
// an integer where the text has neither fraction nor exponent and its value fits 64 bits, otherwise
// the double nearest to it (std::from_chars, which rounds correctly whatever the text's length).
// The reader's own conversions are not used: its fast path is off by units in the last place and its
// full-precision path returns wrong values, with no error, for long significands and large exponents.
//
// Include this header only where a JSON text is parsed or written: it brings in the JSON library's
// reader and writers, all under the sanitizer exemption below.

#include <cstddef>
#include <cstdint>
#include <string_view>

// RapidJSON 1.1.0 computes "top + size" on its stacks before their first allocation, while the top is
// still null: harmless in practice, but clang's pointer-overflow sanitizer stops on it. The exemption
// covers RapidJSON's own functions only.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

namespace oxel::core {

// The value of one JSON number text, typed as the JSON reader would type it.
struct JsonNumber {
  enum class Kind { kInt, kUint, kInt64, kUint64, kDouble };
  Kind kind = Kind::kUint;
  int64_t signed_value = 0;     // kInt, kInt64
  uint64_t unsigned_value = 0;  // kUint, kUint64
  double double_value = 0;      // kDouble
};

// Reads `text`, one number of the JSON grammar. False when the text is no such number or its
// magnitude lies beyond the largest double (no JSON value can hold it); a magnitude below the smallest
// double reads as a zero of the text's sign, which is its correctly rounded value.
bool ReadJsonNumber(std::string_view text, JsonNumber& number);

// Forwards the JSON reader's events to `Handler`, each number as the event of its exact value. A
// number that no double can hold stops the parse (see ParseJsonExactly).
template <typename Handler>
class ExactNumberHandler {
 public:
  explicit ExactNumberHandler(Handler& handler) : handler_(handler) {}

  bool Null() { return handler_.Null(); }
  bool Bool(bool value) { return handler_.Bool(value); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    JsonNumber number;
    if (!ReadJsonNumber(std::string_view(text, length), number)) {
      out_of_range_ = true;
      return false;
    }
    switch (number.kind) {
      case JsonNumber::Kind::kInt:
        return handler_.Int(static_cast<int>(number.signed_value));
      case JsonNumber::Kind::kUint:
        return handler_.Uint(static_cast<unsigned>(number.unsigned_value));
      case JsonNumber::Kind::kInt64:
        return handler_.Int64(number.signed_value);
      case JsonNumber::Kind::kUint64:
        return handler_.Uint64(number.unsigned_value);
      case JsonNumber::Kind::kDouble:
        return handler_.Double(number.double_value);
    }
    return false;
  }
  // Only raw numbers arrive while numbers are read as texts.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool String(const char* text, rapidjson::SizeType length, bool copy) { return handler_.String(text, length, copy); }
  bool StartObject() { return handler_.StartObject(); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) { return handler_.Key(text, length, copy); }
  bool EndObject(rapidjson::SizeType members) { return handler_.EndObject(members); }
  bool StartArray() { return handler_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return handler_.EndArray(elements); }

  bool out_of_range() const { return out_of_range_; }

 private:
  Handler& handler_;
  bool out_of_range_ = false;
};

// Parses `stream` with `kFlags` into `handler`, every number read exactly. A number beyond the largest
// double fails the parse as the reader's own kParseErrorNumberTooBig, at the offset where the reader
// stopped.
template <unsigned kFlags, typename Stream, typename Handler>
rapidjson::ParseResult ParseJsonExactly(Stream& stream, Handler& handler) {
  ExactNumberHandler<Handler> exact(handler);
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kFlags | rapidjson::kParseNumbersAsStringsFlag>(stream, exact);
  if (result.IsError() && exact.out_of_range()) result.Set(rapidjson::kParseErrorNumberTooBig, result.Offset());
  return result;
}

// Parses `size` bytes at `text` into `document` with `kFlags`, every number read exactly. The document
// is left as it was when the text does not parse.
template <unsigned kFlags>
rapidjson::ParseResult ParseJsonDocumentExactly(rapidjson::Document& document, const char* text, size_t size) {
  rapidjson::MemoryStream memory(text, size);
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  rapidjson::ParseResult result;
  auto generate = [&](rapidjson::Document& target) {
    result = ParseJsonExactly<kFlags>(stream, target);
    return !result.IsError();
  };
  document.Populate(generate);
  return result;
}

}  // namespace oxel::core
