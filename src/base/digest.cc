/*
 * Computes SHA-256 digests with OpenSSL and renders them as lower-case hex, either in one call
 * over a whole text or piece by piece through Sha256Stream. That class keeps its OpenSSL context
 * in a private Context, so the header needs no OpenSSL types.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <memory>

namespace orvak {

std::string HexLower(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: the byte 0xA3 becomes "a3".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return HexLower(digest, size);
}

struct Sha256Stream::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The context is freed when its Context is destroyed; a moved stream hands its Context over with
  // it.
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::Update(std::string_view piece) { EVP_DigestUpdate(context_->ctx, piece.data(), piece.size()); }

// Finalizing a copy leaves the running context open, so Update may still be called after Hex.
std::string Sha256Stream::Hex() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX_copy_ex(copy.get(), context_->ctx);
  EVP_DigestFinal_ex(copy.get(), digest, &size);
  return HexLower(digest, size);
}

}  // namespace orvak
