// The four exports of the stand-in library, under the names the gateway looks for.

#include <algorithm>

#include "oxel/mt5_server/control.h"
#include "oxel/platform/utf.h"
#include "server.h"

using oxel::mt5api::MTAPIRES;

extern "C" {

MTAPIRES MTGatewayVersion(uint32_t* version, char16_t* text, uint32_t text_length) {
  // Only the version pointer is required; a null text or a zero length just skips the description.
  if (!version) return oxel::mt5api::MT_RET_ERR_PARAMS;
  *version = oxel::mt5server::kVersion;
  if (text && text_length > 0) {
    const std::u16string description = oxel::platform::Utf8ToUtf16(oxel::mt5server::kDescription);
    // The description is cut to leave room for the terminator: a buffer of 8 units gets at most 7
    // units of text. The length check above keeps text_length - 1 from wrapping round at zero.
    const size_t length = std::min<size_t>(description.size(), text_length - 1);
    std::copy_n(description.begin(), length, text);
    text[length] = u'\0';
  }
  return oxel::mt5api::MT_RET_OK;
}

MTAPIRES MTGatewayCreate(const oxel::mt5api::MTGatewayInfo* info, oxel::mt5api::IMTGatewayAPI** api) {
  // The name tells the server which of the two creating exports was called; this one has no
  // arguments to pass on, hence 0 and null.
  return oxel::mt5server::TheServer().CreateApi("MTGatewayCreate", info, api, 0, nullptr);
}

MTAPIRES MTGatewayCreateLocal(const oxel::mt5api::MTGatewayInfo* info, oxel::mt5api::IMTGatewayAPI** api, int argc,
                              char16_t** argv) {
  return oxel::mt5server::TheServer().CreateApi("MTGatewayCreateLocal", info, api, argc, argv);
}

MTAPIRES MTGatewayExceptionHandler(const char16_t* crash_folder, const char16_t* name, uint32_t mode, uint32_t version,
                                   const char16_t* build_date, uint32_t revision, const char16_t* report_address) {
  // The gateway's own crash guard writes its dumps; the stand-in only records the registration.
  auto text = [](const char16_t* value) { return value ? oxel::mt5server::Text(value) : std::nullopt; };
  // The lambda above maps a null pointer to nullopt, as a string cannot be built from null, so the
  // record tells a missing text from an empty one.
  oxel::mt5server::TheServer().RecordExceptionHandler(
      {text(crash_folder), text(name), mode, version, text(build_date), revision, text(report_address)});
  return oxel::mt5api::MT_RET_OK;
}

}  // extern "C"
