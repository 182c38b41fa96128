/*
 * Checks the factory that makes transport clients from one trusted public key, one thread pool and
 * an event processor it creates itself. No server is involved, as the clients are built but never
 * connected. Bad input never throws in these tests: it shows as an invalid factory or a null
 * client, plus a log line that names the failed check.
 */
#include "oxel/transport/transport_client_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "oxel/support/capturing_logger.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "transport_test_keys.h"

namespace oxel::ecn {
namespace {

using sockets::transport_testing::Keys;

std::string TrustedKeyPem() { return Keys().server->PublicKeyPem(); }

TEST(TransportClientFactory, IsValidWithTheTrustedKeyAPoolAndItsIoEventProcessor) {
  TransportClientFactory factory(TrustedKeyPem(), tcp::CreateTcpThreadPool(1), 2);
  EXPECT_TRUE(factory.IsValid());
  ASSERT_TRUE(factory.GetIoEventProcessor());
  // The 2 is the constructor's last argument and is independent of the pool, which has one thread.
  EXPECT_EQ(factory.GetIoEventProcessor()->GetWorkerCount(), 2u);
}

TEST(TransportClientFactory, MakesUnconnectedClientsUpToTheHighestServiceId) {
  TransportClientFactory factory(TrustedKeyPem(), tcp::CreateTcpThreadPool(1), 1);
  // 1023 is the last service id accepted; 1024 is refused in the table of bad arguments below. The
  // endpoint is empty although a host and port were given, because it describes a live link.
  const auto client = factory.Create(1023, "127.0.0.1", "7001");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsValid());
  EXPECT_EQ(client->GetRemoteEndpoint(), "");
}

TEST(TransportClientFactory, RefusesBadArgumentsWithTheirLine) {
  struct Case {
    uint32_t service_id;
    const char* host;
    const char* port;
    const char* line;
  };
  // One argument is bad in each case and the others are valid, so the line can come only from the
  // check under test.
  const Case cases[] = {
      {1024, "127.0.0.1", "7001", "checks failed ['service_id > transport::kMaxServiceId']"},
      {1, "", "7001", "checks failed ['host.empty()']"},
      {1, "127.0.0.1", "", "checks failed ['port.empty()']"},
  };
  TransportClientFactory factory(TrustedKeyPem(), tcp::CreateTcpThreadPool(1), 1);
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of 1 from including lines of earlier cases.
    oxel::testing::ScopedLogCapture capture;
    EXPECT_FALSE(factory.Create(c.service_id, c.host, c.port)) << c.line;
    EXPECT_EQ(capture->Count(c.line), 1u) << c.line;
  }
}

TEST(TransportClientFactory, WithoutAReadableKeyItIsNotValidAndMakesNothing) {
  oxel::testing::ScopedLogCapture capture;
  TransportClientFactory factory("not a public key", tcp::CreateTcpThreadPool(1), 1);
  EXPECT_FALSE(factory.IsValid());
  EXPECT_TRUE(capture->Contains("checks failed ['!server_public_key_']"));
  capture->Clear();
  // One call leaves two lines: the missing key is refused first, and the null client that results
  // is then reported as well.
  EXPECT_FALSE(factory.Create(1, "127.0.0.1", "7001"));
  EXPECT_TRUE(capture->Contains("checks failed ['!server_public_key']"));
  EXPECT_TRUE(capture->Contains("checks failed ['!transport_client']"));
}

TEST(TransportClientFactory, WithoutAPoolItIsNotValidAndMakesNothing) {
  oxel::testing::ScopedLogCapture capture;
  TransportClientFactory factory(TrustedKeyPem(), nullptr, 1);
  EXPECT_FALSE(factory.IsValid());
  EXPECT_TRUE(capture->Contains("checks failed ['!thread_pool_']"));
  EXPECT_FALSE(factory.Create(1, "127.0.0.1", "7001"));
  // The closing quote right after the name keeps this from matching the constructor's line, where
  // the name ends in an underscore.
  EXPECT_TRUE(capture->Contains("checks failed ['!thread_pool']"));
}

// The clients keep the pool and the key alive after the factory is gone.
TEST(TransportClientFactory, ClientsOutliveTheirFactory) {
  // The pool is passed as a temporary, so the test holds no reference that could keep it alive by
  // accident.
  auto factory = std::make_unique<TransportClientFactory>(TrustedKeyPem(), tcp::CreateTcpThreadPool(1), 1);
  const auto client = factory->Create(1, "127.0.0.1", "7001");
  factory.reset();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsValid());
}

}  // namespace
}  // namespace oxel::ecn
