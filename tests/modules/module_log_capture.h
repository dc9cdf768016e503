/*
 * Points a module logger's outputs at one in-memory writer while the capture lives. When the
 * capture is destroyed it sets a fresh standard-output writer, not the outputs the logger had
 * before. Records parses each captured line as JSON, and Messages formats those records.
 */
#pragma once

// Captures what a module logger writes, as (level, message, record) triples.

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "modules/module_logger.h"
#include "tests/support/log_capture.h"

namespace orvak::modules {

class ModuleLogCapture {
 public:
  explicit ModuleLogCapture(ModuleLogger& logger) : logger_(logger), writer_(std::make_shared<testing::MemoryWriter>()) {
    logger_.logger().SetOutputs({writer_});
  }
  ~ModuleLogCapture() { logger_.logger().SetOutputs({std::make_shared<core::StdoutWriter>()}); }

  std::vector<json::Value> Records() const {
    std::vector<json::Value> out;
    for (const auto& line : writer_->Lines()) {
      // A line that fails to parse is dropped, so Records can hold fewer entries than lines
      // written.
      if (auto v = json::Parse(line)) out.push_back(*v);
    }
    return out;
  }
  // "level: message" per record.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.value("level", "") + ": " + r.value("msg", ""));
    return out;
  }

 private:
  ModuleLogger& logger_;
  std::shared_ptr<testing::MemoryWriter> writer_;
};

}  // namespace orvak::modules
