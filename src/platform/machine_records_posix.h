#pragma once

// Shared by the POSIX stand-ins of this folder only: the machine's record files
// ($ORVAK_SIM_ROOT/machine/NAME.json), each a JSON array of objects.

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvak::platform {

// The records of machine/`name`; an empty array when the file does not exist. A file that
// is not a JSON array of objects is an error naming it.
Result<json::Value> ReadMachineRecords(std::string_view name);

// The text member `key` of a record; numbers in decimal; empty when missing or null.
std::string RecordText(const json::Value& record, std::string_view key);

}  // namespace orvak::platform
