/*
 * Converts the inventory records to the backend's JSON and back, and prints them as text. ToJson
 * builds one object per record under its wire keys and sends lists through List, so an empty
 * vector is written as an empty array. FromJson reads the same keys in the same order and stops at
 * the first field error. The Print overloads share PrintRecord and PrintList to produce a form of
 * braces and spaces, with or without field names, which PrintWithFieldNames and the two
 * PrintDefault functions expose.
 */
#include "inventory/startup_info.h"

#include <initializer_list>

namespace orvak::inventory {
namespace {

// An empty optional becomes JSON null. A present one becomes its text, even when that text is
// empty.
json::Value OptionalText(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

template <typename T>
json::Value List(const std::vector<T>& items) {
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return list;
}

// A missing key and a null value are treated alike: both return no error and leave out as it was,
// without resetting it to empty.
MaybeError DecodeOptionalText(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  const json::Value* member = json::FindMember(object, key);
  if (member == nullptr || member->is_null()) return std::nullopt;
  // Decodes into a local first, so out changes only when the value is a string that decoded
  // without error.
  std::string text;
  if (auto err = json::DecodeField(object, key, text)) return err;
  out = std::move(text);
  return std::nullopt;
}

// ---- print forms ----

struct Field {
  // Points to the field's name and does not copy it. Every caller passes a string literal.
  const char* name;
  std::string value;
};

// Joins the values with single spaces inside braces, putting name and colon before each when names
// is true. For fields Name=a and Version=1 this gives {Name:a Version:1}, or {a 1} without names.
// No fields gives {}.
std::string PrintRecord(bool names, std::initializer_list<Field> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += ' ';
    first = false;
    if (names) out += std::string(field.name) + ":";
    out += field.value;
  }
  return out + "}";
}

// Declared ahead so that the Print calls inside PrintList and inside the MachineInfo and
// WindowsMachineInfo overloads find these overloads.
std::string Print(bool names, const IP& ip);
std::string Print(bool names, const WindowsKB& kb);
std::string Print(bool names, const WindowsRole& role);

// An absent value prints as <nil>, which keeps it apart from a present empty string, which prints
// as nothing.
std::string PrintOptional(const std::optional<std::string>& text) { return text ? *text : "<nil>"; }

std::string Print(bool names, const Software& s) {
  return PrintRecord(names, {{"Name", s.Name},
                             {"Architecture", s.Architecture},
                             {"Version", s.Version},
                             {"Vendor", PrintOptional(s.Vendor)},
                             {"InstallDate", PrintOptional(s.InstallDate)},
                             {"EstimatedSize", std::to_string(s.EstimatedSize)}});
}

// Prints a string as it is, without quotes, so that PrintList can print InterfaceFlags.
std::string Print(bool, const std::string& text) { return text; }

template <typename T>
std::string PrintList(bool names, const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Print(names, items[i]);
  }
  return out + "]";
}

// InterfaceMTU prints as a decimal number, and the flags print as a bracketed list nested inside
// the record.
std::string Print(bool names, const IP& ip) {
  return PrintRecord(names, {{"Ip", ip.Ip},
                             {"SubnetMask", ip.SubnetMask},
                             {"InterfaceName", ip.InterfaceName},
                             {"InterfaceMTU", std::to_string(ip.InterfaceMTU)},
                             {"InterfaceMAC", ip.InterfaceMAC},
                             {"InterfaceFlags", PrintList(names, ip.InterfaceFlags)}});
}

std::string Print(bool names, const WindowsKB& kb) {
  return PrintRecord(names, {{"Name", kb.Name}, {"LastEventTime", kb.LastEventTime}, {"Status", kb.Status}});
}

std::string Print(bool names, const WindowsRole& role) {
  return PrintRecord(names, {{"Id", std::to_string(role.Id)},
                             {"Name", role.Name},
                             {"DisplayName", role.DisplayName},
                             {"Description", role.Description}});
}

std::string Print(bool names, const MachineInfo& m) {
  // Nested lists get the same names flag, so a print with names also names the fields of each
  // software entry and each address.
  return PrintRecord(names, {{"Uptime", m.Uptime},
                             {"LastSeen", m.LastSeen},
                             {"Serial", m.Serial},
                             {"Manufacturer", m.Manufacturer},
                             {"Model", m.Model},
                             {"OS", m.OS},
                             {"OSVersion", m.OSVersion},
                             {"Domain", m.Domain},
                             {"InstalledSoftware", PrintList(names, m.InstalledSoftware)},
                             {"IPS", PrintList(names, m.IPS)},
                             {"AgentVersion", m.AgentVersion}});
}

// The two int8_t fields go through std::to_string, which takes them as int, so they print as
// numbers and not as characters.
std::string Print(bool names, const WindowsMachineInfo& w) {
  return PrintRecord(names, {{"KBs", PrintList(names, w.KBs)},
                             {"EnabledRoles", PrintList(names, w.EnabledRoles)},
                             {"OsProductType", std::to_string(w.OsProductType)},
                             {"OperatingSystemSKU", std::to_string(w.OperatingSystemSKU)}});
}

}  // namespace

json::Value ToJson(const Software& s) {
  json::Value v = json::Value::object();
  v["name"] = s.Name;
  v["architecture"] = s.Architecture;
  v["version"] = s.Version;
  v["vendor"] = OptionalText(s.Vendor);
  v["install_date"] = OptionalText(s.InstallDate);
  v["estimated_size"] = s.EstimatedSize;
  return v;
}

json::Value ToJson(const IP& ip) {
  json::Value v = json::Value::object();
  v["ip"] = ip.Ip;
  v["subnet_mask"] = ip.SubnetMask;
  // InterfaceName is written under the plain key name, and FromJson for IP reads it back from that
  // same key.
  v["name"] = ip.InterfaceName;
  v["mtu"] = ip.InterfaceMTU;
  v["mac"] = ip.InterfaceMAC;
  v["interface_flags"] = ip.InterfaceFlags;
  return v;
}

json::Value ToJson(const WindowsKB& kb) {
  json::Value v = json::Value::object();
  v["hotfix_id"] = kb.Name;
  v["last_event_time"] = kb.LastEventTime;
  v["status"] = kb.Status;
  return v;
}

json::Value ToJson(const WindowsRole& role) {
  json::Value v = json::Value::object();
  v["win_id"] = role.Id;
  v["role"] = role.Name;
  v["display_name"] = role.DisplayName;
  v["description"] = role.Description;
  return v;
}

json::Value ToJson(const MachineInfo& m) {
  json::Value v = json::Value::object();
  v["uptime"] = m.Uptime;
  v["last_seen"] = m.LastSeen;
  v["serial_number"] = m.Serial;
  v["manufacturer"] = m.Manufacturer;
  v["model"] = m.Model;
  v["os"] = m.OS;
  v["os_version"] = m.OSVersion;
  v["domain"] = m.Domain;
  // Both lists go through List, so a machine with no software or addresses still sends softwares:
  // [] and ips: [].
  v["softwares"] = List(m.InstalledSoftware);
  v["ips"] = List(m.IPS);
  v["agent_version"] = m.AgentVersion;
  return v;
}

json::Value ToJson(const WindowsMachineInfo& w) {
  json::Value v = json::Value::object();
  v["kbs"] = List(w.KBs);
  v["roles"] = List(w.EnabledRoles);
  // The casts to int make the int8_t fields go out as plain integers.
  v["os_type"] = static_cast<int>(w.OsProductType);
  v["os_sku"] = static_cast<int>(w.OperatingSystemSKU);
  return v;
}

json::Value ToJson(const StartupInfo& info) {
  json::Value v = json::Value::object();
  v["machine_info"] = ToJson(info.MachineInfo);
  v["windows_info"] = ToJson(info.WindowsInfo);
  return v;
}

// vendor and install_date go through DecodeOptionalText, so a null or missing key leaves those two
// members as they were. The other keys use DecodeField directly.
MaybeError FromJson(const json::Value& o, Software& out) {
  if (auto e = json::DecodeField(o, "name", out.Name)) return e;
  if (auto e = json::DecodeField(o, "architecture", out.Architecture)) return e;
  if (auto e = json::DecodeField(o, "version", out.Version)) return e;
  if (auto e = DecodeOptionalText(o, "vendor", out.Vendor)) return e;
  if (auto e = DecodeOptionalText(o, "install_date", out.InstallDate)) return e;
  if (auto e = json::DecodeField(o, "estimated_size", out.EstimatedSize)) return e;
  return std::nullopt;
}

MaybeError FromJson(const json::Value& o, IP& out) {
  if (auto e = json::DecodeField(o, "ip", out.Ip)) return e;
  if (auto e = json::DecodeField(o, "subnet_mask", out.SubnetMask)) return e;
  if (auto e = json::DecodeField(o, "name", out.InterfaceName)) return e;
  if (auto e = json::DecodeField(o, "mtu", out.InterfaceMTU)) return e;
  if (auto e = json::DecodeField(o, "mac", out.InterfaceMAC)) return e;
  if (auto e = json::DecodeField(o, "interface_flags", out.InterfaceFlags)) return e;
  return std::nullopt;
}

MaybeError FromJson(const json::Value& o, WindowsKB& out) {
  // hotfix_id is read into Name, matching the key ToJson writes.
  if (auto e = json::DecodeField(o, "hotfix_id", out.Name)) return e;
  if (auto e = json::DecodeField(o, "last_event_time", out.LastEventTime)) return e;
  if (auto e = json::DecodeField(o, "status", out.Status)) return e;
  return std::nullopt;
}

MaybeError FromJson(const json::Value& o, WindowsRole& out) {
  if (auto e = json::DecodeField(o, "win_id", out.Id)) return e;
  if (auto e = json::DecodeField(o, "role", out.Name)) return e;
  if (auto e = json::DecodeField(o, "display_name", out.DisplayName)) return e;
  if (auto e = json::DecodeField(o, "description", out.Description)) return e;
  return std::nullopt;
}

MaybeError FromJson(const json::Value& o, MachineInfo& out) {
  if (auto e = json::DecodeField(o, "uptime", out.Uptime)) return e;
  if (auto e = json::DecodeField(o, "last_seen", out.LastSeen)) return e;
  if (auto e = json::DecodeField(o, "serial_number", out.Serial)) return e;
  if (auto e = json::DecodeField(o, "manufacturer", out.Manufacturer)) return e;
  if (auto e = json::DecodeField(o, "model", out.Model)) return e;
  if (auto e = json::DecodeField(o, "os", out.OS)) return e;
  if (auto e = json::DecodeField(o, "os_version", out.OSVersion)) return e;
  if (auto e = json::DecodeField(o, "domain", out.Domain)) return e;
  if (auto e = json::DecodeField(o, "softwares", out.InstalledSoftware)) return e;
  if (auto e = json::DecodeField(o, "ips", out.IPS)) return e;
  if (auto e = json::DecodeField(o, "agent_version", out.AgentVersion)) return e;
  return std::nullopt;
}

MaybeError FromJson(const json::Value& o, WindowsMachineInfo& out) {
  if (auto e = json::DecodeField(o, "kbs", out.KBs)) return e;
  if (auto e = json::DecodeField(o, "roles", out.EnabledRoles)) return e;
  if (auto e = json::DecodeField(o, "os_type", out.OsProductType)) return e;
  if (auto e = json::DecodeField(o, "os_sku", out.OperatingSystemSKU)) return e;
  return std::nullopt;
}

// Decodes machine_info before windows_info. An error in the first stops the call before the second
// is read.
MaybeError FromJson(const json::Value& o, StartupInfo& out) {
  if (auto e = json::DecodeField(o, "machine_info", out.MachineInfo)) return e;
  if (auto e = json::DecodeField(o, "windows_info", out.WindowsInfo)) return e;
  return std::nullopt;
}

std::string PrintWithFieldNames(const StartupInfo& info) {
  return PrintRecord(true, {{"MachineInfo", Print(true, info.MachineInfo)}, {"WindowsInfo", Print(true, info.WindowsInfo)}});
}

// Prints the Windows part without field names. A default record prints as {[] [] 0 0}.
std::string PrintDefault(const WindowsMachineInfo& info) { return Print(false, info); }

// Prints only the role list, without names. One role with Id 1 and the texts a, b and c prints as
// [{1 a b c}].
std::string PrintDefault(const std::vector<WindowsRole>& roles) { return PrintList(false, roles); }

}  // namespace orvak::inventory
