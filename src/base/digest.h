#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvak {

// `size` bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(const unsigned char* bytes, size_t size);

// The SHA-256 of `text` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view text);

// The SHA-256 of text that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void Update(std::string_view piece);
  // The digest of everything so far, as Sha256Hex gives it; the stream goes on from there.
  std::string Hex() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace orvak
