/*
 * Keeps one name resolver for the whole process behind a mutex, with a default that asks
 * getaddrinfo. GetNameResolver hands out a shared pointer copied under the lock, and the lookup
 * itself runs outside it. A slow lookup therefore blocks no other caller, and a replaced resolver
 * lives until its last user lets go.
 */
#include "oxel/transport/name_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace oxel::sockets {
namespace {

class SystemNameResolver final : public INameResolver {
 public:
  bool Resolve(const char* name, int platform_family, std::vector<ResolvedAddress>& results) override {
    addrinfo hints = {};
    hints.ai_family = platform_family;
    // Without a socket type getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &answers) != 0) return false;
    for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
      ResolvedAddress resolved;
      resolved.platform_family = answer->ai_family;
      if (answer->ai_family == AF_INET && answer->ai_addr != nullptr && answer->ai_addrlen >= sizeof(sockaddr_in)) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&ipv4->sin_addr);
        resolved.address.assign(bytes, bytes + sizeof(ipv4->sin_addr));
      } else if (answer->ai_family == AF_INET6 && answer->ai_addr != nullptr &&
                 answer->ai_addrlen >= sizeof(sockaddr_in6)) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(answer->ai_addr);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&ipv6->sin6_addr);
        resolved.address.assign(bytes, bytes + sizeof(ipv6->sin6_addr));
      }
      // An answer that matched neither branch is added with empty bytes; FromDnsLookupMultiple
      // drops it by its length.
      results.push_back(std::move(resolved));
    }
    freeaddrinfo(answers);
    return true;
  }
};

std::mutex& ResolverMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<INameResolver>& InstalledResolver() {
  // Created on first access, which both callers make while holding ResolverMutex.
  static std::shared_ptr<INameResolver> resolver = CreateSystemNameResolver();
  return resolver;
}

}  // namespace

std::shared_ptr<INameResolver> CreateSystemNameResolver() { return std::make_shared<SystemNameResolver>(); }

std::shared_ptr<INameResolver> SetNameResolver(std::shared_ptr<INameResolver> resolver) {
  // Null puts the system resolver back.
  if (!resolver) resolver = CreateSystemNameResolver();
  std::lock_guard lock(ResolverMutex());
  // After the swap the parameter holds the previous resolver, which the caller can reinstall
  // later.
  std::swap(InstalledResolver(), resolver);
  return resolver;
}

std::shared_ptr<INameResolver> GetNameResolver() {
  std::lock_guard lock(ResolverMutex());
  return InstalledResolver();
}

}  // namespace oxel::sockets
