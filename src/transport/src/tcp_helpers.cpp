/*
 * Sets options on native sockets, reads the kernel's socket buffer limits and turns errno values
 * and Asio error codes into the transport's own error values. The option setters go through
 * SetLevelOption, which logs a failure unless the error only says that the connection is gone.
 * ToErrorValue settles the stream endings first and sends system errors through ErrnoToErrorValue;
 * IsOrdinaryEnd sorts the same errors into expected endings and faults.
 */
#include "oxel/transport/tcp_helpers.h"

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <fstream>

#include "oxel/core/logger.h"

namespace oxel::tcp {
namespace {

bool MeansConnectionGone(int error_number) {
  return error_number == ENOTSOCK || error_number == ECONNABORTED || error_number == ECONNRESET ||
         error_number == ENOTCONN;
}

// A file that cannot be opened or does not begin with a number gives 0, the same answer as a real
// 0.
uint64_t ReadKernelValue(const char* path) {
  std::ifstream file(path);
  uint64_t value = 0;
  if (!(file >> value)) return 0;
  return value;
}

bool SetLevelOption(int socket, int level, int option, int32_t value) {
  if (setsockopt(socket, level, option, &value, sizeof(value)) == 0) return true;
  // Saved at once, because a later library call, logging included, may overwrite errno.
  const int error_number = errno;
  if (!MeansConnectionGone(error_number)) {
    OXEL_LOG_ERROR("setsockopt() failed with error %d [socket <%llu>]", ErrnoToErrorValue(error_number),
                   static_cast<unsigned long long>(socket));
  }
  return false;
}

}  // namespace

int ErrnoToErrorValue(int error_number) {
  switch (error_number) {
    case EPIPE:
      return error_value::kBrokenPipe;
    case ECANCELED:
      return error_value::kOperationAborted;
    case EBADF:
      return error_value::kBadDescriptor;
    case ENOTSOCK:
      return error_value::kNotSocket;
    case ECONNABORTED:
      return error_value::kConnectionAborted;
    case ECONNRESET:
      return error_value::kConnectionReset;
    case ENOTCONN:
      return error_value::kNotConnected;
    case ETIMEDOUT:
      return error_value::kTimedOut;
    case ECONNREFUSED:
      return error_value::kConnectionRefused;
    default:
      // An errno without a value of its own is passed on unchanged.
      return error_number;
  }
}

int ToErrorValue(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof) return error_value::kEndOfStream;
  if (error == boost::asio::ssl::error::stream_truncated) return error_value::kEndOfStream;
  if (error == boost::asio::error::operation_aborted) return error_value::kOperationAborted;
  // Only in the system category is the value an errno: ECONNRESET there becomes kConnectionReset,
  // while an equal number from another category is returned as it is.
  if (error.category() == boost::system::system_category()) return ErrnoToErrorValue(error.value());
  return error.value();
}

bool IsOrdinaryEnd(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated ||
      error == boost::asio::error::operation_aborted)
    return true;
  if (error.category() != boost::system::system_category()) return false;
  // These are the same nine codes that ErrnoToErrorValue maps.
  switch (error.value()) {
    case EPIPE:
    case ECANCELED:
    case EBADF:
    case ENOTSOCK:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

bool Helpers::SetOption(int socket, int option, int32_t value) {
  return SetLevelOption(socket, SOL_SOCKET, option, value);
}

bool Helpers::SetKeepAlive(int socket, bool keep_alive, uint32_t keep_alive_time_seconds,
                           uint32_t keep_alive_interval_seconds) {
  // Both times must be non-zero when keep-alive is turned on; when it is turned off they are
  // ignored. With 30 and 10, probing starts after 30 idle seconds and repeats every 10.
  if (OXEL_CHECK_FAILED(keep_alive && (!keep_alive_time_seconds || !keep_alive_interval_seconds))) return false;
  if (!SetLevelOption(socket, SOL_SOCKET, SO_KEEPALIVE, keep_alive ? 1 : 0)) return false;
  if (!keep_alive) return true;
  // SO_KEEPALIVE is already on here, so a failure of either time returns false but leaves it on.
  return SetLevelOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int32_t>(keep_alive_time_seconds)) &&
         SetLevelOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int32_t>(keep_alive_interval_seconds));
}

bool Helpers::EnsureTcpNoDelay(int socket) {
  if (SetLevelOption(socket, IPPROTO_TCP, TCP_NODELAY, 1)) return true;
  OXEL_LOG_ERROR("SetSocketLevelOption<int>(TCP_NODELAY, 1) failed [socket <%llu>]",
                 static_cast<unsigned long long>(socket));
  return false;
}

uint64_t Helpers::MaxSendBufferSize() {
  // Read once per process, on the first call: a later change of the limit is not seen, and a 0
  // from a failed read stays.
  static const uint64_t size = ReadKernelValue("/proc/sys/net/core/wmem_max");
  return size;
}

uint64_t Helpers::MaxReceiveBufferSize() {
  static const uint64_t size = ReadKernelValue("/proc/sys/net/core/rmem_max");
  return size;
}

}  // namespace oxel::tcp
