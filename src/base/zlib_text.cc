/*
 * Inflates one zlib stream in 16 KiB chunks, appending each chunk's output and turning zlib
 * failures into Fail results.
 */
#include "base/zlib_text.h"

#include <cstdint>

#include <zlib.h>

namespace orvak {

Result<std::string> DecompressZlibToString(std::string_view data) {
  // avail_in is a 32-bit uInt, so larger input cannot be supplied in one step.
  if (data.size() > UINT32_MAX) return Fail("zlib: input too large");
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return Fail("zlib: " + std::string(stream.msg ? stream.msg : "cannot initialise"));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());

  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Output produced by this call is kept even if inflate then reports an error.
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_STREAM_END || rc == Z_OK) continue;
    // Z_BUF_ERROR here means the input ran out before the stream ended, that is, truncated data.
    std::string text = rc == Z_BUF_ERROR ? "unexpected EOF"
                       : rc == Z_NEED_DICT ? "invalid dictionary"
                       : stream.msg        ? stream.msg
                                           : "inflate failed";
    // The stream is released on both the error and the success path.
    inflateEnd(&stream);
    return Fail("zlib: " + text);
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace orvak
