#pragma once

// What every loopback server of the test peers runs on: one I/O thread, its context and the listening
// socket on 127.0.0.1. The server owns its sessions; this only opens, runs and stops.

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include "oxel/core/thread.h"
#include "oxel/support/poll.h"

namespace oxel::peers {

using ::oxel::testing::PollUntil;

class LoopbackServerLoop {
 public:
  LoopbackServerLoop() : acceptor_(io_context_), work_(boost::asio::make_work_guard(io_context_)) {}
  LoopbackServerLoop(const LoopbackServerLoop&) = delete;
  LoopbackServerLoop& operator=(const LoopbackServerLoop&) = delete;
  // The owner stops the loop first (its sessions must end on the server thread).
  ~LoopbackServerLoop() = default;

  boost::asio::io_context& Context() { return io_context_; }
  boost::asio::ip::tcp::acceptor& Acceptor() { return acceptor_; }
  bool IsListening() const { return listening_; }
  uint16_t Port() const { return port_; }

  // Listens on 127.0.0.1:`port` (0: a free port the system picks); false when it cannot.
  bool Listen(uint16_t port, bool reuse_address) {
    namespace asio = boost::asio;
    boost::system::error_code e;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), e);
    if (!e && reuse_address) acceptor_.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acceptor_.bind(endpoint, e);
    if (!e) acceptor_.listen(asio::socket_base::max_listen_connections, e);
    if (e) return false;
    port_ = acceptor_.local_endpoint(e).port();
    listening_ = true;
    return true;
  }

  // Starts the server thread; the owner has queued its first accept.
  void Run() {
    thread_ = std::thread([this] {
      const threading::ThreadCryptoStateRelease crypto_state_release;
      io_context_.run();
    });
  }

  // Runs `step` on the server thread and waits for it; nothing when the thread is not running.
  template <typename Step>
  void RunOnServer(Step step) {
    if (!thread_.joinable()) return;
    std::promise<void> done;
    boost::asio::post(io_context_, [&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Stops accepting, runs `end_sessions` on the server thread, then ends the thread; idempotent.
  template <typename Step>
  void Stop(Step end_sessions) {
    if (!thread_.joinable()) return;
    RunOnServer([&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      end_sessions();
    });
    work_.reset();
    io_context_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  uint16_t port_ = 0;
  bool listening_ = false;
  std::thread thread_;
};

}  // namespace oxel::peers
