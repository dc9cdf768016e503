#pragma once

#include <string_view>

#include "base/error.h"

namespace orvak::core {

// Where formatted entries go: one call per whole entry.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual MaybeError Write(std::string_view line) = 0;
};

// The process's standard output. Each entry is flushed at once, so that nothing is held
// back when the process ends without running its exit handlers.
class StdoutWriter : public LineWriter {
 public:
  MaybeError Write(std::string_view line) override;
};

}  // namespace orvak::core
