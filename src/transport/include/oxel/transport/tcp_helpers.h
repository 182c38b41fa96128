#pragma once

#include <cstdint>

#include <boost/system/error_code.hpp>

namespace oxel::tcp {

// Error values as the gateway's log lines and checks name them: the socket layer's numbers of the
// original platform (10054 connection reset, 995 operation aborted, ...) rather than errno values,
// so that a line means the same wherever it was written.
namespace error_value {
inline constexpr int kStreamTimeout = 1;
inline constexpr int kEndOfStream = 2;
inline constexpr int kBrokenPipe = 109;
inline constexpr int kOperationAborted = 995;
inline constexpr int kConnectionAbortedLocally = 1236;
inline constexpr int kBadDescriptor = 10009;
inline constexpr int kNotSocket = 10038;
inline constexpr int kConnectionAborted = 10053;
inline constexpr int kConnectionReset = 10054;
inline constexpr int kNotConnected = 10057;
inline constexpr int kTimedOut = 10060;
inline constexpr int kConnectionRefused = 10061;
}  // namespace error_value

// The gateway's number for `error` (see error_value); errno values without a counterpart pass as they are.
int ToErrorValue(const boost::system::error_code& error);
int ErrnoToErrorValue(int error_number);
// True for the ends a connection meets in ordinary life (end of stream, reset, aborted, refused,
// timed out, ...), which are not logged as read or send errors.
bool IsOrdinaryEnd(const boost::system::error_code& error);

// Socket options on a native socket. Failures are logged, except those that only mean the connection
// is gone (not a socket, aborted, reset, not connected).
struct Helpers {
  // A socket-level option with a 32-bit value.
  static bool SetOption(int socket, int option, int32_t value);
  // Keep-alive on or off; when on, the idle time before the first probe and the time between probes.
  // On with a time or an interval of 0 is refused (logged) and leaves the socket unchanged.
  static bool SetKeepAlive(int socket, bool keep_alive, uint32_t keep_alive_time_seconds,
                           uint32_t keep_alive_interval_seconds);
  static bool EnsureTcpNoDelay(int socket);
  // The kernel's cap on SO_SNDBUF / SO_RCVBUF requests (net.core.wmem_max / rmem_max); 0 when unknown.
  static uint64_t MaxSendBufferSize();
  static uint64_t MaxReceiveBufferSize();
};

}  // namespace oxel::tcp
