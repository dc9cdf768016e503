/*
 * Checks that DecompressZlibToString inflates complete zlib streams, whether short, empty or
 * large. Anything else must give an error starting with "zlib: ". The local Deflate helper builds
 * inputs with zlib itself: window bits 15 give a zlib wrapper, -15 a raw stream and 31 a gzip
 * wrapper.
 */
#include "base/zlib_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace orvak {
namespace {

std::string Deflate(const std::string& text, int window_bits = 15) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the worst case for the whole input, so the single Z_FINISH call below always
  // ends the stream.
  std::string out(deflateBound(&s, text.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  // Cut back to the bytes actually produced.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST(DecompressZlibToString, InflatesWholeStreams) {
  std::string big;
  // A large, repetitive text, so inflating yields far more bytes than were read.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  for (const std::string& text : {std::string("<config a=\"1\"/>"), std::string(), big}) {
    auto out = DecompressZlibToString(Deflate(text));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, text);
  }
}

TEST(DecompressZlibToString, RefusesWhatIsNotACompleteValidStream) {
  std::string good = Deflate("some configuration text, long enough to matter");
  std::string bad_checksum = good;
  // Flipping a bit in the last byte corrupts only the Adler-32 trailer, so the failure comes from
  // the checksum alone.
  bad_checksum.back() ^= 0x01;
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"raw deflate without header", Deflate("some text", -15)},
      {"gzip instead of zlib", Deflate("some text", 31)},
      {"wrong checksum", bad_checksum},
      {"truncated", good.substr(0, good.size() / 2)},
      {"trailer cut off", good.substr(0, good.size() - 2)},
      {"garbage", "not compressed at all"},
  };
  for (const auto& c : cases) {
    auto out = DecompressZlibToString(c.data);
    ASSERT_FALSE(out) << c.what;
    // rfind from position 0 tests only for the prefix.
    EXPECT_EQ(out.error().text().rfind("zlib: ", 0), 0u) << c.what << ": " << out.error().text();
  }
}

}  // namespace
}  // namespace orvak
