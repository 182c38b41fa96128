#pragma once

// Header only: the support library does not link the transport library, the suites that use this do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "oxel/transport/name_resolver.h"

namespace oxel::testing {

// A name resolver without a network: names given with Add answer with their addresses (filtered by
// the family asked for, as the system resolver does); any other text answers only when it is a
// literal IPv4 or IPv6 address of the family asked for. Records every question. Thread safe.
class FakeNameResolver final : public sockets::INameResolver {
 public:
  struct Question {
    std::string name;
    int platform_family;
  };

  // `address` is a literal ("10.0.0.1", "fe80::1"); the answers keep the order of the calls.
  void Add(const std::string& name, const std::string& address) {
    std::lock_guard lock(mutex_);
    answers_[name].push_back(Parse(address, AF_UNSPEC).at(0));
  }
  // An answer of any family and bytes, as a resolver might give it.
  void AddRaw(const std::string& name, sockets::ResolvedAddress answer) {
    std::lock_guard lock(mutex_);
    answers_[name].push_back(std::move(answer));
  }
  // Makes every later lookup of `name` fail, also when it is a literal address.
  void Fail(const std::string& name) {
    std::lock_guard lock(mutex_);
    failing_.push_back(name);
  }

  bool Resolve(const char* name, int platform_family, std::vector<sockets::ResolvedAddress>& results) override {
    std::lock_guard lock(mutex_);
    questions_.push_back({name, platform_family});
    for (const std::string& failing : failing_)
      if (failing == name) return false;
    std::vector<sockets::ResolvedAddress> found;
    if (auto it = answers_.find(name); it != answers_.end()) {
      for (const sockets::ResolvedAddress& answer : it->second)
        if (platform_family == AF_UNSPEC || answer.platform_family == platform_family) found.push_back(answer);
    } else {
      found = Parse(name, platform_family);
    }
    if (found.empty()) return false;
    results.insert(results.end(), found.begin(), found.end());
    return true;
  }

  std::vector<Question> Questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  static std::vector<sockets::ResolvedAddress> Parse(const std::string& text, int platform_family) {
    uint8_t bytes[16] = {};
    if (platform_family != AF_INET6 && inet_pton(AF_INET, text.c_str(), bytes) == 1)
      return {{AF_INET, std::vector<uint8_t>(bytes, bytes + 4)}};
    if (platform_family != AF_INET && inet_pton(AF_INET6, text.c_str(), bytes) == 1)
      return {{AF_INET6, std::vector<uint8_t>(bytes, bytes + 16)}};
    return {};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<sockets::ResolvedAddress>> answers_;
  std::vector<std::string> failing_;
  std::vector<Question> questions_;
};

// Installs a FakeNameResolver as the process-wide resolver for the life of the object and puts the
// previous one back.
class ScopedFakeNameResolver {
 public:
  ScopedFakeNameResolver()
      : resolver_(std::make_shared<FakeNameResolver>()), previous_(sockets::SetNameResolver(resolver_)) {}
  ~ScopedFakeNameResolver() { sockets::SetNameResolver(std::move(previous_)); }
  ScopedFakeNameResolver(const ScopedFakeNameResolver&) = delete;
  ScopedFakeNameResolver& operator=(const ScopedFakeNameResolver&) = delete;

  FakeNameResolver& operator*() const { return *resolver_; }
  FakeNameResolver* operator->() const { return resolver_.get(); }

 private:
  std::shared_ptr<FakeNameResolver> resolver_;
  std::shared_ptr<sockets::INameResolver> previous_;
};

}  // namespace oxel::testing
