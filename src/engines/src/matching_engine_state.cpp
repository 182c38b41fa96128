/*
 * Gives the enumerator name of a matching engine state as a string literal, which the caller need
 * not free.
 */
#include "oxel/engines/matching_engine.h"

namespace oxel::metatrader {

const char* ToString(MatchingEngineState state) {
  switch (state) {
    case MatchingEngineState::kDisconnected: return "kDisconnected";
    case MatchingEngineState::kConnected: return "kConnected";
    case MatchingEngineState::kLoggedOn: return "kLoggedOn";
    case MatchingEngineState::kLogoutPending: return "kLogoutPending";
    case MatchingEngineState::kLogoutSent: return "kLogoutSent";
    case MatchingEngineState::kLogoutReceived: return "kLogoutReceived";
    case MatchingEngineState::kStopped: return "kStopped";
  }
  // Reached by a value outside the listed cases, such as one cast from an integer, so the result
  // is never null.
  return "<invalid state>";
}

}  // namespace oxel::metatrader
