/*
 * Reads the simulated machine's JSON record files and turns single record members into text. A
 * missing file counts as no records, while unreadable or malformed files become errors.
 */
#include "platform/machine_records_posix.h"

#include <sys/stat.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sim_machine.h"

namespace orvak::platform {

Result<json::Value> ReadMachineRecords(std::string_view name) {
  const auto path = MachineDir() / std::string(name);
  struct stat info {};
  // Any stat failure is taken as an absent file and gives an empty array.
  if (::stat(path.c_str(), &info) != 0) return json::Value::array();
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto records = json::Parse(*text);
  if (!records || !records->is_array()) return Fail("the machine's " + std::string(name) + " is not a JSON array");
  for (const auto& r : *records) {
    if (!r.is_object()) return Fail("the machine's " + std::string(name) + " holds a record that is not an object");
  }
  return std::move(*records);
}

std::string RecordText(const json::Value& record, std::string_view key) {
  auto it = record.find(std::string(key));
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Booleans become "True" or "False"; numbers and any other non-string value come out as JSON
  // text.
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return it->dump();
}

}  // namespace orvak::platform
