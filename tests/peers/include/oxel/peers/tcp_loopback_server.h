#pragma once

// A TCP server on 127.0.0.1 (ephemeral port) for tests of the TCP clients, plain or TLS. Each accepted
// connection echoes, discards or ignores what it receives, depending on the mode; tests can also push
// bytes to every client, end every connection (gracefully or with a reset) and count what happened.
//
// Thread safety: every public operation may be called from any thread. One thread of its own serves
// all connections; the destructor stops it and closes every connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "oxel/peers/test_certificates.h"

namespace oxel::peers {

class TcpLoopbackServer {
 public:
  enum class Mode {
    // Sends back every byte received.
    kEcho,
    // Reads and counts every byte, sends nothing.
    kDiscard,
    // Never reads: the client's sends fill the socket buffers and then stall.
    kNoRead,
  };

  // A plain TCP server.
  explicit TcpLoopbackServer(Mode mode);
  // A TLS server presenting `certificate`.
  TcpLoopbackServer(Mode mode, const TestCertificate& certificate);
  ~TcpLoopbackServer();
  TcpLoopbackServer(const TcpLoopbackServer&) = delete;
  TcpLoopbackServer& operator=(const TcpLoopbackServer&) = delete;

  bool IsListening() const;
  uint16_t Port() const;
  std::string PortText() const { return std::to_string(Port()); }

  // Connections accepted (for TLS: whose handshake completed), ended, and open now.
  size_t AcceptedCount() const;
  size_t ClosedCount() const;
  size_t OpenCount() const;
  // TLS handshakes that failed (the client refused the server, or the other way round).
  size_t FailedHandshakeCount() const;
  uint64_t ReceivedBytes() const;

  bool WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForClosed(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForFailedHandshakes(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForReceivedBytes(uint64_t count, std::chrono::milliseconds timeout) const;

  // Sends `data` to every open connection.
  void SendToAll(const std::string& data);
  // Ends every open connection: with a reset (abortive close) or a plain close, which for TLS runs
  // the closing exchange first.
  void CloseAll(bool reset);

  // Stops accepting and closes every connection; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxel::peers
