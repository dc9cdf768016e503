#include "platform/wmi.h"

#include "base/text.h"
#include "platform/machine_records_posix.h"

namespace orvak::platform {
namespace {

constexpr std::pair<const char*, const char*> kClassFiles[] = {
    {"Win32_Service", "services.json"},
};

}  // namespace

Result<std::vector<WmiRecord>> QueryWmi(std::string_view wmi_class, const std::vector<std::string>& properties,
                                        const std::optional<WqlCondition>& condition) {
  const char* file = nullptr;
  for (const auto& [name, records] : kClassFiles) {
    if (EqualFoldAscii(name, wmi_class)) file = records;
  }
  if (file == nullptr) return Fail(kWmiInvalidClass);
  // The stand-in reads the condition back from the text that Windows would be given.
  auto text = WqlConditionText(condition);
  if (!text) return std::unexpected(text.error());
  auto parsed = ParseWqlCondition(*text);
  if (!parsed) return std::unexpected(parsed.error());
  auto records = ReadMachineRecords(file);
  if (!records) return std::unexpected(records.error());

  // Property names match without regard to case; the record file's spelling is the one
  // reported, as WMI reports the class's own.
  auto key_of = [](const json::Value& r, const std::string& name) {
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (EqualFoldAscii(it.key(), name)) return it.key();
    }
    return name;
  };
  std::vector<WmiRecord> out;
  for (const auto& r : *records) {
    if (*parsed && !WqlMatches(**parsed, RecordText(r, key_of(r, (*parsed)->property)))) continue;
    WmiRecord record;
    for (const auto& p : properties) {
      const std::string key = key_of(r, p);
      record.properties.emplace_back(key, RecordText(r, key));
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace orvak::platform
