#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "oxel/platform/service_control_manager.h"

namespace oxel::testing {

// A service manager for tests of a service run: the dispatcher runs the service main function at once,
// the status reports are recorded, and the test sends controls to the registered handler from its own
// thread, as the manager's control thread would. Install and remove operations are recorded by name
// and succeed. Thread safe.
class FakeServiceControlManager final : public platform::IServiceControlManager {
 public:
  uint32_t Open() override;
  uint32_t CreateService(const platform::ServiceUnit& unit) override;
  uint32_t OpenService(std::string_view name) override;
  uint32_t ControlStop(std::string_view name, platform::ServiceStatus* status) override;
  uint32_t QueryStatus(std::string_view name, platform::ServiceStatus* status) override;
  uint32_t DeleteService(std::string_view name) override;
  uint32_t StartDispatcher(std::string_view name, void (*service_main)()) override;
  std::unique_ptr<platform::IServiceStatusHandle> RegisterControlHandler(std::string_view name,
                                                                         platform::ServiceControlHandler handler,
                                                                         uint32_t* error) override;

  // Calls the registered handler with `control` and returns its answer (87 when none is registered).
  uint32_t SendControl(uint32_t control);
  // Waits until a report of `state` has been made; false after `timeout`.
  bool WaitForState(uint32_t state, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::vector<platform::ServiceStatus> Reports() const;
  // The operations called, by name ("Open", "CreateService", ..., "RegisterControlHandler").
  std::vector<std::string> Calls() const;
  std::string registered_name() const;

 private:
  class StatusHandle;
  void Record(const char* call);
  void AddReport(const platform::ServiceStatus& status);
  void Unregister();

  mutable std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<platform::ServiceStatus> reports_;
  std::vector<std::string> calls_;
  std::string registered_name_;
  platform::ServiceControlHandler handler_;
};

}  // namespace oxel::testing
