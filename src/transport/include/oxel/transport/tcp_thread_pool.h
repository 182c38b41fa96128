#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace oxel::tcp {

// A fixed set of I/O threads, each running its own I/O context, that hands the contexts out in turn.
// Every TCP client takes one context when it is built and keeps it for life, so the handlers of
// clients made one after another land on the threads in turn.
// Thread safety: GetIoContext may run on any thread (lock-free). Stop may run on any thread but one
// of the pool's own; the destructor joins the threads, so it too must not run on one of them.
class ITcpThreadPool {
 public:
  // Stops, then joins every thread, then destroys the contexts.
  virtual ~ITcpThreadPool() = default;
  // The next context in turn (not owned; the pool outlives its users); none for a pool without threads.
  virtual boost::asio::io_context* GetIoContext() = 0;
  // Lets every context run out and stops it. A second call does nothing.
  virtual void Stop() = 0;
  // The number of I/O threads.
  virtual size_t GetThreadCount() const = 0;
};

// `thread_count` 0 means the number of hardware threads plus one.
std::shared_ptr<ITcpThreadPool> CreateTcpThreadPool(size_t thread_count);

}  // namespace oxel::tcp
