#include "oxel/support/crypto_thread_state.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OXEL_SUPPORT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OXEL_SUPPORT_SANITIZED 1
#endif
#endif

#ifdef OXEL_SUPPORT_SANITIZED
// The sanitizers' allocator interface (GCC does not ship its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace oxel::testing {
namespace {

// glibc's settings, read when a process starts, and the one that turns the per-thread caches off.
constexpr char kTunablesVariable[] = "GLIBC_TUNABLES";
constexpr char kNoThreadCaches[] = "glibc.malloc.tcache_count=0";

// The slot index the C library hands out next (it takes the lowest free one).
bool NextSlot(pthread_key_t& slot) {
  if (::pthread_key_create(&slot, nullptr) != 0) return false;
  ::pthread_key_delete(slot);
  return true;
}

}  // namespace

size_t HeldHeapBytes() {
#ifdef OXEL_SUPPORT_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

NoMallocCachesForChildren::NoMallocCachesForChildren() {
  std::string tunables = kNoThreadCaches;
  if (const char* value = std::getenv(kTunablesVariable)) {
    previous_ = value;
    tunables = *previous_ + ":" + tunables;
  }
  ::setenv(kTunablesVariable, tunables.c_str(), 1);
}

NoMallocCachesForChildren::~NoMallocCachesForChildren() {
  if (previous_) {
    ::setenv(kTunablesVariable, previous_->c_str(), 1);
  } else {
    ::unsetenv(kTunablesVariable);
  }
}

bool InitialiseCryptoInTheLeakingSlotOrder() {
  // Placeholders hold the lowest free slots while the library makes its own, then leave them to the
  // slots the library makes at the generators' first use (the generators' two among a few others;
  // sixteen are more than it makes).
  pthread_key_t placeholders[16];
  for (pthread_key_t& placeholder : placeholders) {
    if (::pthread_key_create(&placeholder, nullptr) != 0) {
      std::fprintf(stderr, "no thread-local slot is free\n");
      return false;
    }
  }
  pthread_key_t before = 0;
  pthread_key_t after = 0;
  // Some option is needed: asked for none, the library returns before initialising anything.
  const bool initialised =
      NextSlot(before) && OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 && NextSlot(after);
  for (const pthread_key_t placeholder : placeholders) ::pthread_key_delete(placeholder);
  if (!initialised) {
    std::fprintf(stderr, "the crypto library could not be initialised\n");
    return false;
  }
  if (after == before) {
    std::fprintf(stderr, "the crypto library was initialised before the slots could be ordered\n");
    return false;
  }
  // The generators' first use makes their slots, in the placeholders' places.
  unsigned char byte = 0;
  if (RAND_bytes(&byte, 1) != 1) {
    std::fprintf(stderr, "the crypto library's generator failed\n");
    return false;
  }
  return true;
}

}  // namespace oxel::testing
