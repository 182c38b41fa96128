/*
 * Runs the gateway application for the frame and prints its usage text. Start blocks in the
 * application's Run, and Stop ends that run through DoOnGatewayShutdown. Without a helper, Start
 * first puts signal handlers in place for the length of the run; they reach the application
 * through one process-wide pointer, so two console runs must not overlap.
 */
#include "executable.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <utility>

#include "settings_help.h"

namespace {

// The application a console run's stop signals end; null outside a console run.
std::atomic<oxel::mt5::Mt5GatewayApp*> g_console_app{nullptr};
// The signal handler loads this pointer, and it may interrupt code at any point: an atomic built
// on a lock could deadlock there.
static_assert(std::atomic<oxel::mt5::Mt5GatewayApp*>::is_always_lock_free);

extern "C" void OnConsoleStopSignal(int) {
  if (oxel::mt5::Mt5GatewayApp* app = g_console_app.load()) app->RequestShutdown();
}

// SIGTERM and SIGINT end the console run in order (the same shutdown as MT5's) while it lasts; the
// handlers in force before come back afterwards.
class ConsoleStopSignals {
 public:
  explicit ConsoleStopSignals(oxel::mt5::Mt5GatewayApp& app) {
    // Stored before the handlers go in, so that the first signal they catch already finds the
    // application.
    g_console_app.store(&app);
    struct sigaction action {};
    action.sa_handler = OnConsoleStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &previous_term_);
    ::sigaction(SIGINT, &action, &previous_int_);
  }
  ~ConsoleStopSignals() {
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    ::sigaction(SIGINT, &previous_int_, nullptr);
    // Cleared last: a signal handled before the old handlers are back still finds the application,
    // and a handler that loads null does nothing.
    g_console_app.store(nullptr);
  }
  ConsoleStopSignals(const ConsoleStopSignals&) = delete;
  ConsoleStopSignals& operator=(const ConsoleStopSignals&) = delete;

 private:
  struct sigaction previous_term_ {};
  struct sigaction previous_int_ {};
};

}  // namespace

Executable::Executable(int argc, char16_t** argv, oxel::mt5::Mt5GatewayApp::Options options)
    : argc_(argc), argv_(argv), mt5_gateway_app_(std::move(options)) {}

bool Executable::Start(oxel::core::IApplicationHelper* helper) {
  if (helper) return mt5_gateway_app_.Run(argc_, argv_);
  // Lives until Run has returned, since the return value is computed before locals are destroyed;
  // the signals are covered for the whole run.
  ConsoleStopSignals stop_signals(mt5_gateway_app_);
  return mt5_gateway_app_.Run(argc_, argv_);
}

void Executable::Stop(oxel::core::IApplicationHelper* /*helper*/) { mt5_gateway_app_.DoOnGatewayShutdown(); }

void Executable::PrintHelp(const char* filename) {
  std::printf("\nUsage:\n");
  std::printf("  /name:name                - gateway name\n");
  std::printf("  /address:ip1:port,ip2:port- gateway TCP address for listening server connection\n");
  std::printf("  /login:xxx                - gateway client login by default\n");
  std::printf("  /password:password        - gateway client password by default\n");
  std::printf("  /timezone:xxx             - gateway timezone in minutes\n");
  std::printf("  /timecorrect              - gateway using daylight saving\n");
  std::printf("  /standalone               - gateway not shutdown by History Server\n\n");
  std::printf("Settings (an option wins over its environment variable):\n");
  for (const auto& setting : oxel::app::kSettingsHelp) {
    // The widths fit the table: its longest option has 30 characters of 32, its longest variable
    // 28 of 29. A longer entry is not cut but pushes its summary out of line.
    std::printf("  %-32s %-29s %s\n", setting.option, setting.variable, setting.summary);
  }
  std::printf("  A value that starts with --, looks like /name:... or is a switch such as /standalone is given\n"
              "  as --name=value: after --name alone it is no value, and the option lacks its value.\n");
  std::printf(
      "\nTo install as a systemd service (as root; writes /etc/systemd/system/<name>.service, demand start):\n");
  std::printf(
      "  %s /install [ --name \"service name\" ] [ --display_name \"display name\" ] [ --description "
      "\"description\"] --parameters \"/name:name /address:ip:port /login:xxx /password:password "
      "/standalone\"\n\n",
      filename);
  std::printf("To uninstall the systemd service (stops it, removes its unit):\n");
  std::printf("  %s /uninstall [ --name \"service name\" ]\n\n", filename);
  std::printf("To print this help:\n");
  std::printf("  %s /help (or --help, -h)\n", filename);
}
