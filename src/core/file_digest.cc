#include "core/file_digest.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/digest.h"
#include "platform/file_streams.h"

namespace orvak::core {
namespace {

// Large enough that system calls cost nothing next to the digest itself.
constexpr size_t kReadSize = 1 << 20;

Result<std::string> HashFile(const std::filesystem::path& path, const EVP_MD* md) {
  auto file = platform::InputFile::Open(path);
  if (!file) return std::unexpected(file.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Fail("cannot set up the digest");
  std::vector<char> buffer(kReadSize);
  while (true) {
    auto n = (*file)->Read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), *n) != 1) return Fail("digest update failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return Fail("digest final failed");
  return HexLower(digest, size);
}

}  // namespace

Result<std::string> HashFileMD5(const std::filesystem::path& path) { return HashFile(path, EVP_md5()); }

Result<std::string> HashFileSHA256(const std::filesystem::path& path) { return HashFile(path, EVP_sha256()); }

}  // namespace orvak::core
