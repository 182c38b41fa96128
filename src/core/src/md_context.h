#pragma once

#include <openssl/evp.h>

#include <memory>

namespace oxel::secure::detail {

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A digest context that is freed with its owner; null when the crypto library could not make one.
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

}  // namespace oxel::secure::detail
