/*
 * Turns the gateway API's callbacks into short text lines that a test can compare as a list. The
 * overrides for gateway, group, symbol and user callbacks each build one string from the objects
 * they are passed and hand it to Add, which stores it with the calling thread's id. No pointer
 * from a callback is kept after it returns. One mutex guards both lists, so a test may read them
 * while callbacks still arrive on other threads. Tests compare the texts literally, so changing a
 * word or a separator here breaks their expectations.
 */
#pragma once

// A sink of every kind of the stand-in's callbacks that writes each one down; for the tests and the
// demo's stand-in gateway (no test framework here).

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxel/mt5api/gateway_api.h"
#include "oxel/platform/utf.h"

namespace oxel::mt5server::testing {

// A null text becomes "(null)", which keeps it apart from an empty one and avoids converting a
// null pointer.
inline std::string Narrow(const char16_t* text) { return text ? platform::Utf16ToUtf8(text) : "(null)"; }

// A sink of every kind that writes down each callback it gets, with the thread it came on.
class RecordingSink : public mt5api::IMTGatewaySink,
                      public mt5api::IMTConGroupSink,
                      public mt5api::IMTConSymbolSink,
                      public mt5api::IMTUserSink {
 public:
  virtual ~RecordingSink() = default;

  void OnServerDisconnect(const char16_t* address, uint32_t kind, uint64_t login) override {
    Add("disconnect " + Narrow(address) + " " + std::to_string(kind) + " " + std::to_string(login));
  }
  void OnGatewayConfig(const mt5api::IMTConGateway* config) override { Add("config " + Narrow(config->Name())); }
  void OnGatewayStart() override { Add("start"); }
  void OnGatewayStop() override { Add("stop"); }
  void OnGatewayShutdown(uint32_t reason) override { Add("shutdown " + std::to_string(reason)); }
  // The request must not be null, while each of the other four objects may be and then shows as
  // "-": request 4 with none of them reads "dealer 0 4 user - group - order - position -".
  void OnDealerLock(mt5api::MTAPIRES retcode, const mt5api::IMTRequest* request, const mt5api::IMTUser* user,
                    const mt5api::IMTConGroup* group, const mt5api::IMTOrder* order,
                    const mt5api::IMTPosition* position) override {
    Add("dealer " + std::to_string(retcode) + " " + std::to_string(request->ID()) + " user " +
        (user ? std::to_string(user->Login()) : "-") + " group " + (group ? Narrow(group->Group()) : "-") +
        " order " + (order ? std::to_string(order->Order()) : "-") + " position " +
        (position ? std::to_string(position->Position()) : "-"));
  }
  void OnServerSymbolAdd(const char16_t* symbol) override { Add("server symbol+ " + Narrow(symbol)); }
  void OnServerSymbolDelete(const char16_t* symbol) override { Add("server symbol- " + Narrow(symbol)); }

  void OnGroupAdd(const mt5api::IMTConGroup* group) override { Add("group+ " + Narrow(group->Group())); }
  void OnGroupUpdate(const mt5api::IMTConGroup* group) override { Add("group~ " + Narrow(group->Group())); }
  void OnGroupDelete(const mt5api::IMTConGroup* group) override { Add("group- " + Narrow(group->Group())); }
  void OnSymbolAdd(const mt5api::IMTConSymbol* symbol) override { Add("symbol+ " + Narrow(symbol->Symbol())); }
  void OnSymbolUpdate(const mt5api::IMTConSymbol* symbol) override { Add("symbol~ " + Narrow(symbol->Symbol())); }
  void OnSymbolDelete(const mt5api::IMTConSymbol* symbol) override { Add("symbol- " + Narrow(symbol->Symbol())); }
  void OnUserAdd(const mt5api::IMTUser* user) override { Add("user+ " + std::to_string(user->Login())); }
  void OnUserUpdate(const mt5api::IMTUser* user) override { Add("user~ " + std::to_string(user->Login())); }
  void OnUserDelete(const mt5api::IMTUser* user) override { Add("user- " + std::to_string(user->Login())); }

  // Returns a copy, so the caller can walk it without the lock while Add keeps appending.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 protected:
  // Both lists grow under one lock, so entry i of threads_ belongs to entry i of events_.
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    threads_.push_back(std::this_thread::get_id());
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

}  // namespace oxel::mt5server::testing
