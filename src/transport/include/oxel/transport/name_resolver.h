#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace oxel::sockets {

// One answer of a name lookup: the platform's address family (AF_INET, AF_INET6 or any other) and the
// address bytes in network order (4 for AF_INET, 16 for AF_INET6).
struct ResolvedAddress {
  int platform_family = 0;
  std::vector<uint8_t> address;
};

// The platform's name lookup for stream sockets, behind a seam so that tests run without a network.
// Thread safety: Resolve may run on several threads at once.
class INameResolver {
 public:
  virtual ~INameResolver() = default;
  // Looks up `name` (a host name or a literal address) for `platform_family` (AF_UNSPEC asks for every
  // family) with no service, stream sockets and no flags, and appends the answers in the resolver's
  // order. False when the lookup fails; nothing is appended then.
  virtual bool Resolve(const char* name, int platform_family, std::vector<ResolvedAddress>& results) = 0;
};

// The system resolver (getaddrinfo).
std::shared_ptr<INameResolver> CreateSystemNameResolver();

// Installs `resolver` as the process-wide resolver of IpAddress lookups (the system resolver when
// empty) and returns the one it replaces. Lookups already under way keep the resolver they started with.
std::shared_ptr<INameResolver> SetNameResolver(std::shared_ptr<INameResolver> resolver);
// The process-wide resolver at the moment of the call; never null.
std::shared_ptr<INameResolver> GetNameResolver();

}  // namespace oxel::sockets
