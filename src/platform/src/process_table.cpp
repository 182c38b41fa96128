/*
 * Looks up the name of the parent process through its comm entry in /proc. A parent that has
 * already gone is reported as ESRCH, whichever step notices it.
 */
#include "oxel/platform/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace oxel::platform {
namespace {

class KernelProcessTable final : public IProcessTable {
 public:
  uint32_t GetParentProcessName(std::string* name) override {
    if (!name) return EINVAL;
    name->clear();
    const pid_t parent = ::getppid();
    // getppid gives 0 when the parent lives outside this process's PID namespace.
    if (parent <= 0) return ESRCH;

    const std::string path = "/proc/" + std::to_string(parent) + "/comm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ESRCH : static_cast<uint32_t>(errno);
    char buffer[64];
    ssize_t count;
    do {
      count = ::read(fd, buffer, sizeof(buffer));
    } while (count < 0 && errno == EINTR);
    // Saved first, because close may overwrite errno.
    const int read_error = errno;
    ::close(fd);
    // A parent that ends between open and read leaves an empty or unreadable entry.
    if (count < 0) return read_error == ESRCH ? ESRCH : static_cast<uint32_t>(read_error);
    if (count == 0) return ESRCH;

    size_t length = static_cast<size_t>(count);
    // The kernel ends the name with a newline: "bash\n" is 5 bytes and yields "bash".
    if (buffer[length - 1] == '\n') --length;
    name->assign(buffer, length);
    return 0;
  }
};

}  // namespace

std::shared_ptr<IProcessTable> CreateProcessTable() { return std::make_shared<KernelProcessTable>(); }

}  // namespace oxel::platform
