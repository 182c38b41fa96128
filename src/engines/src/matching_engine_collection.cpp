/*
 * Keeps matching engines by name and keeps a publish port informed of the symbols each one serves.
 * AddOrUpdateMatchingEngine is the entry for configuration changes: under the mutex it adds, or
 * renames and then updates, and Add, Rename and Update rely on that lock instead of taking it
 * themselves. Which symbols an engine serves comes from the derived class through GetSymbols.
 * Removal and Clear first take engines out of the map under the lock, then tell the port once the
 * lock is released.
 */
#include "oxel/engines/matching_engine_collection.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/engines/mt_event_publish_port.h"
#include "oxel/engines/publish_port_gate.h"
#include "oxel/engines/tcp_transport_client_event_handler.h"
#include "oxel/transport/transport_client_factory.h"

namespace oxel::metatrader {

struct MatchingEngineCollectionBase::Impl {
  // 64-bit FNV-1a over the name's bytes.
  struct NameHash {
    // The cast to uint8_t matters where char is signed: byte 0xE9 would otherwise widen to
    // 0xFFFFFFFFFFFFFFE9 and flip the upper 56 bits as well. An empty name hashes to the starting
    // value.
    size_t operator()(std::string_view name) const noexcept {
      uint64_t hash = 14695981039346656037ULL;
      for (const char c : name) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 1099511628211ULL;
      }
      return static_cast<size_t>(hash);
    }
  };

  // Recursive, because the publish port and the engines are called while it is held, and a call
  // back into this collection on the same thread must not block on itself.
  mutable std::recursive_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<IMatchingEngine>, NameHash> engines;
  std::shared_ptr<ecn::ITransportClientFactory> transport_client_factory;
  std::shared_ptr<PublishPortGate> publish_port_gate;
  std::set<std::string> plain_session_engines;
  uint64_t sender_id = 0;
  // Written in the constructor alone, which is why IsValid can read it without the mutex.
  bool valid = false;
};

MatchingEngineCollectionBase::MatchingEngineCollectionBase(
    std::shared_ptr<ecn::ITransportClientFactory> transport_client_factory,
    std::shared_ptr<PublishPortGate> publish_port_gate, std::set<std::string> plain_session_engines)
    : impl_(std::make_unique<Impl>()) {
  // These two are stored before the factory check, so they are set even in a collection that stays
  // invalid. A null gate does not make the collection invalid; Add refuses it.
  impl_->plain_session_engines = std::move(plain_session_engines);
  impl_->publish_port_gate = std::move(publish_port_gate);
  if (OXEL_CHECK_FAILED(!transport_client_factory)) return;
  impl_->transport_client_factory = std::move(transport_client_factory);
  impl_->valid = true;
}

// Defined here because destroying impl_ needs the complete Impl. It tells no publish port about
// engines still held; Clear does that, so call Clear first if the port must know.
MatchingEngineCollectionBase::~MatchingEngineCollectionBase() = default;

bool MatchingEngineCollectionBase::IsValid() const { return impl_->valid; }

// Reaches engines created afterwards, since Add reads the value when it creates one and Update
// does not pass it on.
void MatchingEngineCollectionBase::SetSenderId(uint64_t sender_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->sender_id = sender_id;
}

// An empty old_name means add, an old_name equal to config.name means update, and a different one
// means rename and then update. With old_name "A" and config.name "B", the entry moves to "B"
// first, because Update looks the engine up by config.name. The lock spans both steps, so other
// threads do not see the renamed engine with its former symbols in between.
bool MatchingEngineCollectionBase::AddOrUpdateMatchingEngine(const std::string& old_name,
                                                             const MatchingEngineConfig& config,
                                                             IMtEventPublishPort& publish_port) {
  std::lock_guard lock(impl_->mutex);
  if (OXEL_CHECK_FAILED(!IsValid())) return false;
  if (OXEL_CHECK_FAILED(!config.IsValid())) return false;
  if (old_name.empty()) {
    if (!Add(config, publish_port)) {
      OXEL_LOG_ERROR("cannot add a new matching engine '%s'", config.name.c_str());
      return false;
    }
    return true;
  }
  if (old_name != config.name && !Rename(old_name, config.name)) {
    OXEL_LOG_ERROR("cannot rename matching engine from '%s' to '%s'", old_name.c_str(), config.name.c_str());
    return false;
  }
  if (!Update(config, publish_port)) {
    OXEL_LOG_ERROR("cannot update settings for matching engine '%s' (old name '%s')", config.name.c_str(),
                   old_name.c_str());
    return false;
  }
  return true;
}

// Expects the mutex to be held. The symbols are announced before the name is claimed and the link
// is opened, so each later failure has to call OnMatchingEngineRemoved to take the announcements
// back.
bool MatchingEngineCollectionBase::Add(const MatchingEngineConfig& config, IMtEventPublishPort& publish_port) {
  const auto& transport_client_factory_ = impl_->transport_client_factory;
  if (OXEL_CHECK_FAILED(!transport_client_factory_)) return false;
  const auto& publish_port_gate = impl_->publish_port_gate;
  // The engine and its event handler get the gate while this method calls publish_port directly,
  // so a gate that does not guard this very port is refused before anything is created.
  if (OXEL_CHECK_FAILED(!publish_port_gate || !publish_port_gate->Guards(publish_port))) return false;
  // Looked up by name once, at creation; a later Rename does not look again.
  const bool allow_plain_session = impl_->plain_session_engines.count(config.name) != 0;
  const std::shared_ptr<IMatchingEngine> matching_engine =
      CreateMatchingEngine(transport_client_factory_, config.transport_options, config.priority, config.target_id,
                           impl_->sender_id, config.stream_id, publish_port_gate, allow_plain_session);
  if (OXEL_CHECK_FAILED(!matching_engine)) return false;
  const std::shared_ptr<transport::ITransportClient> transport = matching_engine->GetTransport();
  if (OXEL_CHECK_FAILED(!transport)) return false;

  std::map<ecn::Symbol, uint64_t> mt_decimal_places;
  for (const ecn::Symbol& symbol : GetSymbols(config, mt_decimal_places)) {
    // The port hears of a symbol before the engine starts to serve it. Note that operator[] yields
    // 0 for a symbol GetSymbols returned without decimal places.
    publish_port.OnSymbolAdded(symbol, matching_engine, config.stream_id, mt_decimal_places[symbol]);
    matching_engine->AddSymbol(symbol);
  }

  // emplace leaves an existing entry untouched, so on a duplicate name the engine already running
  // stays and just the new one is withdrawn from the port.
  if (!impl_->engines.emplace(config.name, matching_engine).second) {
    OXEL_LOG_ERROR("matching engine '%s' already exists", config.name.c_str());
    publish_port.OnMatchingEngineRemoved(*matching_engine);
    return false;
  }

  auto handler = std::make_shared<TcpTransportClientEventHandler>(std::to_string(config.sender_id), config.password,
                                                                   matching_engine, publish_port_gate);
  // The handler must be in place before Connect, or events raised while connecting would find
  // none.
  transport->SetEventHandler(std::move(handler));
  if (!transport->Connect()) {
    OXEL_LOG_ERROR("cannot connect matching engine '%s'", config.name.c_str());
    // The local matching_engine still owns the engine after this erase, which keeps the reference
    // passed to the port valid.
    impl_->engines.erase(config.name);
    publish_port.OnMatchingEngineRemoved(*matching_engine);
    return false;
  }
  return true;
}

// Changes the key alone: the engine object, its link and its symbols carry on. Both lookups come
// before the first change, so a refused rename leaves the map as it was.
bool MatchingEngineCollectionBase::Rename(const std::string& old_name, const std::string& new_name) {
  if (OXEL_CHECK_FAILED(old_name.empty())) return false;
  if (OXEL_CHECK_FAILED(new_name.empty())) return false;
  if (OXEL_CHECK_FAILED(old_name == new_name)) return false;
  auto& engines = impl_->engines;
  const auto old_entry = engines.find(old_name);
  if (old_entry == engines.end()) {
    OXEL_LOG_ERROR("cannot find matching engine '%s'", old_name.c_str());
    return false;
  }
  if (engines.count(new_name) != 0) {
    OXEL_LOG_ERROR("matching engine '%s' already exists", new_name.c_str());
    return false;
  }
  // The pointer is moved out and the old entry erased before the insertion, since emplace may
  // rehash and invalidate old_entry.
  std::shared_ptr<IMatchingEngine> engine = std::move(old_entry->second);
  engines.erase(old_entry);
  engines.emplace(new_name, std::move(engine));
  return true;
}

// Changes the set of symbols of a running engine. Transport options and target id must equal those
// it was created with, and these checks come first, so a refused update changes nothing.
bool MatchingEngineCollectionBase::Update(const MatchingEngineConfig& config, IMtEventPublishPort& publish_port) {
  const auto entry = impl_->engines.find(config.name);
  if (entry == impl_->engines.end()) {
    OXEL_LOG_ERROR("cannot find matching engine '%s'", config.name.c_str());
    return false;
  }
  const std::shared_ptr<IMatchingEngine>& matching_engine = entry->second;
  if (OXEL_CHECK_FAILED(!matching_engine)) return false;
  if (OXEL_CHECK_FAILED(matching_engine->GetTransportOptions() != config.transport_options)) return false;
  if (OXEL_CHECK_FAILED(matching_engine->GetTargetId() != config.target_id)) return false;

  std::map<ecn::Symbol, uint64_t> mt_decimal_places;
  const std::set<ecn::Symbol> new_symbols = GetSymbols(config, mt_decimal_places);
  const std::set<ecn::Symbol> old_symbols = matching_engine->GetSymbols();
  std::vector<ecn::Symbol> added;
  std::vector<ecn::Symbol> removed;
  // Both inputs are std::set, which gives the sorted order set_difference needs. Old {A, B} and
  // new {B, C} give added {C} and removed {A}, while B is left alone.
  std::set_difference(new_symbols.begin(), new_symbols.end(), old_symbols.begin(), old_symbols.end(),
                      std::back_inserter(added));
  std::set_difference(old_symbols.begin(), old_symbols.end(), new_symbols.begin(), new_symbols.end(),
                      std::back_inserter(removed));
  for (const ecn::Symbol& symbol : added) {
    publish_port.OnSymbolAdded(symbol, matching_engine, config.stream_id, mt_decimal_places[symbol]);
    matching_engine->AddSymbol(symbol);
  }
  for (const ecn::Symbol& symbol : removed) {
    // The port is told first, while the engine still has the symbol.
    publish_port.OnSymbolRemoved(symbol, *matching_engine);
    matching_engine->RemoveSymbol(symbol);
  }
  return true;
}

bool MatchingEngineCollectionBase::RemoveMatchingEngine(const std::string& name, IMtEventPublishPort& publish_port) {
  if (OXEL_CHECK_FAILED(name.empty())) return false;
  std::shared_ptr<IMatchingEngine> matching_engine;
  {
    std::lock_guard lock(impl_->mutex);
    const auto entry = impl_->engines.find(name);
    if (entry == impl_->engines.end()) {
      OXEL_LOG_ERROR("cannot find matching engine '%s'", name.c_str());
      return false;
    }
    // Taken over into the local pointer so that the port call, and the engine's destruction if
    // this is the last reference, happen after this lock is released. A link waits for its own
    // events when destroyed, and an event waiting for the mutex would otherwise never finish.
    matching_engine = std::move(entry->second);
    impl_->engines.erase(entry);
  }
  if (OXEL_CHECK_FAILED(!matching_engine)) return false;
  publish_port.OnMatchingEngineRemoved(*matching_engine);
  return true;
}

// Returns a shared pointer, so the engine stays alive for the caller even if it is removed
// meanwhile. An unknown name gives null without a log entry.
std::shared_ptr<IMatchingEngine> MatchingEngineCollectionBase::Get(const std::string& name) const {
  if (OXEL_CHECK_FAILED(name.empty())) return nullptr;
  std::lock_guard lock(impl_->mutex);
  const auto entry = impl_->engines.find(name);
  return entry == impl_->engines.end() ? nullptr : entry->second;
}

void MatchingEngineCollectionBase::OnTimer() {
  std::lock_guard lock(impl_->mutex);
  // Runs with the mutex held. An engine's OnTimer must not add or remove engines here: the
  // recursive mutex would let it through on this thread and the map would change under the loop.
  for (const auto& iter : impl_->engines) {
    if (OXEL_CHECK_FAILED(!iter.second)) continue;
    iter.second->OnTimer();
  }
}

void MatchingEngineCollectionBase::Clear(IMtEventPublishPort& publish_port) {
  std::vector<std::shared_ptr<IMatchingEngine>> engines;
  {
    std::lock_guard lock(impl_->mutex);
    // Reserving first means push_back cannot reallocate, and so cannot throw, after pointers have
    // been moved out of the map.
    engines.reserve(impl_->engines.size());
    for (auto& entry : impl_->engines) engines.push_back(std::move(entry.second));
    impl_->engines.clear();
  }
  for (const std::shared_ptr<IMatchingEngine>& matching_engine : engines) {
    if (OXEL_CHECK_FAILED(!matching_engine)) continue;
    publish_port.OnMatchingEngineRemoved(*matching_engine);
  }
}

}  // namespace oxel::metatrader
