/*
 * Pins down how IP addresses and endpoints are built, printed, reset and looked up by name.
 * Literal builds addresses with inet_pton, and lists of results are compared as text through
 * Texts. Most lookups go to a fake resolver that gives scripted answers and records its questions,
 * so a test sees both the result and whether a lookup took place. The test on the system resolver
 * swaps it in and puts the former one back. Several refusals are recognised by the logged line as
 * well as by the result.
 */
#include "oxel/transport/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"
#include "oxel/support/fake_name_resolver.h"
#include "oxel/transport/name_resolver.h"

namespace oxel::sockets {
namespace {

// Parses a literal the way the test author reads it, independently of the code under test.
IpAddress Literal(const std::string& text) {
  std::array<uint8_t, 16> bytes = {};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
    return IpAddress(std::array<uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]});
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
  return IpAddress(bytes);
}

std::vector<std::string> Texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> texts;
  for (const IpAddress& address : addresses) texts.push_back(address.ToString());
  return texts;
}

TEST(IpAddress, FamiliesKeepTheirStoredNumbers) {
  // These numbers are fixed by the enum and need not match the platform: on Linux AF_INET6 is 10,
  // so a family has to be translated before it reaches a system call.
  EXPECT_EQ(static_cast<int>(IpFamily::kNone), 0);
  EXPECT_EQ(static_cast<int>(IpFamily::kIPv4), 2);
  EXPECT_EQ(static_cast<int>(IpFamily::kIPv6), 23);
}

TEST(IpAddress, TextFormIsTheStandardTextWithAnyAddressesAsWildcard) {
  struct Case { const char* literal; const char* text; };
  // Both any addresses print as a star, so the text alone does not tell the family. In
  // 2001:db8::1:0:0:1 the two runs of zeros are equally long and the first one is shortened.
  const Case cases[] = {
      {"0.0.0.0", "*"},
      {"127.0.0.1", "127.0.0.1"},
      {"10.200.30.4", "10.200.30.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "*"},
      {"::1", "::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Literal(c.literal).ToString(), c.text) << c.literal;
}

TEST(IpAddress, AddressOfNoFamilyHasTheInvalidText) {
  EXPECT_EQ(IpAddress().ToString(), "<invalid IP address>");
  EXPECT_EQ(IpAddress::Invalid().ToString(), "<invalid IP address>");
  EXPECT_TRUE(IpAddress::Invalid().IsUnspecified());
  EXPECT_EQ(IpAddress::Invalid().GetFamily(), IpFamily::kNone);
}

TEST(IpAddress, Ipv4AddressUsesTheFirstFourBytes) {
  const IpAddress address = Literal("192.168.1.2");
  // The twelve values left out are zero, so the comparison also proves that the unused tail of an
  // IPv4 address is zero.
  const std::array<uint8_t, 16> expected = {192, 168, 1, 2};
  EXPECT_EQ(address.GetFamily(), IpFamily::kIPv4);
  EXPECT_EQ(address.GetAddress(), expected);
}

TEST(IpAddress, ResetClearsTheAddressAndRefusesAnUnknownFamily) {
  testing::ScopedLogCapture capture;
  IpAddress address = Literal("10.1.2.3");
  address.Reset(IpFamily::kIPv6);
  EXPECT_EQ(address, IpAddress::Any(IpFamily::kIPv6));
  EXPECT_FALSE(capture->Contains("family"));

  address = Literal("10.1.2.3");
  // Seven is none of the known families. The old address is not kept on refusal: it becomes the
  // invalid one.
  address.Reset(static_cast<IpFamily>(7));
  EXPECT_TRUE(capture->Contains("incorrect family [7]"));
  EXPECT_EQ(address, IpAddress::Invalid());
}

TEST(IpAddress, AnyOfAnUnknownFamilyIsTheInvalidAddress) {
  testing::ScopedLogCapture capture;
  EXPECT_EQ(IpAddress::Any(IpFamily::kIPv4).ToString(), "*");
  EXPECT_EQ(IpAddress::Any(IpFamily::kIPv4).GetFamily(), IpFamily::kIPv4);
  // Here kNone is refused, while the lookups below accept it as a request for both families.
  EXPECT_EQ(IpAddress::Any(IpFamily::kNone), IpAddress::Invalid());
  EXPECT_TRUE(capture->Contains("invalid family [0]"));
}

TEST(IpAddressLookup, WildcardGivesTheAnyAddressesWithoutALookup) {
  testing::ScopedFakeNameResolver resolver;
  struct Case { IpFamily family; std::vector<std::string> texts; std::vector<IpFamily> families; };
  const Case cases[] = {
      {IpFamily::kNone, {"*", "*"}, {IpFamily::kIPv4, IpFamily::kIPv6}},
      {IpFamily::kIPv4, {"*"}, {IpFamily::kIPv4}},
      {IpFamily::kIPv6, {"*"}, {IpFamily::kIPv6}},
  };
  for (const auto& c : cases) {
    const std::vector<IpAddress> addresses = IpAddress::FromDnsLookupMultiple("*", c.family);
    EXPECT_EQ(Texts(addresses), c.texts);
    // The texts are equal stars, so the families are needed to show that IPv4 comes before IPv6
    // when both are asked for.
    std::vector<IpFamily> families;
    for (const IpAddress& address : addresses) families.push_back(address.GetFamily());
    EXPECT_EQ(families, c.families);
  }
  EXPECT_TRUE(resolver->Questions().empty());
}

TEST(IpAddressLookup, AsksTheResolverForTheFamilyAndKeepsItsOrder) {
  testing::ScopedFakeNameResolver resolver;
  // The IPv4 answers are added in descending order with an IPv6 one between them, so sorting or
  // grouping by family would be noticed.
  resolver->Add("engine.example", "10.0.0.2");
  resolver->Add("engine.example", "2001:db8::7");
  resolver->Add("engine.example", "10.0.0.1");

  EXPECT_EQ(Texts(IpAddress::FromDnsLookupMultiple("engine.example", IpFamily::kNone)),
            (std::vector<std::string>{"10.0.0.2", "2001:db8::7", "10.0.0.1"}));
  EXPECT_EQ(Texts(IpAddress::FromDnsLookupMultiple("engine.example", IpFamily::kIPv4)),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(IpAddress::FromDnsLookup("engine.example", IpFamily::kIPv6).ToString(), "2001:db8::7");

  const auto questions = resolver->Questions();
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0].name, "engine.example");
  EXPECT_EQ(questions[0].platform_family, AF_UNSPEC);
  EXPECT_EQ(questions[1].platform_family, AF_INET);
  EXPECT_EQ(questions[2].platform_family, AF_INET6);
}

TEST(IpAddressLookup, SkipsAnswersOfOtherFamiliesAndMalformedAnswers) {
  testing::ScopedFakeNameResolver resolver;
  // Four bytes would suit IPv4, so the first answer is dropped for its family alone. The next two
  // have a wanted family but the wrong length: three bytes instead of four, and four instead of
  // sixteen.
  resolver->AddRaw("mixed", {AF_UNIX, {1, 2, 3, 4}});
  resolver->AddRaw("mixed", {AF_INET, {1, 2, 3}});
  resolver->AddRaw("mixed", {AF_INET6, {1, 2, 3, 4}});
  resolver->Add("mixed", "172.16.0.9");
  EXPECT_EQ(Texts(IpAddress::FromDnsLookupMultiple("mixed", IpFamily::kNone)),
            (std::vector<std::string>{"172.16.0.9"}));
}

TEST(IpAddressLookup, NameThatDoesNotResolveGivesTheInvalidAddress) {
  testing::ScopedFakeNameResolver resolver;
  resolver->Fail("nowhere.example");
  EXPECT_TRUE(IpAddress::FromDnsLookupMultiple("nowhere.example", IpFamily::kIPv4).empty());
  const IpAddress address = IpAddress::FromDnsLookup("nowhere.example", IpFamily::kIPv4);
  EXPECT_EQ(address, IpAddress::Invalid());
  EXPECT_EQ(address.ToString(), "<invalid IP address>");
  // An IPv6-only name has no IPv4 address either.
  resolver->Add("six.example", "2001:db8::1");
  EXPECT_TRUE(IpAddress::FromDnsLookup("six.example", IpFamily::kIPv4).IsUnspecified());
}

TEST(IpAddressLookup, RefusesANullNameAndAnUnknownFamilyWithoutALookup) {
  testing::ScopedFakeNameResolver resolver;
  testing::ScopedLogCapture capture;
  EXPECT_TRUE(IpAddress::FromDnsLookupMultiple(nullptr, IpFamily::kIPv4).empty());
  EXPECT_TRUE(capture->Contains("checks failed ['!ip_name_or_address']"));
  EXPECT_TRUE(IpAddress::FromDnsLookupMultiple("10.0.0.1", static_cast<IpFamily>(7)).empty());
  EXPECT_TRUE(capture->Contains("invalid family [7]"));
  EXPECT_TRUE(resolver->Questions().empty());
}

// Literal addresses are parsed by the system resolver itself: no name service is asked.
TEST(IpAddressLookup, SystemResolverReadsLiteralAddresses) {
  // The lookups take no resolver argument, so the former one is kept and put back for later tests.
  // EXPECT lets the restoring line run even when a comparison fails.
  const auto previous = SetNameResolver(CreateSystemNameResolver());
  EXPECT_EQ(IpAddress::FromDnsLookup("127.0.0.1", IpFamily::kIPv4).ToString(), "127.0.0.1");
  EXPECT_EQ(IpAddress::FromDnsLookup("::1", IpFamily::kIPv6).ToString(), "::1");
  SetNameResolver(previous);
}

TEST(IpEndpoint, PortIsZeroUntilTheEndpointHasAnAddress) {
  IpEndpoint endpoint;
  // The port is stored at once but reads as 0 while there is no address; 443 appears after
  // SetAddress without being set again.
  endpoint.SetPort(443);
  EXPECT_TRUE(endpoint.IsUnspecified());
  EXPECT_EQ(endpoint.GetPort(), 0);

  endpoint.SetAddress(Literal("10.0.0.1"));
  EXPECT_FALSE(endpoint.IsUnspecified());
  EXPECT_EQ(endpoint.GetFamily(), IpFamily::kIPv4);
  EXPECT_EQ(endpoint.GetPort(), 443);

  const IpEndpoint highest(Literal("::1"), IpEndpoint::kMaxPort);
  EXPECT_EQ(highest.GetPort(), 65535);
  EXPECT_EQ(highest.GetAddress().ToString(), "::1");
}

}  // namespace
}  // namespace oxel::sockets
