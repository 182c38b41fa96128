#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oxel::sockets {

// Address families with the numbers that stored configurations and peers see (IPv6 is 23 on every
// platform); converted where the operating system is called.
enum class IpFamily : int32_t {
  kNone = 0,
  kIPv4 = 2,
  kIPv6 = 23,
};

// The text of an address of family none, and of an address whose conversion failed.
inline constexpr char kInvalidIpAddressText[] = "<invalid IP address>";
// The name that stands for the any address of a family, and the text of an any address.
inline constexpr char kWildcardName[] = "*";

// An IPv4 or IPv6 address, or no address (family none). A plain value: copy it freely between threads.
class IpAddress {
 public:
  static constexpr size_t kAddressSize = 16;
  static constexpr size_t kIPv4AddressSize = 4;

  // Family none, all bytes zero.
  IpAddress() = default;
  // An IPv4 or IPv6 address from its bytes in network order.
  explicit IpAddress(const std::array<uint8_t, kIPv4AddressSize>& ipv4_address);
  explicit IpAddress(const std::array<uint8_t, kAddressSize>& ipv6_address);

  // Sets the family and clears the address. A family other than none, IPv4 and IPv6 is logged
  // ("incorrect family [%d]") and gives family none.
  void Reset(IpFamily family);

  // 0.0.0.0 or ::; another family is logged ("invalid family [%d]") and gives the invalid address.
  static IpAddress Any(IpFamily family);
  // The process-wide address of family none.
  static const IpAddress& Invalid();

  // The addresses that the process-wide name resolver gives for `ip_name_or_address`, in its order;
  // family none asks for both families. "*" gives the any addresses (IPv4 first) without a lookup.
  // Empty when the lookup fails or finds nothing, and (logged) for a null name or an unknown family.
  static std::vector<IpAddress> FromDnsLookupMultiple(const char* ip_name_or_address, IpFamily family);
  // The first address of FromDnsLookupMultiple, or the invalid address when there is none.
  static IpAddress FromDnsLookup(const char* ip_name_or_address, IpFamily family);

  IpFamily GetFamily() const { return family_; }
  bool IsIPv4() const { return family_ == IpFamily::kIPv4; }
  bool IsIPv6() const { return family_ == IpFamily::kIPv6; }
  // True when the family is neither IPv4 nor IPv6.
  bool IsUnspecified() const { return !IsIPv4() && !IsIPv6(); }
  // The address in network order; an IPv4 address uses the first 4 bytes, the rest are zero.
  const std::array<uint8_t, kAddressSize>& GetAddress() const { return address_; }

  // The text form: "*" for 0.0.0.0 and ::, the dotted quad or the compressed IPv6 text otherwise,
  // kInvalidIpAddressText for family none. The same address always gives the same text.
  std::string ToString() const;
  // The text of the 4 bytes at `address` as ToString gives it for an IPv4 address.
  static std::string ConvertIp4AddressToString(const uint8_t* address);
  // The text of the 16 bytes at `address` as ToString gives it for an IPv6 address.
  static std::string ConvertIp6AddressToString(const uint8_t* address);

  bool operator==(const IpAddress& other) const = default;

 private:
  IpFamily family_ = IpFamily::kNone;
  std::array<uint8_t, kAddressSize> address_ = {};
};

// An address and a port. A plain value.
class IpEndpoint {
 public:
  static constexpr uint32_t kMaxPort = 65535;

  IpEndpoint() = default;
  IpEndpoint(const IpAddress& address, uint16_t port) : address_(address), port_(port) {}

  const IpAddress& GetAddress() const { return address_; }
  IpFamily GetFamily() const { return address_.GetFamily(); }
  // The port in host byte order; 0 while the endpoint has no IPv4 or IPv6 address.
  uint16_t GetPort() const { return IsUnspecified() ? 0 : port_; }
  // True when the family is neither IPv4 nor IPv6.
  bool IsUnspecified() const { return address_.IsUnspecified(); }

  void SetAddress(const IpAddress& address) { address_ = address; }
  void SetPort(uint16_t port) { port_ = port; }

  bool operator==(const IpEndpoint& other) const = default;

 private:
  IpAddress address_;
  uint16_t port_ = 0;
};

}  // namespace oxel::sockets
