/*
 * Checks which combinations of service id, host, port and reconnect timeout the options object
 * accepts, and what it logs when it refuses one. Bad values can be constructed; the verdict comes
 * later from IsValid(), which logs the text of the condition that failed. A table drives that
 * test, and a second one checks that equality takes all four values into account.
 */
#include "oxel/transport/client_socket_options.h"

#include <gtest/gtest.h>

#include <string>

#include "oxel/support/capturing_logger.h"

namespace oxel::sockets {
namespace {

TEST(ClientSocketOptions, IsValidNamesTheFirstFailedCheck) {
  struct Case {
    uint32_t service_id;
    const char* host;
    uint32_t port;
    int32_t reconnect_timeout;
    const char* failed_check;  // null: valid
  };
  // Rows with several bad values pin the order of the checks: id, host, port, timeout. {1024, "",
  // 0, -1} breaks all four, yet only the service id may be named. The valid rows sit on the
  // bounds: ports 1 and 65535, timeout 0, ids 0 and 1023.
  const Case cases[] = {
      {1, "engine.example", 1123, 3, nullptr},
      {1023, "engine.example", 1, 0, nullptr},
      {0, "10.0.0.1", 65535, 0, nullptr},
      {1024, "engine.example", 1123, 3, "service_id_ > transport::kMaxServiceId"},
      {1024, "", 0, -1, "service_id_ > transport::kMaxServiceId"},
      {1, "", 1123, 3, "remote_host_.empty()"},
      {1, "", 0, -1, "remote_host_.empty()"},
      {1, "engine.example", 0, 3, "!remote_port_ || remote_port_ > sockets::IpEndpoint::kMaxPort"},
      {1, "engine.example", 65536, 3, "!remote_port_ || remote_port_ > sockets::IpEndpoint::kMaxPort"},
      {1, "engine.example", 65536, -1, "!remote_port_ || remote_port_ > sockets::IpEndpoint::kMaxPort"},
      {1, "engine.example", 1123, -1, "reconnect_timeout_ < 0"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    const ClientSocketOptions options(c.service_id, c.host, c.port, c.reconnect_timeout);
    const std::string label = std::to_string(c.service_id) + "/'" + c.host + "'/" + std::to_string(c.port) + "/" +
                              std::to_string(c.reconnect_timeout);
    EXPECT_EQ(options.IsValid(), c.failed_check == nullptr) << label;
    const auto lines = capture->Texts();
    if (c.failed_check == nullptr) {
      EXPECT_TRUE(lines.empty()) << label;
      continue;
    }
    // This has to be an ASSERT: lines[0] below would read past the end if nothing was logged.
    ASSERT_EQ(lines.size(), 1u) << label;
    EXPECT_NE(lines[0].find(std::string("checks failed ['") + c.failed_check + "']"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("oxel::sockets::ClientSocketOptions::IsValid"), std::string::npos) << lines[0];
  }
}

TEST(ClientSocketOptions, CopiesCompareFieldByField) {
  const ClientSocketOptions options(1, "engine.example", 1123, 3);
  ClientSocketOptions copy = options;
  EXPECT_EQ(copy, options);
  // Each of these four differs from the copy in one field, so a comparison that skips a field
  // fails here.
  EXPECT_NE(copy, ClientSocketOptions(1, "engine.example", 1124, 3));
  EXPECT_NE(copy, ClientSocketOptions(1, "engine.example", 1123, 4));
  EXPECT_NE(copy, ClientSocketOptions(2, "engine.example", 1123, 3));
  EXPECT_NE(copy, ClientSocketOptions(1, "other.example", 1123, 3));
  EXPECT_EQ(copy.GetRemoteHost(), "engine.example");
  EXPECT_EQ(copy.GetRemotePort(), 1123u);
}

}  // namespace
}  // namespace oxel::sockets
