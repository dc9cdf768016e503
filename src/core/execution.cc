#include "core/execution.h"

#include "base/uuid.h"

namespace orvak::core {
namespace {

ExecutionIdentity& Current() {
  static ExecutionIdentity identity{"", std::chrono::system_clock::now()};
  return identity;
}

}  // namespace

MaybeError InitExecution() {
  auto start = std::chrono::system_clock::now();
  auto uuid = NewUuidV4();
  if (!uuid) return uuid.error();
  Current() = ExecutionIdentity{*uuid, start};
  return std::nullopt;
}

const ExecutionIdentity& Execution() { return Current(); }

}  // namespace orvak::core
