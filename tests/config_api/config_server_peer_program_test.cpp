// The config_server_peer program as a demo runs it: it prints its port, the gateway connects with the
// CA it wrote, and it changes a parameter and an engine while the gateway runs.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/wait.h>

#include "config_link_fixture.h"

namespace oxel {
namespace {

// Two processes take part: the peer program, started through a pipe, and the gateway in this one.
// The program's output supplies the port first and the result of each step afterwards.
TEST(ConfigServerPeerProgram, ChangesAParameterAndAnEngineOfARunningGateway) {
  testing::TempDir dir;
  const std::string ca_file = dir.File("ca.pem");
  // The shell started by popen splits this text, so the update argument is in single quotes: its
  // ';' would otherwise end the command.
  const std::string command = std::string(OXEL_CONFIG_SERVER_PEER_PROGRAM) + " --ca-out=" + ca_file +
                              " --wait-s=60 --parameter=MarketDataSnapshotInterval:integer:250" +
                              " --add-engine=LD5,127.0.0.1,7002,12,1,secret,+EURUSD" +
                              " '--update-engine=LD5,127.0.0.1,7002,12,1,secret,+EURUSD;+GBPUSD' --remove-engine=LD5";
  FILE* program = popen(command.c_str(), "r");
  ASSERT_NE(program, nullptr);
  char line[256] = {};
  // Blocks until the first line arrives. The gateway cannot be built earlier, since the port is
  // known only from that line.
  ASSERT_NE(fgets(line, sizeof(line), program), nullptr);
  unsigned port = 0;
  ASSERT_EQ(sscanf(line, "config_server_peer listening on 127.0.0.1:%u", &port), 1) << line;

  config_api_testing::GatewaySide gateway(static_cast<uint16_t>(port), ca_file);
  ASSERT_TRUE(gateway.Start());
  std::string output;
  while (fgets(line, sizeof(line), program)) output += line;
  // Called after the output has been read to its end, so the program cannot be held up by a full
  // pipe; the result is a wait status, not an exit code.
  const int status = pclose(program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("--parameter MarketDataSnapshotInterval:integer:250: SUCCESS"), std::string::npos) << output;
  EXPECT_NE(output.find("--update-engine LD5,127.0.0.1,7002,12,1,secret,+EURUSD;+GBPUSD: SUCCESS"), std::string::npos)
      << output;
  EXPECT_NE(output.find("--remove-engine LD5: SUCCESS"), std::string::npos) << output;
  // The parameter is not removed by a later step and stays, while LD5 is added, updated and
  // removed.
  EXPECT_EQ(gateway.configuration_->GetParameter("MarketDataSnapshotInterval", ecn::ParameterValue()).AsInteger(), 250);
  EXPECT_FALSE(gateway.engines_->Get("LD5"));
}

}  // namespace
}  // namespace oxel
