/*
 * Runs a loopback server, plain TCP or TLS when given a certificate, that echoes, discards or
 * leaves unread what clients send, depending on the mode. Impl listens, queues the first accept
 * and starts the server thread; each accept creates a session and queues the next. Sessions and
 * their list are touched only on that thread, so callers reach them through RunOnServer, which
 * posts a step and waits for it. The counters are atomics and can be read from any thread without
 * that detour.
 */
#include "oxel/peers/tcp_loopback_server.h"

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20.

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <list>
#include <optional>
#include <type_traits>

#include "loopback_server_loop.h"

namespace oxel::peers {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

}  // namespace

struct TcpLoopbackServer::Impl {
  // Sessions hold a reference to these, update them on the server thread, and callers read them
  // from their own.
  struct Counters {
    std::atomic<size_t> accepted{0};
    std::atomic<size_t> closed{0};
    std::atomic<size_t> failed_handshakes{0};
    std::atomic<uint64_t> received{0};
  };

  // One accepted connection; lives on the server thread only.
  class SessionBase {
   public:
    virtual ~SessionBase() = default;
    virtual void Send(std::shared_ptr<std::string> data) = 0;
    // With `reset` the connection is aborted; without it, it is closed in the normal way.
    virtual void End(bool reset) = 0;
    virtual bool IsOpen() const = 0;
  };

  // Each pending operation's handler holds a shared_ptr to its session, so the session outlives
  // its removal from sessions_ until the last handler is gone. It must therefore be created with
  // make_shared before Start is called.
  template <typename Stream>
  class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
   public:
    // Picks the TLS steps at compile time, since a plain socket has no handshake or shutdown
    // exchange to call.
    static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

    Session(Stream stream, Mode mode, Counters& counters) : stream_(std::move(stream)), mode_(mode), counters_(counters) {}

    void Start() {
      if constexpr (kTls) {
        stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](const error_code& e) {
          if (e) {
            // A session that fails here was never opened, so it enters neither the accepted nor
            // the closed count.
            ++self->counters_.failed_handshakes;
            self->open_ = false;
            error_code ignored;
            self->stream_.lowest_layer().close(ignored);
            return;
          }
          self->Opened();
        });
      } else {
        Opened();
      }
    }

    void Send(std::shared_ptr<std::string> data) override {
      if (!open_) return;
      outbox_.push_back(std::move(data));
      // Only one write may run at a time, or the data of two could mix. A first item starts the
      // chain; a second makes the size 2 and waits until the write handler reaches it.
      if (outbox_.size() == 1) SendNext();
    }

    void End(bool reset) override {
      if (!open_) return;
      error_code ignored;
      if constexpr (kTls) {
        if (!reset) {
          // The TLS closing exchange first (close_notify both ways, or the client's end), then the socket.
          open_ = false;
          ++counters_.closed;
          stream_.async_shutdown([self = this->shared_from_this()](const error_code&) {
            error_code ignored_too;
            self->stream_.lowest_layer().close(ignored_too);
          });
          return;
        }
      }
      // A linger time of zero makes close drop unsent data and send a reset instead of the normal
      // end of stream.
      if (reset) stream_.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      stream_.lowest_layer().close(ignored);
      Ended();
    }

    bool IsOpen() const override { return open_; }

   private:
    void Opened() {
      open_ = true;
      ++counters_.accepted;
      // Without reads the data stays in the socket's buffers, and a client that keeps sending is
      // blocked once they are full.
      if (mode_ != Mode::kNoRead) Read();
    }

    // Closing the socket cancels a pending read, whose handler comes here again; the check makes
    // each session count once.
    void Ended() {
      if (!open_) return;
      open_ = false;
      ++counters_.closed;
    }

    void Read() {
      stream_.async_read_some(asio::buffer(buffer_), [self = this->shared_from_this()](const error_code& e, size_t n) {
        if (e) {
          error_code ignored;
          self->stream_.lowest_layer().close(ignored);
          self->Ended();
          return;
        }
        self->counters_.received += n;
        // The bytes are copied because the next read reuses buffer_ while the echo may still be
        // under way.
        if (self->mode_ == Mode::kEcho) self->Send(std::make_shared<std::string>(self->buffer_.data(), n));
        self->Read();
      });
    }

    void SendNext() {
      // The write refers to the front string directly, so it is popped only in the handler, after
      // the write has completed.
      asio::async_write(stream_, asio::buffer(*outbox_.front()),
                        [self = this->shared_from_this()](const error_code& e, size_t) {
                          if (e) return;
                          self->outbox_.pop_front();
                          if (!self->outbox_.empty()) self->SendNext();
                        });
    }

    Stream stream_;
    Mode mode_;
    Counters& counters_;
    bool open_ = false;
    std::array<char, 64 * 1024> buffer_ = {};
    std::deque<std::shared_ptr<std::string>> outbox_;
  };

  Impl(Mode mode, const TestCertificate* certificate) : mode_(mode) {
    if (certificate) {
      ssl_context_.emplace(asio::ssl::context::tls_server);
      error_code e;
      ssl_context_->use_certificate_chain(asio::buffer(certificate->certificate_pem), e);
      if (!e) ssl_context_->use_private_key(asio::buffer(certificate->private_key_pem), asio::ssl::context::pem, e);
      // A certificate or key that does not load ends the setup before listening, so IsListening
      // stays false.
      if (e) return;
    }
    if (!loop_.Listen(0, false)) return;
    // Queued before the thread starts, so that the acceptor is used only on the server thread from
    // then on.
    Accept();
    loop_.Run();
  }

  ~Impl() { Stop(); }

  void Accept() {
    loop_.Acceptor().async_accept([this](const error_code& e, tcp::socket socket) {
      // Closing the acceptor in Stop also ends up here, which breaks the chain of accepts.
      if (e) return;
      std::shared_ptr<SessionBase> session;
      if (ssl_context_) {
        auto tls = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(
            asio::ssl::stream<tcp::socket>(std::move(socket), *ssl_context_), mode_, counters_);
        tls->Start();
        session = tls;
      } else {
        auto plain = std::make_shared<Session<tcp::socket>>(std::move(socket), mode_, counters_);
        plain->Start();
        session = plain;
      }
      sessions_.push_back(std::move(session));
      Accept();
    });
  }

  // Must not be called on the server thread, which would then wait for itself.
  template <typename Step>
  void RunOnServer(Step step) {
    loop_.RunOnServer(step);
  }

  // Sessions stay in the list after they end, so the open ones are counted instead of taking its
  // size. Once the server is stopped the step does not run and the result is 0.
  size_t OpenCount() {
    size_t count = 0;
    RunOnServer([&] {
      for (const auto& session : sessions_) count += session->IsOpen() ? 1 : 0;
    });
    return count;
  }

  void Stop() {
    loop_.Stop([this] {
      for (auto& session : sessions_) session->End(false);
      sessions_.clear();
    });
  }

  Mode mode_;
  Counters counters_;
  LoopbackServerLoop loop_;
  std::optional<asio::ssl::context> ssl_context_;
  std::list<std::shared_ptr<SessionBase>> sessions_;
};

TcpLoopbackServer::TcpLoopbackServer(Mode mode) : impl_(std::make_unique<Impl>(mode, nullptr)) {}
TcpLoopbackServer::TcpLoopbackServer(Mode mode, const TestCertificate& certificate)
    : impl_(std::make_unique<Impl>(mode, &certificate)) {}
TcpLoopbackServer::~TcpLoopbackServer() = default;

bool TcpLoopbackServer::IsListening() const { return impl_->loop_.IsListening(); }
uint16_t TcpLoopbackServer::Port() const { return impl_->loop_.Port(); }
size_t TcpLoopbackServer::AcceptedCount() const { return impl_->counters_.accepted; }
size_t TcpLoopbackServer::ClosedCount() const { return impl_->counters_.closed; }
size_t TcpLoopbackServer::OpenCount() const { return impl_->OpenCount(); }
size_t TcpLoopbackServer::FailedHandshakeCount() const { return impl_->counters_.failed_handshakes; }
uint64_t TcpLoopbackServer::ReceivedBytes() const { return impl_->counters_.received; }

bool TcpLoopbackServer::WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return AcceptedCount() >= count; }, timeout);
}
bool TcpLoopbackServer::WaitForClosed(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return ClosedCount() >= count; }, timeout);
}
bool TcpLoopbackServer::WaitForFailedHandshakes(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return FailedHandshakeCount() >= count; }, timeout);
}
bool TcpLoopbackServer::WaitForReceivedBytes(uint64_t count, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return ReceivedBytes() >= count; }, timeout);
}

void TcpLoopbackServer::SendToAll(const std::string& data) {
  // One copy serves all sessions: each queue holds a reference, so the writes may go on after this
  // call returns.
  auto shared = std::make_shared<std::string>(data);
  impl_->RunOnServer([&] {
    for (auto& session : impl_->sessions_) session->Send(shared);
  });
}

// Ended sessions ignore the call, and so do TLS sessions still in their handshake, as they are not
// open yet.
void TcpLoopbackServer::CloseAll(bool reset) {
  impl_->RunOnServer([&] {
    for (auto& session : impl_->sessions_) session->End(reset);
  });
}

void TcpLoopbackServer::Stop() { impl_->Stop(); }

}  // namespace oxel::peers
