#pragma once

// The sinks through which the MT5 Gateway API calls the gateway. The API calls them on threads of its
// own, possibly several at once; every object it hands to a callback is valid only until the
// callback returns. Each entry has a body that does nothing (or answers MT_RET_OK), so an
// implementation overrides what it serves. None has a virtual destructor: the API never destroys a
// sink, its owner does.

#include <cstdint>

#include "oxel/mt5api/objects.h"
#include "oxel/mt5api/types.h"

namespace oxel::mt5api {

// The gateway itself, given to the API object's "Start".
class IMTGatewaySink {
 public:
  // 1. The link with the server is up.
  virtual MTAPIRES OnServerConnect(const char16_t* /*address*/, uint32_t /*kind*/, uint64_t /*login*/) {
    return MT_RET_OK;
  }
  // 2. The link with a server is down; `kind` is a ServerKind, `address` may be null.
  virtual void OnServerDisconnect(const char16_t* /*address*/, uint32_t /*kind*/, uint64_t /*login*/) {}
  // 3. The API has switched to another server address.
  virtual void OnServerSwitch(const char16_t* /*address*/) {}
  // 4. The configuration the server keeps for the gateway (again after every change).
  virtual void OnGatewayConfig(const IMTConGateway* /*config*/) {}
  // 5. The gateway is to start serving.
  virtual void OnGatewayStart() {}
  // 6. The gateway is to stop serving (it may be started again).
  virtual void OnGatewayStop() {}
  // 7. The gateway process is to end.
  virtual void OnGatewayShutdown(uint32_t /*reason*/) {}
  // 8. A trade request locked for the gateway's dealer, with the client's user and group and the
  // order and the position it concerns (each may be null). `retcode` is MT_RET_OK unless the server
  // could not prepare the request.
  virtual void OnDealerLock(MTAPIRES /*retcode*/, const IMTRequest* /*request*/, const IMTUser* /*user*/,
                            const IMTConGroup* /*group*/, const IMTOrder* /*order*/,
                            const IMTPosition* /*position*/) {}
  // 9, 10. The server took an answer or an execution sent asynchronously.
  virtual void OnDealerAnswer(MTAPIRES /*retcode*/, const IMTConfirm* /*confirm*/) {}
  virtual void OnDealerExecute(MTAPIRES /*retcode*/, const IMTExecution* /*execution*/) {}
  // 11 to 14. Queries the server may make of the gateway's own books.
  virtual MTAPIRES OnQueryBalance(uint64_t /*login*/) { return MT_RET_OK; }
  virtual MTAPIRES OnQueryOrders(uint64_t /*login*/) { return MT_RET_OK; }
  virtual MTAPIRES OnQueryPositions(uint64_t /*login*/) { return MT_RET_OK; }
  virtual MTAPIRES OnQueryHistory(uint64_t /*login*/, int64_t /*from*/, int64_t /*to*/) { return MT_RET_OK; }
  // 15, 16. An order or a position of the server changed.
  virtual void OnOrderNotice(const IMTOrder* /*order*/) {}
  virtual void OnPositionNotice(const IMTPosition* /*position*/) {}
  // 17, 18. A symbol was added to or removed from the server's symbol list.
  virtual void OnServerSymbolAdd(const char16_t* /*symbol*/) {}
  virtual void OnServerSymbolDelete(const char16_t* /*symbol*/) {}
  // 19. The server's time settings changed.
  virtual void OnTimeUpdate() {}

 protected:
  ~IMTGatewaySink() = default;
};

// Changes of the server's groups ("GroupSubscribe").
class IMTConGroupSink {
 public:
  virtual void OnGroupAdd(const IMTConGroup* /*group*/) {}
  virtual void OnGroupUpdate(const IMTConGroup* /*group*/) {}
  virtual void OnGroupDelete(const IMTConGroup* /*group*/) {}
  virtual void OnGroupSync() {}
  virtual MTAPIRES CheckGroupAdd(const IMTConGroup* /*group*/) { return MT_RET_OK; }
  virtual MTAPIRES CheckGroupUpdate(const IMTConGroup* /*group*/) { return MT_RET_OK; }
  virtual MTAPIRES CheckGroupDelete(const IMTConGroup* /*group*/) { return MT_RET_OK; }

 protected:
  ~IMTConGroupSink() = default;
};

// Changes of the server's symbols ("SymbolSubscribe").
class IMTConSymbolSink {
 public:
  virtual void OnSymbolAdd(const IMTConSymbol* /*symbol*/) {}
  virtual void OnSymbolUpdate(const IMTConSymbol* /*symbol*/) {}
  virtual void OnSymbolDelete(const IMTConSymbol* /*symbol*/) {}
  virtual void OnSymbolSync() {}
  virtual MTAPIRES CheckSymbolAdd(const IMTConSymbol* /*symbol*/) { return MT_RET_OK; }
  virtual MTAPIRES CheckSymbolUpdate(const IMTConSymbol* /*symbol*/) { return MT_RET_OK; }
  virtual MTAPIRES CheckSymbolDelete(const IMTConSymbol* /*symbol*/) { return MT_RET_OK; }

 protected:
  ~IMTConSymbolSink() = default;
};

// Changes of the server's client accounts ("UserSubscribe").
class IMTUserSink {
 public:
  virtual void OnUserAdd(const IMTUser* /*user*/) {}
  virtual void OnUserUpdate(const IMTUser* /*user*/) {}
  virtual void OnUserDelete(const IMTUser* /*user*/) {}
  // 1 to 3
  virtual void OnUserClean(uint64_t /*login*/) {}
  virtual void OnUserArchive(const IMTUser* /*user*/) {}
  virtual void OnUserRestore(const IMTUser* /*user*/) {}
  // 4 to 7
  virtual MTAPIRES CheckUserAdd(const IMTUser* /*user*/) { return MT_RET_OK; }
  virtual MTAPIRES CheckUserUpdate(const IMTUser* /*user*/) { return MT_RET_OK; }
  virtual MTAPIRES CheckUserDelete(const IMTUser* /*user*/) { return MT_RET_OK; }
  virtual MTAPIRES CheckUserArchive(const IMTUser* /*user*/) { return MT_RET_OK; }
  // 8 to 10
  virtual void OnUserLogin(const IMTUser* /*user*/) {}
  virtual void OnUserLogout(const IMTUser* /*user*/) {}
  virtual void OnUserSync() {}
  // 11, 12
  virtual MTAPIRES CheckUserLogin(const IMTUser* /*user*/) { return MT_RET_OK; }
  virtual MTAPIRES CheckUserPassword(const IMTUser* /*user*/) { return MT_RET_OK; }
  // 13 to 16
  virtual void OnUserChangeGroup(const IMTUser* /*user*/) {}
  virtual void OnUserChangePassword(const IMTUser* /*user*/) {}
  virtual void OnUserChangeRights(const IMTUser* /*user*/) {}
  virtual void OnUserChangeBalance(const IMTUser* /*user*/) {}
  // 17, 18
  virtual MTAPIRES CheckUserRestore(const IMTUser* /*user*/) { return MT_RET_OK; }
  virtual MTAPIRES CheckUserChangeGroup(const IMTUser* /*user*/) { return MT_RET_OK; }

 protected:
  ~IMTUserSink() = default;
};

}  // namespace oxel::mt5api
