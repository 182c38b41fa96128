// Feeds arbitrary text to base64_decode (both forms) and checks that whatever it accepts survives a
// round trip through base64_encode, and that any bytes survive encoding and decoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "oxel/core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<uint8_t> bytes;
  const bool decoded = oxel::string::base64_decode(input, bytes);
  const std::string as_string = oxel::string::base64_decode(input);
  if (as_string != std::string(bytes.begin(), bytes.end())) std::abort();
  if (!decoded && !bytes.empty()) std::abort();
  // Each group of four characters gives at most three bytes.
  if (bytes.size() > size / 4 * 3 + 2) std::abort();

  if (decoded && !bytes.empty()) {
    const std::string encoded = oxel::string::base64_encode(bytes.data(), bytes.size());
    std::vector<uint8_t> again;
    if (!oxel::string::base64_decode(encoded, again) || again != bytes) std::abort();
  }

  if (size > 0) {
    const std::string encoded = oxel::string::base64_encode(input);
    if (encoded.size() != (size + 2) / 3 * 4) std::abort();
    if (oxel::string::base64_decode(encoded) != input) std::abort();
  }
  return 0;
}
