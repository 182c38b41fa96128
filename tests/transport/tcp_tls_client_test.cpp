/*
 * Runs the TLS client against a loopback server whose certificates are issued at run time,
 * covering accepted and refused certificates, reconnecting, and a cipher list that OpenSSL
 * rejects. The fixture points OpenSSL's default trust file at its own CA before a test builds a
 * client, and puts the environment back afterwards. Tests wait on the counters in ClientEvents for
 * the outcome of a handshake and then check what the client, the server and the log say about it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "oxel/peers/tcp_loopback_server.h"
#include "oxel/peers/test_certificates.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/tcp_client.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "tcp_test_support.h"

namespace oxel::tcp {
namespace {

using oxel::testing::ScopedLogCapture;
using oxel::testing::TempDir;
using peers::TcpLoopbackServer;
using peers::TestCertificateAuthority;
using namespace test_support;

// The system's trusted roots are, for these tests, one CA made at run time: SSL_CERT_FILE points at it.
class TcpTlsClientTest : public ::testing::Test {
 protected:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. This must come before the variable is overwritten, or TearDown would restore the
  // test's own path.
  void SetUp() override {
    ASSERT_TRUE(trusted_ca_.IsValid());
    const char* previous = getenv("SSL_CERT_FILE");
    if (previous) previous_cert_file_ = previous;
    ASSERT_TRUE(trusted_ca_.WriteCertificateFile(folder_.File("trusted_ca.pem")));
    setenv("SSL_CERT_FILE", folder_.File("trusted_ca.pem").c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise look for their
  // roots in this test's folder. A variable that was not set before is removed, since setting it
  // to an empty string is a different state.
  void TearDown() override {
    if (previous_cert_file_) {
      setenv("SSL_CERT_FILE", previous_cert_file_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  static TcpClientOptions TlsOptions(const std::string& host, const TcpLoopbackServer& server) {
    TcpClientOptions options = ClientEvents::Options(host, server.PortText());
    options.ssl = Ssl::kEnabled;
    options.write_buffer_size = 0;
    options.read_timeout_seconds = 15;
    // The reconnect test steps its timer 1001 ms ahead to land just past this interval, so the two
    // numbers must change together.
    options.reconnect_interval_ms = 1000;
    return options;
  }

  TempDir folder_;
  std::optional<std::string> previous_cert_file_;
  TestCertificateAuthority trusted_ca_{"Trusted test CA"};
  std::shared_ptr<ITcpThreadPool> pool_ = CreateTcpThreadPool(2);
  ClientEvents events_;
};

TEST_F(TcpTlsClientTest, TalksToAServerWhoseCertificateChainsToATrustedRootAndNamesTheHost) {
  struct Case {
    const char* host;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
  };
  // A numeric host is matched against the certificate's IP addresses and a name against its DNS
  // names. Each case therefore fills only the list its host needs.
  const Case cases[] = {
      {"localhost", {"localhost"}, {}},
      {"127.0.0.1", {}, {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    // Declared before the client, so it is destroyed after it: the client's callbacks write here
    // through the context pointer.
    ClientEvents events;
    TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho, trusted_ca_.Issue("server", c.dns_names, c.ip_addresses));
    ASSERT_TRUE(server.IsListening());
    TcpClient client(TlsOptions(c.host, server), &events, pool_);
    ASSERT_TRUE(client.Connect());
    // Waiting for either outcome lets a refused handshake end the wait at once, and the next line
    // then fails with the host's name, not after the full 20 seconds.
    ASSERT_TRUE(WaitUntil([&] { return events.opened == 1 || events.connect_errors > 0; }));
    ASSERT_EQ(events.opened, 1) << c.host;

    const std::string message = "over TLS";
    ASSERT_EQ(client.Write(message.data(), message.size()), kWriteQueued);
    // TCP may deliver the echo in several pieces, so the bytes gathered so far are compared, not a
    // single data event.
    ASSERT_TRUE(WaitUntil([&] { return events.Received() == message; })) << c.host;
    EXPECT_EQ(client.GetRemoteEndpoint(), "127.0.0.1:" + server.PortText());
  }
}

TEST_F(TcpTlsClientTest, RefusesAServerTheClientCannotVerify) {
  TestCertificateAuthority unknown_ca("Unknown test CA");
  struct Case {
    const char* what;
    const char* host;
    peers::TestCertificate certificate;
    const char* expected_reason;
  };
  // Each case has one thing wrong. The unknown CA's certificate names both the host and its
  // address, so only trust can fail; the other two chain to the trusted CA, so only the name or
  // the address can. The expected reasons are OpenSSL's own verification messages.
  const Case cases[] = {
      {"a certificate from a CA that is not trusted", "localhost",
       unknown_ca.Issue("server", {"localhost"}, {"127.0.0.1"}), "unable to get local issuer certificate"},
      {"a certificate for another host name", "localhost", trusted_ca_.Issue("server", {"other.example"}, {}),
       "hostname mismatch"},
      {"a certificate without the address connected to", "127.0.0.1", trusted_ca_.Issue("server", {"localhost"}, {}),
       "IP address mismatch"},
  };
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    ClientEvents events;
    TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho, c.certificate);
    TcpClient client(TlsOptions(c.host, server), &events, pool_);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return events.connect_errors == 1; })) << c.what;
    EXPECT_EQ(events.opened, 0) << c.what;
    EXPECT_EQ(events.closed, 0) << c.what;
    EXPECT_FALSE(client.IsConnected());
    // The TCP link was made, yet the count stays 0: the server counts a link as accepted only once
    // its side of the TLS handshake is done.
    EXPECT_EQ(server.AcceptedCount(), 0u) << c.what;
    EXPECT_TRUE(capture->Contains(c.expected_reason)) << c.what;
    uint8_t byte = 0;
    EXPECT_EQ(client.Write(&byte, 1), kWriteFailed);
  }
}

TEST_F(TcpTlsClientTest, ReconnectsAfterTheServerDropsTheLink) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho, trusted_ca_.Issue("server", {"localhost"}, {}));
  TcpClient client(TlsOptions("localhost", server), &events_, pool_);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));
  // The client may finish its handshake before the server has finished its own.
  ASSERT_TRUE(server.WaitForAccepted(1, kGenerousWait));
  // The client keeps the trusted roots it read for its first connection: reading them again for every
  // attempt costs tens of milliseconds of CPU each second while a server is away.
  ASSERT_TRUE(std::filesystem::remove(folder_.File("trusted_ca.pem")));

  server.CloseAll(/*reset=*/false);
  ASSERT_TRUE(WaitUntil([&] { return events_.closed == 1; }));
  // The time is passed in, so the 1000 ms interval is crossed without sleeping.
  client.OnTimer(MillisecondsFromNow(1001));
  client.OnTimer(MillisecondsFromNow(1001));
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 2; }));
  const std::string message = "again";
  ASSERT_EQ(client.Write(message.data(), message.size()), kWriteQueued);
  ASSERT_TRUE(WaitUntil([&] { return events_.Received() == message; }));
  EXPECT_EQ(events_.closed, 1);
}

TEST_F(TcpTlsClientTest, RefusedCipherListYieldsNoConnection) {
  ScopedLogCapture capture;
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho, trusted_ca_.Issue("server", {"localhost"}, {}));
  TcpClientOptions options = TlsOptions("localhost", server);
  options.cipher_list = "NO-SUCH-CIPHER";
  TcpClient client(options, &events_, pool_);
  // The list is refused while the client is being constructed, so the line is in the log before
  // Connect() is called. Connect() then returns false instead of starting an attempt without TLS
  // settings.
  EXPECT_TRUE(capture->Contains("SSL_CTX_set_cipher_list() failed [NO-SUCH-CIPHER]"));
  EXPECT_FALSE(client.Connect());
}

}  // namespace
}  // namespace oxel::tcp
