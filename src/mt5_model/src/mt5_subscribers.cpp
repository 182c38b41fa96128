/*
 * Feeds a change listener with the server's groups, symbols and users. Subscribe() in each
 * subscriber first delivers everything that exists and then registers for events, which reach the
 * listener through the same added-or-updated calls. The shared base holds the listener and the API
 * pointer, and the loads and event handlers check the listener before using it. The destructors
 * end the registration.
 */
#include "oxel/mt5_model/mt5_subscribers.h"

#include <cinttypes>

#include "oxel/core/logger.h"
#include "oxel/mt5_common/convert.h"

namespace oxel::mt5 {
namespace {

// ECN symbols hold at most 15 characters: a longer name is refused with a line rather than cut into
// another symbol's name.
bool EcnNameTooLong(const std::string& ecn_symbol_name) {
  // The limit itself is allowed: 15 passes and 16 is refused. The size counts the bytes of the
  // string, not its visible characters.
  if (ecn_symbol_name.size() <= kMaxEcnSymbolLength) return false;
  log::Log(log::Severity::kInfo, "Symbol name '%s' is too long (length: %" PRIu64 ", max length: %" PRIu64 ")",
           ecn_symbol_name.c_str(), static_cast<uint64_t>(ecn_symbol_name.size()),
           static_cast<uint64_t>(kMaxEcnSymbolLength));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Shared steps

namespace detail {

Mt5SubscriberBase::Mt5SubscriberBase(std::shared_ptr<IMt5ChangeListener> mt5_gateway, mt5api::IMTGatewayAPI* api)
    : mt5_gateway_(std::move(mt5_gateway)), mt_gateway_api_(api) {
  // The answer is not used: construction completes even with an unusable listener, and each load
  // or event asks again.
  GatewayReady();
}

bool Mt5SubscriberBase::GatewayReady() const {
  // The null test comes first, so IsValid() is called on an existing listener only.
  return !OXEL_CHECK_FAILED(!mt5_gateway_ || !mt5_gateway_->IsValid());
}

// The load has already run when this is called, because its result is an argument. The
// subscription comes as a function so that it can wait for that result: if InitGroups() returns
// false, GroupSubscribe() is not called. Both names serve the log lines.
bool Mt5SubscriberBase::LoadedAndSubscribed(bool loaded, const char* load,
                                            const std::function<mt5api::MTAPIRES()>& subscribe,
                                            const char* call) const {
  if (!loaded) {
    OXEL_LOG_ERROR("%s() failed", load);
    return false;
  }
  if (const mt5api::MTAPIRES result = subscribe(); result != mt5api::MT_RET_OK) {
    OXEL_LOG_ERROR("%s() failed with error %u", call, result);
    return false;
  }
  return true;
}

// Called from destructors, which have no one to report a failure to, so it is only logged.
void Mt5SubscriberBase::Unsubscribed(mt5api::MTAPIRES result, const char* call) {
  if (result != mt5api::MT_RET_OK) OXEL_LOG_ERROR("%s() failed with error %u", call, result);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------
// Groups

Mt5GroupSubscriber::Mt5GroupSubscriber(std::shared_ptr<IMt5ChangeListener> mt5_gateway, mt5api::IMTGatewayAPI* api)
    : Mt5SubscriberBase(std::move(mt5_gateway), api) {}

Mt5GroupSubscriber::~Mt5GroupSubscriber() {
  // The API was given a pointer to this object, so the registration must end before the object is
  // gone. This runs whether or not Subscribe() succeeded.
  if (mt_gateway_api_) Unsubscribed(mt_gateway_api_->GroupUnsubscribe(this), "GroupUnsubscribe");
}

bool Mt5GroupSubscriber::Subscribe() {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return false;
  return LoadedAndSubscribed(
      InitGroups(), "InitGroups", [this] { return mt_gateway_api_->GroupSubscribe(this); }, "GroupSubscribe");
}

// Relies on Subscribe() having checked the API pointer.
bool Mt5GroupSubscriber::InitGroups() {
  if (!GatewayReady()) return false;
  mt5api::IMTConGroup* mt5_group = mt_gateway_api_->GroupCreate();
  if (OXEL_CHECK_FAILED(!mt5_group)) return false;
  for (uint32_t index = 0; index < mt_gateway_api_->GroupTotal(); ++index) {
    if (const mt5api::MTAPIRES result = mt_gateway_api_->GroupNext(index, mt5_group); result != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("GroupNext() failed with error %u", result);
      // Groups delivered before the failure stay with the listener; only the subscription is given
      // up.
      mt5_group->Release();
      return false;
    }
    mt5_gateway_->OnMt5GroupAddedOrUpdated(std::make_shared<Mt5Group>(mt5_group, mt_gateway_api_));
    // The Mt5Group just delivered has its own copy, so clearing the scratch object does not affect
    // it.
    mt5_group->Clear();
  }
  mt5_group->Release();
  return true;
}

void Mt5GroupSubscriber::OnGroupAdd(const mt5api::IMTConGroup* mt5_group) {
  if (!GatewayReady()) return;
  if (OXEL_CHECK_FAILED(!mt5_group)) return;
  mt5_gateway_->OnMt5GroupAddedOrUpdated(std::make_shared<Mt5Group>(mt5_group, mt_gateway_api_));
}

// The listener has one call for new and changed groups, so an update takes the same path as an
// addition.
void Mt5GroupSubscriber::OnGroupUpdate(const mt5api::IMTConGroup* mt5_group) { OnGroupAdd(mt5_group); }

void Mt5GroupSubscriber::OnGroupDelete(const mt5api::IMTConGroup* mt5_group) {
  if (!GatewayReady()) return;
  // The name is all that the listener gets about a deleted group, so an event without one is
  // dropped.
  if (OXEL_CHECK_FAILED(!mt5_group || !mt5_group->Group())) return;
  mt5_gateway_->OnMt5GroupDeleted(mt5_group->Group());
}

// ---------------------------------------------------------------------------------------------------
// Symbols

Mt5SymbolSubscriber::Mt5SymbolSubscriber(std::shared_ptr<IMt5ChangeListener> mt5_gateway,
                                         mt5api::IMTGatewayAPI* api)
    : Mt5SubscriberBase(std::move(mt5_gateway), api) {}

Mt5SymbolSubscriber::~Mt5SymbolSubscriber() {
  if (mt_gateway_api_) Unsubscribed(mt_gateway_api_->SymbolUnsubscribe(this), "SymbolUnsubscribe");
}

// The configuration is needed for the initial load only; later events ask the listener for ECN
// names.
bool Mt5SymbolSubscriber::Subscribe(std::shared_ptr<const IMt5GatewayConfig> mt5_gateway_config) {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return false;
  if (OXEL_CHECK_FAILED(!mt5_gateway_config)) return false;
  return LoadedAndSubscribed(
      InitSymbols(*mt5_gateway_config), "InitSymbols", [this] { return mt_gateway_api_->SymbolSubscribe(this); },
      "SymbolSubscribe");
}

// Two kinds of trouble are told apart. A symbol without a name, without a mapping or with too long
// an ECN name is passed over, and loading goes on. A failed read or an invalid Mt5Symbol ends the
// load, and Subscribe() then fails.
bool Mt5SymbolSubscriber::InitSymbols(const IMt5GatewayConfig& mt5_gateway_config) {
  if (!GatewayReady()) return false;
  mt5api::IMTConSymbol* mt_con_symbol = mt_gateway_api_->SymbolCreate();
  if (OXEL_CHECK_FAILED(!mt_con_symbol)) return false;
  bool loaded = true;
  for (uint32_t index = 0; index < mt_gateway_api_->SymbolTotal(); ++index) {
    if (const mt5api::MTAPIRES result = mt_gateway_api_->SymbolNext(index, mt_con_symbol);
        result != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("SymbolNext() failed with error %u", result);
      loaded = false;
      break;
    }
    if (OXEL_CHECK_FAILED(!mt_con_symbol->Symbol())) {
      mt_con_symbol->Clear();
      continue;
    }
    const std::string symbol_name = Convert::FromUnicodeString(mt_con_symbol->Symbol());
    const std::string ecn_symbol_name = mt5_gateway_config.GetEcnSymbolName(symbol_name);
    // Only symbols that the configuration lists or translates are loaded.
    if (ecn_symbol_name.empty()) {
      const char16_t* source = mt_con_symbol->Source();
      // The converted source is a temporary that lives until the end of this statement, long
      // enough for the log call to read its text.
      log::Log(log::Severity::kInfo, "%s will not be processed (source %s)", symbol_name.c_str(),
               source ? Convert::FromUnicodeString(source).c_str() : "(null)");
      mt_con_symbol->Clear();
      continue;
    }
    // The same limit as for changes.
    if (EcnNameTooLong(ecn_symbol_name)) {
      mt_con_symbol->Clear();
      continue;
    }
    auto mt5_symbol = std::make_shared<Mt5Symbol>(mt_con_symbol, mt_gateway_api_);
    if (OXEL_CHECK_FAILED(!mt5_symbol->IsValid())) {
      // Leaves by break so that the scratch symbol is still released below.
      loaded = false;
      break;
    }
    // Set before the hand-over, so the listener does not see the symbol without its ECN name.
    mt5_symbol->SetEcnSymbol(ecn_symbol_name);
    mt5_gateway_->OnMt5SymbolAddedOrUpdated(std::move(mt5_symbol));
    mt_con_symbol->Clear();
  }
  mt_con_symbol->Release();
  return loaded;
}

// A symbol for which the listener has no ECN name goes by its MT5 name: an unmapped XAUUSD stays
// XAUUSD. The listener is used unchecked, so GatewayReady() must have passed before.
std::string Mt5SymbolSubscriber::EcnSymbolName(const mt5api::IMTConSymbol& mt_con_symbol) const {
  const char16_t* unicode_name = mt_con_symbol.Symbol();
  if (!unicode_name) return {};
  std::string ecn_symbol_name = mt5_gateway_->GetEcnSymbolName(unicode_name);
  return ecn_symbol_name.empty() ? Convert::FromUnicodeString(unicode_name) : ecn_symbol_name;
}

// Additions, updates and refreshes all end here, so they share the length limit and the validity
// check. A symbol that fails either is dropped and the listener hears nothing.
void Mt5SymbolSubscriber::HandleSymbol(const mt5api::IMTConSymbol& mt_con_symbol) {
  const std::string ecn_symbol_name = EcnSymbolName(mt_con_symbol);
  if (EcnNameTooLong(ecn_symbol_name)) return;
  auto mt5_symbol = std::make_shared<Mt5Symbol>(&mt_con_symbol, mt_gateway_api_);
  if (OXEL_CHECK_FAILED(!mt5_symbol->IsValid())) return;
  mt5_symbol->SetEcnSymbol(ecn_symbol_name);
  mt5_gateway_->OnMt5SymbolAddedOrUpdated(std::move(mt5_symbol));
}

void Mt5SymbolSubscriber::OnSymbolAdd(const mt5api::IMTConSymbol* mt_con_symbol) {
  if (!GatewayReady()) return;
  if (OXEL_CHECK_FAILED(!mt_con_symbol)) return;
  HandleSymbol(*mt_con_symbol);
}

void Mt5SymbolSubscriber::OnSymbolUpdate(const mt5api::IMTConSymbol* updated_symbol) {
  if (!GatewayReady()) return;
  if (OXEL_CHECK_FAILED(!updated_symbol)) return;
  // Receives the server's current version of the symbol, to be compared with the one in the event.
  mt5api::IMTConSymbol* mt_con_symbol = mt_gateway_api_->SymbolCreate();
  if (!mt_con_symbol) return;
  const char16_t* updated_name = updated_symbol->Symbol();
  const char16_t* updated_path = updated_symbol->Path();
  // SymbolGet() has to succeed before the scratch symbol's path means anything. The string view
  // makes this a comparison of the path text, not of two pointers.
  if (updated_name && mt_gateway_api_->SymbolGet(updated_name, mt_con_symbol) == mt5api::MT_RET_OK &&
      mt_con_symbol->Path() && updated_path && std::u16string_view(mt_con_symbol->Path()) == updated_path) {
    HandleSymbol(*updated_symbol);
  } else if (updated_name) {
    // The server holds the symbol elsewhere than the update says: refresh every symbol fed from it.
    for (const std::string& name : mt5_gateway_->GetMt5SymbolsMappedToSource(Convert::FromUnicodeString(updated_name))) {
      // The scratch symbol still holds the previous lookup and is emptied before the next one. If
      // EURUSD feeds EURUSD.a and EURUSD.b, both are read afresh from the server; EURUSD itself is
      // handled only if it is in the set. A name that the server cannot supply is passed over.
      mt_con_symbol->Clear();
      if (mt_gateway_api_->SymbolGet(Convert::ToUnicodeString(name.c_str()).c_str(), mt_con_symbol) ==
          mt5api::MT_RET_OK) {
        HandleSymbol(*mt_con_symbol);
      }
    }
  }
  // Both branches meet here, so a return added above would have to release the scratch symbol
  // itself.
  mt_con_symbol->Release();
}

void Mt5SymbolSubscriber::OnSymbolDelete(const mt5api::IMTConSymbol* mt_con_symbol) {
  if (!GatewayReady()) return;
  if (OXEL_CHECK_FAILED(!mt_con_symbol || !mt_con_symbol->Symbol())) return;
  // The listener gets both names, the ECN one found in the same way as for additions.
  mt5_gateway_->OnMt5SymbolDeleted(mt_con_symbol->Symbol(), EcnSymbolName(*mt_con_symbol));
}

// ---------------------------------------------------------------------------------------------------
// Users

Mt5UserSubscriber::Mt5UserSubscriber(std::shared_ptr<IMt5ChangeListener> mt5_gateway, mt5api::IMTGatewayAPI* api)
    : Mt5SubscriberBase(std::move(mt5_gateway), api) {}

Mt5UserSubscriber::~Mt5UserSubscriber() {
  if (mt_gateway_api_) Unsubscribed(mt_gateway_api_->UserUnsubscribe(this), "UserUnsubscribe");
}

bool Mt5UserSubscriber::Subscribe() {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return false;
  return LoadedAndSubscribed(
      InitUsers(), "InitUsers", [this] { return mt_gateway_api_->UserSubscribe(this); }, "UserSubscribe");
}

// Fetches all logins first and then reads the users one by one. The login array comes from the API
// and has to go back through Free() on every way out.
bool Mt5UserSubscriber::InitUsers() {
  if (!GatewayReady()) return false;
  uint64_t* logins = nullptr;
  uint32_t count = 0;
  if (const mt5api::MTAPIRES result = mt_gateway_api_->UserLogins(logins, count); result != mt5api::MT_RET_OK) {
    OXEL_LOG_ERROR("UserLogins() failed with error %u", result);
    // A failed call may still have set the array.
    if (logins) mt_gateway_api_->Free(logins);
    return false;
  }
  bool loaded = true;
  mt5api::IMTUser* mt5_user = mt_gateway_api_->UserCreate();
  if (OXEL_CHECK_FAILED(!mt5_user)) {
    loaded = false;
  } else {
    // A successful call with a null array counts as no users, and the load succeeds.
    for (uint32_t index = 0; logins && index < count; ++index) {
      if (const mt5api::MTAPIRES result = mt_gateway_api_->UserGet(logins[index], mt5_user);
          result != mt5api::MT_RET_OK) {
        OXEL_LOG_ERROR("UserGet() failed with error %u for login '%" PRIu64 "'", result, logins[index]);
        loaded = false;
        // A break and not a return, since the user object and the login array both still have to
        // be given back.
        break;
      }
      mt5_gateway_->OnMt5UserAddedOrUpdated(std::make_shared<Mt5User>(mt5_user));
      // The same object serves the next login, so a delivered Mt5User must not depend on it.
      mt5_user->Clear();
    }
    mt5_user->Release();
  }
  if (logins) mt_gateway_api_->Free(logins);
  return loaded;
}

void Mt5UserSubscriber::OnUserAdd(const mt5api::IMTUser* mt5_user) {
  if (!GatewayReady()) return;
  if (OXEL_CHECK_FAILED(!mt5_user)) return;
  mt5_gateway_->OnMt5UserAddedOrUpdated(std::make_shared<Mt5User>(mt5_user));
}

void Mt5UserSubscriber::OnUserUpdate(const mt5api::IMTUser* mt5_user) { OnUserAdd(mt5_user); }

void Mt5UserSubscriber::OnUserDelete(const mt5api::IMTUser* mt5_user) {
  if (!GatewayReady()) return;
  // Login 0 identifies no user, so such an event is dropped like one without a user object.
  if (OXEL_CHECK_FAILED(!mt5_user || !mt5_user->Login())) return;
  mt5_gateway_->OnMt5UserDeleted(mt5_user->Login());
}

}  // namespace oxel::mt5
