#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace orvak::core {

// The identity of this run: fixed once at process start, read-only afterwards.
struct ExecutionIdentity {
  std::string uuid;
  std::chrono::system_clock::time_point start;
};

// Takes the start time and a fresh identifier. Called once, before any other thread.
MaybeError InitExecution();

const ExecutionIdentity& Execution();

}  // namespace orvak::core
