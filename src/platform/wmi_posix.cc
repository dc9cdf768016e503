#include "platform/wmi.h"

#include "base/text.h"
#include "platform/machine_records_posix.h"

namespace orvak::platform {
namespace {

constexpr std::pair<const char*, const char*> kClassFiles[] = {
    {"Win32_Service", "services.json"},
    {"Win32_Product", "products.json"},
};

}  // namespace

Result<std::vector<WmiRecord>> QueryWmi(std::string_view wmi_class, const std::vector<std::string>& properties,
                                        std::string_view condition) {
  const char* file = nullptr;
  for (const auto& [name, records] : kClassFiles) {
    if (EqualFoldAscii(name, wmi_class)) file = records;
  }
  if (file == nullptr) return Fail(kWmiInvalidClass);
  auto parsed = ParseWqlCondition(condition);
  if (!parsed) return std::unexpected(parsed.error());
  auto records = ReadMachineRecords(file);
  if (!records) return std::unexpected(records.error());

  std::vector<WmiRecord> out;
  for (const auto& r : *records) {
    if (*parsed && !WqlMatches(**parsed, RecordText(r, (*parsed)->property))) continue;
    WmiRecord record;
    for (const auto& p : properties) {
      // The record file's own spelling is kept for the key, as WMI reports it.
      std::string key = p;
      for (auto it = r.begin(); it != r.end(); ++it) {
        if (EqualFoldAscii(it.key(), p)) key = it.key();
      }
      record.properties.emplace_back(key, RecordText(r, key));
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace orvak::platform
