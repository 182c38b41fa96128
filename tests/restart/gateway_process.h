#pragma once

// The mt5_gateway program as a process of its own, for tests that kill it: installed into a folder
// with the stand-in MT5 server beside it (the folder stands for the program's own, so the gateway's
// configuration and stores live under it), started with a scenario for the stand-in, and stopped
// either at once (SIGKILL, nothing runs after it) or in order (SIGTERM).
//
// Thread safety: one thread uses a GatewayProcess.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace oxel::restart {

class GatewayProcess {
 public:
  // Copies `program` and `standin` (the MT5 Gateway API library) into `folder` as
  // folder/mt5_gateway and folder/libs/MT5APIGateway64.so (already there: kept, so that two processes
  // can run from one folder).
  GatewayProcess(std::string folder, const std::string& program, const std::string& standin);
  ~GatewayProcess();  // kills a process still running
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  bool IsInstalled() const { return installed_; }
  // Runs the program through `launcher` (a program and its arguments, the gateway's command line
  // after them), for example to start it as another user; empty: directly.
  void SetLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Starts the program with `arguments`, the environment of this process less the gateway's settings
  // (a test's run must not depend on the machine's) plus `environment` ("NAME=VALUE"), in the folder,
  // with its output appended to `output`. False when it cannot start.
  bool Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
             const std::string& output);
  bool IsRunning() const { return pid_ > 0; }
  // Whether the process ended by itself (it must not, while a test drives it); reaps it when it has.
  bool HasExited();
  // The exit status of the process last reaped (-1 when it ended by a signal or none was reaped).
  int ExitStatus() const { return exit_status_; }
  // SIGKILL, then waits for the process to be gone.
  void Kill();
  // SIGTERM, then waits; the exit status (-1 when the process ended by a signal or was not running).
  int Terminate();
  // Sends `signal` and returns at once; false when the process is not running.
  bool Signal(int signal);

 private:
  std::string folder_;
  bool installed_ = false;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// The last `lines` lines of the text file at `path` (a process's output, a log), for a failure's
// report.
std::string Tail(const std::string& path, size_t lines);

}  // namespace oxel::restart
