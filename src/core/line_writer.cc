/*
 * Writes each entry to standard output and flushes it at once; a short write or a failed flush
 * becomes an error carrying errno's text.
 */
#include "core/line_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace orvak::core {

MaybeError StdoutWriter::Write(std::string_view line) {
  size_t n = std::fwrite(line.data(), 1, line.size(), stdout);
  int flushed = std::fflush(stdout);
  if (n != line.size() || flushed != 0) return Error(std::string("write standard output: ") + std::strerror(errno));
  return std::nullopt;
}

}  // namespace orvak::core
