#pragma once

// The named set of matching-engine sessions of the gateway: engines are added, renamed, changed and
// removed at run time as the configuration changes, and every symbol an engine starts or stops
// serving is announced to the publish port.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "oxel/ecn_model/symbol.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/gateway_config/matching_engine_config.h"

namespace oxel::ecn {
class ITransportClientFactory;
}  // namespace oxel::ecn

namespace oxel::metatrader {

class IMtEventPublishPort;
class PublishPortGate;

// Thread safety: every operation may be called from any thread; one recursive lock serialises the set,
// the sender id and the engines' served symbols. The publish port is told of removed engines after
// the lock is left. The engines the collection makes call the port only through the gate the
// collection was made with, which the port's owner closes before the port goes; the port passed to
// an operation must be that gate's.
class IMatchingEngineCollection {
 public:
  virtual ~IMatchingEngineCollection() = default;

  virtual bool IsValid() const = 0;
  // The sender id engines made from now on log on with.
  virtual void SetSenderId(uint64_t sender_id) = 0;
  // An empty `old_name` adds the engine `config` describes (refused, logged, for a port that is not the
  // gate's); another old name renames that engine to
  // the configuration's name first (when they differ) and then updates it: its served symbols follow
  // the configuration's patterns (its password, priority and stream id stay). False (logged) when any
  // step fails; a failed update leaves the rename in place.
  virtual bool AddOrUpdateMatchingEngine(const std::string& old_name, const MatchingEngineConfig& config,
                                         IMtEventPublishPort& publish_port) = 0;
  // Takes the engine out of the set and tells the port; the holders of the engine stop it.
  virtual bool RemoveMatchingEngine(const std::string& name, IMtEventPublishPort& publish_port) = 0;
  // The engine of that name, or empty.
  virtual std::shared_ptr<IMatchingEngine> Get(const std::string& name) const = 0;
  std::shared_ptr<IMatchingEngine> Get(const MatchingEngineConfig& config) const { return Get(config.name); }
  // The timer step of every engine.
  virtual void OnTimer() = 0;
  // Removes every engine, telling the port of each.
  virtual void Clear(IMtEventPublishPort& publish_port) = 0;
  // The symbols the configured engine serves, with each symbol's MT5 decimal places in
  // `mt_decimal_places`.
  virtual std::set<ecn::Symbol> GetSymbols(const MatchingEngineConfig& config,
                                           std::map<ecn::Symbol, uint64_t>& mt_decimal_places) const = 0;
};

// The collection without the choice of symbols, which a derived collection makes from its symbols.
// `plain_session_engines` names the engines that may run an unencrypted session (the setting of
// engine_settings.h); every other engine refuses one.
class MatchingEngineCollectionBase : public IMatchingEngineCollection {
 public:
  ~MatchingEngineCollectionBase() override;

  bool IsValid() const override;
  void SetSenderId(uint64_t sender_id) override;
  bool AddOrUpdateMatchingEngine(const std::string& old_name, const MatchingEngineConfig& config,
                                 IMtEventPublishPort& publish_port) override;
  bool RemoveMatchingEngine(const std::string& name, IMtEventPublishPort& publish_port) override;
  using IMatchingEngineCollection::Get;
  std::shared_ptr<IMatchingEngine> Get(const std::string& name) const override;
  void OnTimer() override;
  void Clear(IMtEventPublishPort& publish_port) override;

 protected:
  MatchingEngineCollectionBase(std::shared_ptr<ecn::ITransportClientFactory> transport_client_factory,
                               std::shared_ptr<PublishPortGate> publish_port_gate,
                               std::set<std::string> plain_session_engines);

 private:
  struct Impl;
  bool Add(const MatchingEngineConfig& config, IMtEventPublishPort& publish_port);
  bool Rename(const std::string& old_name, const std::string& new_name);
  bool Update(const MatchingEngineConfig& config, IMtEventPublishPort& publish_port);

  std::unique_ptr<Impl> impl_;
};

}  // namespace oxel::metatrader
