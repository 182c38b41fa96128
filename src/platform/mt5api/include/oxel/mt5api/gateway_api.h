#pragma once

// The API object of the MT5 Gateway API and the four exports of its library.
//
// Thread safety: every operation of the API object may be called from any thread, several at once
// (the gateway's workers send answers, executions and books concurrently), except Start, Stop and
// Release, which its owner calls from one thread and never from inside a sink callback.

#include <cstdint>

#include "oxel/mt5api/objects.h"
#include "oxel/mt5api/sinks.h"
#include "oxel/mt5api/types.h"

namespace oxel::mt5api {

class IMTGatewayAPI {
 public:
  // Frees the object; Stop first when it was started.
  virtual void Release() = 0;
  // Starts serving `sink`, which the API calls from then on until Stop. `flags` is 0.
  virtual MTAPIRES Start(IMTGatewaySink* sink, uint32_t flags) = 0;
  // Stops calling the sink; returns when no callback runs any more.
  virtual MTAPIRES Stop() = 0;
  // Tells the server whether the gateway has a working link to its liquidity (a matching engine).
  virtual MTAPIRES GatewayConnectionStatus(bool connected) = 0;
  // Writes one line to the server's journal; `code` is a JournalCode. The text is taken as it is.
  virtual MTAPIRES JournalOut(uint32_t code, const char16_t* text) = 0;
  // Sends `count` book-diff batches.
  virtual MTAPIRES SendBookDiffs(const MTBookDiff* books, uint32_t count) = 0;

  // Makers of configuration objects: a new object, or null.
  virtual IMTConGateway* GatewayCreate() = 0;
  virtual IMTConParam* GatewayParamCreate() = 0;
  virtual IMTConGatewayTranslate* GatewayTranslateCreate() = 0;
  virtual IMTConGroup* GroupCreate() = 0;
  virtual IMTConGroupSymbol* GroupSymbolCreate() = 0;

  virtual MTAPIRES GroupSubscribe(IMTConGroupSink* sink) = 0;
  virtual MTAPIRES GroupUnsubscribe(IMTConGroupSink* sink) = 0;
  virtual uint32_t GroupTotal() = 0;
  virtual MTAPIRES GroupNext(uint32_t pos, IMTConGroup* group) = 0;

  virtual IMTConSymbol* SymbolCreate() = 0;
  virtual IMTConSymbolSession* SymbolSessionCreate() = 0;
  virtual MTAPIRES SymbolSubscribe(IMTConSymbolSink* sink) = 0;
  virtual MTAPIRES SymbolUnsubscribe(IMTConSymbolSink* sink) = 0;
  virtual uint32_t SymbolTotal() = 0;
  virtual MTAPIRES SymbolNext(uint32_t pos, IMTConSymbol* symbol) = 0;
  virtual MTAPIRES SymbolGet(const char16_t* name, IMTConSymbol* symbol) = 0;

  virtual IMTConTime* TimeCreate() = 0;
  // The server's time, seconds since 1970.
  virtual int64_t TimeCurrent() = 0;
  virtual MTAPIRES TimeGet(IMTConTime* time) = 0;

  virtual IMTConfirm* DealerConfirmCreate() = 0;
  virtual IMTExecution* DealerExecutionCreate() = 0;
  // From now on the server hands trade requests to the sink's OnDealerLock. `flags` is 89.
  virtual MTAPIRES DealerStart(uint32_t flags) = 0;
  virtual MTAPIRES DealerAnswerAsync(const IMTConfirm* confirm) = 0;
  virtual MTAPIRES DealerExecuteAsync(const IMTExecution* execution) = 0;

  virtual IMTUser* UserCreate() = 0;
  // Frees an array that the API gave out (UserLogins, TickHistory).
  virtual void Free(void* array) = 0;
  virtual MTAPIRES UserSubscribe(IMTUserSink* sink) = 0;
  virtual MTAPIRES UserUnsubscribe(IMTUserSink* sink) = 0;
  virtual MTAPIRES UserGet(uint64_t login, IMTUser* user) = 0;
  // Every login of the server: an array the caller frees with Free, and its length.
  virtual MTAPIRES UserLogins(uint64_t*& logins, uint32_t& total) = 0;

  // The ticks of `symbol` from `from` to `to` (seconds): an array the caller frees with Free.
  virtual MTAPIRES TickHistory(const char16_t* symbol, int64_t from, int64_t to, MTTickShort*& ticks,
                               uint32_t& total) = 0;

 protected:
  ~IMTGatewayAPI() = default;
};

// The exports of the API library, by these names. `MTGatewayExceptionHandler` is optional.
inline constexpr const char* kExportVersion = "MTGatewayVersion";
inline constexpr const char* kExportCreate = "MTGatewayCreate";
inline constexpr const char* kExportCreateLocal = "MTGatewayCreateLocal";
inline constexpr const char* kExportExceptionHandler = "MTGatewayExceptionHandler";

// The library's version and a text that says what it is (`text_length` characters with the
// terminator).
using MTGatewayVersionFn = MTAPIRES (*)(uint32_t* version, char16_t* text, uint32_t text_length);
// A new API object for the gateway that `info` describes.
using MTGatewayCreateFn = MTAPIRES (*)(const MTGatewayInfo* info, IMTGatewayAPI** api);
// The same, with the command line of the gateway process passed on unchanged.
using MTGatewayCreateLocalFn = MTAPIRES (*)(const MTGatewayInfo* info, IMTGatewayAPI** api, int argc,
                                            char16_t** argv);
// Registers where and how the library reports a crash of the process.
using MTGatewayExceptionHandlerFn = MTAPIRES (*)(const char16_t* crash_folder, const char16_t* name,
                                                 uint32_t mode, uint32_t version, const char16_t* build_date,
                                                 uint32_t revision, const char16_t* report_address);

}  // namespace oxel::mt5api
