/*
 * Builds Windows executables for signature tests in memory and signs them with the host's
 * osslsigncode. MinimalPeImage lays out a one-section PE32+ image whose code is a single return
 * followed by the payload. SignImage writes the image, the certificate chain and the key into a
 * scratch folder, runs the signer there, and reads the signed file back before the folder is
 * removed. TamperImage and MakePeFixtures derive the failing variants from these two.
 */
#include "tests/support/pe_image.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace orvak::testing {
namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kPeOffset = 0x80;
constexpr uint32_t kHeadersSize = 0x200;

void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Rounds v up to a multiple of a: AlignUp(31, 0x200) = 0x200, and AlignUp(0x200, 0x200) stays
// 0x200. a must not be zero.
uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// A scratch folder removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    // Two random_device draws make up the folder name, so separate calls get separate folders.
    path_ = std::filesystem::temp_directory_path() / ("orvak-pe-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    // Errors are ignored so the destructor never throws, including while SignImage unwinds from a
    // failure.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void Write(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The stream is checked after the write, so a failed open and a short write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string MinimalPeImage(std::string_view payload) {
  // The code: a single "ret", then the payload as data.
  std::string code = "\xC3" + std::string(payload);
  // For example, a 30-byte payload gives 31 code bytes. That makes raw_size 0x200, virtual_size
  // 31, and image_size 0x2000: one page of headers plus one page of section.
  const uint32_t raw_size = AlignUp(static_cast<uint32_t>(code.size()), kFileAlignment);
  const uint32_t virtual_size = static_cast<uint32_t>(code.size());
  const uint32_t image_size = kSectionAlignment + AlignUp(virtual_size, kSectionAlignment);

  // The 0x200 bytes of headers are enough: the PE signature starts at 0x80, its 4+20+240 bytes end
  // at 0x188, and the 40-byte section header ends at 0x1B0. The zero fill also pads the section
  // out to raw_size.
  std::string b(kHeadersSize + raw_size, '\0');
  // DOS header.
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, kPeOffset);
  // PE signature and file header.
  size_t p = kPeOffset;
  b.replace(p, 4, std::string("PE\0\0", 4));
  p += 4;
  Put16(b, p + 0, 0x8664);  // x86-64
  Put16(b, p + 2, 1);       // one section
  Put16(b, p + 16, 240);    // size of the optional header
  Put16(b, p + 18, 0x0022);  // executable, large-address aware
  p += 20;
  // Optional header (PE32+).
  const size_t opt = p;
  Put16(b, opt + 0, 0x20B);
  b[opt + 2] = 14;                      // linker version
  Put32(b, opt + 4, raw_size);          // size of code
  // The entry point is the start of the section, which is the "ret" byte.
  Put32(b, opt + 16, kSectionAlignment);  // entry point
  Put32(b, opt + 20, kSectionAlignment);  // base of code
  Put64(b, opt + 24, 0x140000000ull);     // image base
  Put32(b, opt + 32, kSectionAlignment);
  Put32(b, opt + 36, kFileAlignment);
  Put16(b, opt + 40, 6);  // operating system version
  Put16(b, opt + 48, 6);  // subsystem version
  Put32(b, opt + 56, image_size);
  Put32(b, opt + 60, kHeadersSize);
  Put16(b, opt + 68, 3);       // console subsystem
  Put16(b, opt + 70, 0x8160);  // dynamic base, NX, terminal-server aware, high entropy
  Put64(b, opt + 72, 0x100000);
  Put64(b, opt + 80, 0x1000);
  Put64(b, opt + 88, 0x100000);
  Put64(b, opt + 96, 0x1000);
  Put32(b, opt + 108, 16);  // data directories, all empty
  p = opt + 240;
  // The one section.
  b.replace(p, 5, ".text");
  Put32(b, p + 8, virtual_size);
  Put32(b, p + 12, kSectionAlignment);
  Put32(b, p + 16, raw_size);
  Put32(b, p + 20, kHeadersSize);
  Put32(b, p + 36, 0x60000020);  // code, executable, readable
  // The code goes at file offset kHeadersSize, which is where the section header above says its
  // raw data begins.
  b.replace(kHeadersSize, code.size(), code);
  return b;
}

std::string SignImage(const std::string& image, const TestCa& ca, std::string_view publisher) {
  IssuedCert signer = ca.Issue({.common_name = std::string(publisher),
                                .usage = CertUsage::kCodeSigning,
                                .key = KeyKind::kRsa2048});
  ScratchDir dir;
  Write(dir.path() / "in.exe", image);
  Write(dir.path() / "certs.pem", signer.chain_pem);
  Write(dir.path() / "key.pem", signer.key_pem);
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/osslsigncode";
  spec.args = {"sign",
               "-certs", (dir.path() / "certs.pem").string(),
               "-key", (dir.path() / "key.pem").string(),
               "-h", "sha256",
               "-in", (dir.path() / "in.exe").string(),
               "-out", (dir.path() / "out.exe").string()};
  auto result = platform::RunProcess(spec);
  if (!result) throw std::runtime_error("osslsigncode sign: " + result.error().text());
  // The signer started but failed; its stderr, then its stdout, go into the message.
  if (result->exit_code != 0) throw std::runtime_error("osslsigncode sign failed: " + result->err + result->out);
  return Read(dir.path() / "out.exe");
}

std::string TamperImage(std::string signed_image) {
  // The first byte of the code, which the signature's digest covers.
  signed_image[kHeadersSize] = static_cast<char>(signed_image[kHeadersSize] ^ 0x01);
  return signed_image;
}

PeFixtures MakePeFixtures(std::string_view payload, const TestCa& trusted) {
  PeFixtures f;
  f.unsigned_image = MinimalPeImage(payload);
  f.signed_image = SignImage(f.unsigned_image, trusted);
  f.tampered_image = TamperImage(f.signed_image);
  // A fresh CA whose root the machine never received, so this signature chains to nothing the
  // machine trusts.
  TestCa stranger("Orvak Unknown Publisher CA");
  f.untrusted_image = SignImage(f.unsigned_image, stranger);
  // The trusted CA again but a different subject common name, so only the publisher check tells
  // this build apart.
  f.other_publisher_image = SignImage(f.unsigned_image, trusted, "Someone Else Code Signing");
  return f;
}

}  // namespace orvak::testing
