#pragma once

// RSA keys made once per test program: making a 2048-bit key takes a noticeable fraction of a second.

#include <memory>

#include "oxel/peers/engine_transport_peer.h"
#include "oxel/transport/key_pair.h"

namespace oxel::sockets::transport_testing {

struct TestKeys {
  std::shared_ptr<secure::KeyPair> client;            // the gateway process's own pair
  std::shared_ptr<peers::PeerRsaKey> server;          // the engine's key
  std::shared_ptr<secure::KeyPair> trusted_server;    // its public half, as the gateway's setting gives it
};

inline const TestKeys& Keys() {
  static const TestKeys keys = [] {
    TestKeys made;
    made.client = secure::KeyPair::GenerateRandom();
    made.server = peers::PeerRsaKey::Generate();
    made.trusted_server = secure::KeyPair::CreateFromPublicKey(made.server->PublicKeyPem());
    return made;
  }();
  return keys;
}

// A key nobody trusts, made on first use.
inline const std::shared_ptr<peers::PeerRsaKey>& Untrusted() {
  static const std::shared_ptr<peers::PeerRsaKey> key = peers::PeerRsaKey::Generate();
  return key;
}

}  // namespace oxel::sockets::transport_testing
