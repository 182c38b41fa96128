#include "executable.h"

#include <cstdio>

Executable::Executable(int argc, char16_t** argv) : argc_(argc), argv_(argv) {}

bool Executable::Start(oxel::core::IApplicationHelper* /*helper*/) { return mt5_gateway_app_.Run(argc_, argv_); }

void Executable::Stop(oxel::core::IApplicationHelper* /*helper*/) { mt5_gateway_app_.DoOnGatewayShutdown(0); }

void Executable::PrintHelp(const char* filename) {
  std::printf("\nUsage:\n");
  std::printf("  /name:name                - gateway name\n");
  std::printf("  /address:ip1:port,ip2:port- gateway TCP address for listening server connection\n");
  std::printf("  /login:xxx                - gateway client login by default\n");
  std::printf("  /password:password        - gateway client password by default\n");
  std::printf("  /timezone:xxx             - gateway timezone in minutes\n");
  std::printf("  /timecorrect              - gateway using daylight saving\n");
  std::printf("  /standalone               - gateway not shutdown by History Server\n\n");
  std::printf("\nTo install as a Windows service:\n");
  std::printf("  %s /install [ --name \"service name\" ] [ --display_name \"display name\" ] [ --description "
              "\"description\"] --parameters \"/name:name /address:ip:port /login:xxx /password:password "
              "/standalone\"\n\n",
              filename);
  std::printf("To uninstall Windows service:\n");
  std::printf("  %s /uninstall [ --name \"service name\" ]\n\n", filename);
  std::printf("To print this help:\n");
  std::printf("  %s /help\n", filename);
}
