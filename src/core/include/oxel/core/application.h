#pragma once

// The application frame: from the command line it installs or removes the program as a service,
// prints the usage text, runs the program in the console, or runs it as a service under the service
// manager. Its result is the process exit code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "oxel/core/non_copyable.h"
#include "oxel/platform/process_table.h"
#include "oxel/platform/service_control_manager.h"

namespace oxel::core {

// What the frame offers a running program object.
class IApplicationHelper {
 public:
  virtual ~IApplicationHelper() = default;
  // Re-reports the current pending state to the service manager with `wait_hint` milliseconds.
  virtual void RequestAdditionalTime(uint32_t wait_hint) = 0;
};

// A program object that the frame runs. In the console the frame calls Start and, once it has returned
// true, Stop, both on the main thread with a null helper. As a service, Start runs on a worker thread
// with the frame as helper and lasts as long as the program runs; Stop, called on another thread while
// Start runs, must make it return.
class IExecutable {
 public:
  virtual ~IExecutable() = default;
  // Runs the program; true once it has run and been told to end, false when it could not run.
  virtual bool Start(IApplicationHelper* helper) = 0;
  virtual void Stop(IApplicationHelper* helper) = 0;
  // Prints the usage text, naming the program `filename` (its file name without the folder). This one
  // prints the service switches only.
  virtual void PrintHelp(const char* filename);
};

// The frame's switches, which only the first argument gives, in any case: /i or /install, /u or
// /uninstall (each with its own options, "--name" and the like), /h, /help or /?.
enum class FrameSwitch { kNone, kInstall, kUninstall, kHelp };
FrameSwitch GetFrameSwitch(std::string_view argument);

// The frame's links to the system; each one left empty is the system's own.
struct ApplicationSeams {
  std::shared_ptr<platform::IServiceControlManager> service_control_manager;  // systemd, /etc/systemd/system
  std::shared_ptr<platform::IProcessTable> process_table;                     // /proc
  std::function<std::string()> executable_path;                               // platform::ExecutablePath
};

// Owns the program object from construction on and destroys it last.
// Thread safety: Main runs once, on the main thread.
class Application : NonCopyable {
 public:
  Application(std::unique_ptr<IExecutable> executable, std::string service_name, std::string display_name,
              std::string description, ApplicationSeams seams = {});
  ~Application();

  // Decides from the arguments what to do, does it and returns the exit code: 0 on success, 1 on any
  // failure.
  int Main(int argc, char** argv);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxel::core
