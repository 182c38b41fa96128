/*
 * Answers service manager calls from memory so that a test can drive a service run.
 * StartDispatcher runs the service main function on the calling thread and returns when it does.
 * RegisterControlHandler keeps the handler for SendControl and gives out a status handle, whose
 * reports go into the list that WaitForState watches; destroying the handle removes the handler.
 * One mutex guards the records and the handler, and it is not held while outside code runs.
 */
#include "oxel/support/fake_service_control_manager.h"

#include <utility>

namespace oxel::testing {

class FakeServiceControlManager::StatusHandle final : public platform::IServiceStatusHandle {
 public:
  // The handle does not own the manager, which must outlive it: the destructor still calls into
  // the manager.
  explicit StatusHandle(FakeServiceControlManager* manager) : manager_(manager) {}
  ~StatusHandle() override { manager_->Unregister(); }
  uint32_t SetServiceStatus(const platform::ServiceStatus& status) override {
    manager_->AddReport(status);
    return 0;
  }

 private:
  FakeServiceControlManager* const manager_;
};

uint32_t FakeServiceControlManager::Open() {
  Record("Open");
  return 0;
}

uint32_t FakeServiceControlManager::CreateService(const platform::ServiceUnit&) {
  Record("CreateService");
  return 0;
}

uint32_t FakeServiceControlManager::OpenService(std::string_view) {
  Record("OpenService");
  return 0;
}

uint32_t FakeServiceControlManager::ControlStop(std::string_view, platform::ServiceStatus* status) {
  Record("ControlStop");
  *status = platform::ServiceStatus{platform::kServiceWin32OwnProcess, platform::kServiceStopped};
  return 0;
}

uint32_t FakeServiceControlManager::QueryStatus(std::string_view, platform::ServiceStatus* status) {
  Record("QueryStatus");
  *status = platform::ServiceStatus{platform::kServiceWin32OwnProcess, platform::kServiceStopped};
  return 0;
}

uint32_t FakeServiceControlManager::DeleteService(std::string_view) {
  Record("DeleteService");
  return 0;
}

uint32_t FakeServiceControlManager::StartDispatcher(std::string_view, void (*service_main)()) {
  Record("StartDispatcher");
  // Called with no lock held, since the service main function can come back into this object, for
  // instance to register its handler.
  service_main();
  return 0;
}

std::unique_ptr<platform::IServiceStatusHandle> FakeServiceControlManager::RegisterControlHandler(
    std::string_view name, platform::ServiceControlHandler handler, uint32_t* error) {
  // Record locks and releases mutex_ itself, so it has to run before the lock below is taken.
  Record("RegisterControlHandler");
  std::lock_guard lock(mutex_);
  registered_name_ = std::string(name);
  // There is a single handler slot, so a later registration replaces the earlier handler.
  handler_ = std::move(handler);
  *error = 0;
  return std::make_unique<StatusHandle>(this);
}

uint32_t FakeServiceControlManager::SendControl(uint32_t control) {
  platform::ServiceControlHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied and called after the unlock, because it may report a status, and
    // AddReport needs the same mutex.
    handler = handler_;
  }
  return handler ? handler(control) : 87;
}

bool FakeServiceControlManager::WaitForState(uint32_t state, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return reported_.wait_for(lock, timeout, [&] {
    // Searches the whole history, so a state reported before the wait began, or already followed
    // by another one, satisfies it at once.
    for (const platform::ServiceStatus& report : reports_) {
      if (report.current_state == state) return true;
    }
    return false;
  });
}

std::vector<platform::ServiceStatus> FakeServiceControlManager::Reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<std::string> FakeServiceControlManager::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string FakeServiceControlManager::registered_name() const {
  std::lock_guard lock(mutex_);
  return registered_name_;
}

void FakeServiceControlManager::Record(const char* call) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(call);
}

void FakeServiceControlManager::AddReport(const platform::ServiceStatus& status) {
  {
    std::lock_guard lock(mutex_);
    reports_.push_back(status);
  }
  // Notifying after the unlock lets a woken waiter take the mutex straight away; the report is
  // already in the list by then.
  reported_.notify_all();
}

void FakeServiceControlManager::Unregister() {
  std::lock_guard lock(mutex_);
  handler_ = nullptr;
}

}  // namespace oxel::testing
