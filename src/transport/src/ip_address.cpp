/*
 * Builds IP addresses from raw bytes, from a family's wildcard or from a name lookup, and turns
 * them back into text. An address is a family plus one array of IPv6 size, and the family decides
 * how many of its bytes count. Lookups go through the installed name resolver, whose answers are
 * filtered by family and length before they become addresses. Failures come back as an empty list,
 * the invalid address or a fixed text.
 */
#include "oxel/transport/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "oxel/core/logger.h"
#include "oxel/transport/name_resolver.h"

namespace oxel::sockets {
namespace {

// kNone passes as well: to a lookup it means either family, to Reset it means no address.
bool IsKnownFamily(IpFamily family) {
  return family == IpFamily::kNone || family == IpFamily::kIPv4 || family == IpFamily::kIPv6;
}

int ToPlatformFamily(IpFamily family) {
  switch (family) {
    case IpFamily::kIPv4:
      return AF_INET;
    case IpFamily::kIPv6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

bool IsAllZero(const uint8_t* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t byte) { return byte == 0; });
}

std::string ConvertAddressToString(int platform_family, const uint8_t* address, size_t size) {
  if (OXEL_CHECK_FAILED(!address)) return kInvalidIpAddressText;
  if (IsAllZero(address, size)) return kWildcardName;
  // INET6_ADDRSTRLEN covers the longest text of either family with its terminator.
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(platform_family, address, text, sizeof(text)) == nullptr) {
    OXEL_LOG_ERROR("inet_ntop() failed");
    return kInvalidIpAddressText;
  }
  return text;
}

}  // namespace

IpAddress::IpAddress(const std::array<uint8_t, kIPv4AddressSize>& ipv4_address) : family_(IpFamily::kIPv4) {
  // The four bytes go to the front of the wider array, where ToString picks them up again.
  std::copy(ipv4_address.begin(), ipv4_address.end(), address_.begin());
}

IpAddress::IpAddress(const std::array<uint8_t, kAddressSize>& ipv6_address)
    : family_(IpFamily::kIPv6), address_(ipv6_address) {}

void IpAddress::Reset(IpFamily family) {
  address_.fill(0);
  if (!IsKnownFamily(family)) {
    OXEL_LOG_ERROR("incorrect family [%d]", static_cast<int>(family));
    family_ = IpFamily::kNone;
    return;
  }
  family_ = family;
}

IpAddress IpAddress::Any(IpFamily family) {
  if (family != IpFamily::kIPv4 && family != IpFamily::kIPv6) {
    OXEL_LOG_ERROR("invalid family [%d]", static_cast<int>(family));
    return Invalid();
  }
  IpAddress any;
  any.family_ = family;
  return any;
}

const IpAddress& IpAddress::Invalid() {
  // Built on first use and kept until the program ends, so callers may hold the reference.
  static const IpAddress invalid;
  return invalid;
}

std::vector<IpAddress> IpAddress::FromDnsLookupMultiple(const char* ip_name_or_address, IpFamily family) {
  std::vector<IpAddress> addresses;
  if (OXEL_CHECK_FAILED(!ip_name_or_address)) return addresses;
  if (!IsKnownFamily(family)) {
    OXEL_LOG_ERROR("invalid family [%d]", static_cast<int>(family));
    return addresses;
  }
  // The wildcard needs no resolver. With kNone both branches run, IPv4 first, so FromDnsLookup
  // then returns the IPv4 wildcard.
  if (std::strcmp(ip_name_or_address, kWildcardName) == 0) {
    if (family != IpFamily::kIPv6) addresses.push_back(Any(IpFamily::kIPv4));
    if (family != IpFamily::kIPv4) addresses.push_back(Any(IpFamily::kIPv6));
    return addresses;
  }

  std::vector<ResolvedAddress> results;
  if (!GetNameResolver()->Resolve(ip_name_or_address, ToPlatformFamily(family), results)) return addresses;
  // Answers of another family or with an unexpected length are skipped, so a lookup that succeeded
  // can still give an empty list.
  for (const ResolvedAddress& result : results) {
    if (result.platform_family == AF_INET && result.address.size() == kIPv4AddressSize) {
      std::array<uint8_t, kIPv4AddressSize> bytes;
      std::copy(result.address.begin(), result.address.end(), bytes.begin());
      addresses.emplace_back(bytes);
    } else if (result.platform_family == AF_INET6 && result.address.size() == kAddressSize) {
      std::array<uint8_t, kAddressSize> bytes;
      std::copy(result.address.begin(), result.address.end(), bytes.begin());
      addresses.emplace_back(bytes);
    }
  }
  return addresses;
}

IpAddress IpAddress::FromDnsLookup(const char* ip_name_or_address, IpFamily family) {
  const std::vector<IpAddress> addresses = FromDnsLookupMultiple(ip_name_or_address, family);
  return addresses.empty() ? Invalid() : addresses.front();
}

std::string IpAddress::ToString() const {
  switch (family_) {
    case IpFamily::kIPv4:
      return ConvertIp4AddressToString(address_.data());
    case IpFamily::kIPv6:
      return ConvertIp6AddressToString(address_.data());
    default:
      return kInvalidIpAddressText;
  }
}

std::string IpAddress::ConvertIp4AddressToString(const uint8_t* address) {
  return ConvertAddressToString(AF_INET, address, kIPv4AddressSize);
}

std::string IpAddress::ConvertIp6AddressToString(const uint8_t* address) {
  return ConvertAddressToString(AF_INET6, address, kAddressSize);
}

}  // namespace oxel::sockets
