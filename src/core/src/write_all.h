#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace oxel::core::detail {

// Writes all of `data` to `fd`, going on after interruptions and partial writes; stops silently on an
// error, since the crash handler that writes with it has nobody left to tell. Async-signal-safe.
inline void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace oxel::core::detail
