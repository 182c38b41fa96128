#pragma once

// The service manager as the program sees it: installing and removing the program as a service, and,
// while it runs as one, receiving its controls and reporting its status.
//
// On this system the manager is systemd: a service is a unit file "<unit folder>/<name>.service"
// (demand start: no [Install] section) driven through systemctl; SIGTERM and SIGINT are the stop
// control; status reports go to $NOTIFY_SOCKET when systemd set one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "oxel/platform/command_runner.h"

namespace oxel::platform {

// Service states.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Controls a running service receives.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlParamChange = 6;

// Service type and accepted controls of the status record.
inline constexpr uint32_t kServiceWin32OwnProcess = 16;
inline constexpr uint32_t kServiceAcceptStop = 1;
inline constexpr uint32_t kServiceAcceptShutdown = 4;

// Error codes the manager gives besides errno values.
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorShutdownInProgress = 1115;

// The status record of a service; every field is unsigned 32-bit, in this order.
struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;  // milliseconds
};
static_assert(sizeof(ServiceStatus) == 28);
static_assert(offsetof(ServiceStatus, current_state) == 4 && offsetof(ServiceStatus, wait_hint) == 24);

// What an installed service is: the program is started as `executable_path` followed by the words of
// `parameters`, split as a command line is (white space between words, double quotes group, a
// backslash escapes a double quote).
struct ServiceUnit {
  std::string name;
  std::string display_name;
  std::string description;
  std::string executable_path;
  std::string parameters;
};

// The longest service name: "<name>.service" stays within systemd's 255 characters.
inline constexpr size_t kMaxServiceNameLength = 247;

// A service name is 1 to kMaxServiceNameLength of the characters systemd allows in a unit name:
// letters, digits and ":_.-@".
bool IsValidServiceName(std::string_view name);

// Why `unit` cannot be installed as it stands (an invalid name; a control character in a text, which
// would end its line of the unit file; a display name or description ending in a backslash, which would
// join the next line), or null when it can.
const char* ServiceUnitRefusal(const ServiceUnit& unit);

// The reporting end of a running service. Destroying it ends the control handling: the signal
// dispositions it replaced are restored and its control thread has ended when the destructor returns.
// Thread safety: SetServiceStatus may be called from any thread.
class IServiceStatusHandle {
 public:
  virtual ~IServiceStatusHandle() = default;
  // 0 or the errno of the failed report. A no-op (0) when the manager listens for no reports.
  virtual uint32_t SetServiceStatus(const ServiceStatus& status) = 0;
};

// Called with each control on the manager's control thread; returns 0 or an error code.
using ServiceControlHandler = std::function<uint32_t(uint32_t control)>;

// Thread safety: the install and remove operations belong to one thread; see the handle for the rest.
// Error codes are 0 on success, an errno value, systemctl's exit status when it failed, or one of the
// kError constants above.
class IServiceControlManager {
 public:
  virtual ~IServiceControlManager() = default;

  // Checks that services can be installed and removed here: the unit folder is a writable folder.
  virtual uint32_t Open() = 0;
  // Writes the unit file, readable and writable by its owner only, and has the manager reload its
  // units. An existing unit file is left alone (EEXIST); a failed reload removes the new file again.
  virtual uint32_t CreateService(const ServiceUnit& unit) = 0;
  // 0 when the unit file of `name` exists, ENOENT when not.
  virtual uint32_t OpenService(std::string_view name) = 0;
  // Stops the service and waits for it to be stopped: 0 and a stopped `status` then. A service that
  // is not running is left alone: kErrorServiceNotActive with its `status`.
  virtual uint32_t ControlStop(std::string_view name, ServiceStatus* status) = 0;
  // The service's current state, and a wait hint while it is changing state.
  virtual uint32_t QueryStatus(std::string_view name, ServiceStatus* status) = 0;
  // Removes the unit file and has the manager reload its units.
  virtual uint32_t DeleteService(std::string_view name) = 0;

  // Runs `service_main` on the calling thread and returns when it has; 0 when it ran.
  virtual uint32_t StartDispatcher(std::string_view name, void (*service_main)()) = 0;
  // Starts the control handling of the running service `name`: SIGTERM and SIGINT reach `handler` as
  // kServiceControlStop on a control thread of the manager. One registration at a time per process:
  // null and EBUSY while another one lives, null and an errno when the handling cannot be set up.
  virtual std::unique_ptr<IServiceStatusHandle> RegisterControlHandler(std::string_view name,
                                                                       ServiceControlHandler handler,
                                                                       uint32_t* error) = 0;
};

inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";

// The systemd manager, keeping unit files in `unit_folder` and running systemctl through `runner` (the
// system's runner when null). The notify socket is read from $NOTIFY_SOCKET now.
std::shared_ptr<IServiceControlManager> CreateServiceControlManager(std::string unit_folder = kDefaultUnitFolder,
                                                                    std::shared_ptr<ICommandRunner> runner = nullptr);

}  // namespace oxel::platform
