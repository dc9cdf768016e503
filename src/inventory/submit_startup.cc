#include "inventory/submit_startup.h"

#include <cstdio>

#include "base/text.h"
#include "core/locations.h"
#include "core/log.h"
#include "http/client.h"

namespace orvak::inventory {
namespace {

constexpr size_t kQuotedReplyBytes = 200;

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string Quoted(const std::optional<std::string>& s) { return s ? Quoted(*s) : "nil"; }

template <typename T, typename F>
std::string List(const std::string& type, const std::vector<T>& items, F element) {
  std::string out = "[]" + type + "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += element(items[i]);
  }
  return out + "}";
}

std::string Notation(const Software& s) {
  return "inventory.Software{Name:" + Quoted(s.Name) + ", Architecture:" + Quoted(s.Architecture) +
         ", Version:" + Quoted(s.Version) + ", Vendor:" + Quoted(s.Vendor) + ", InstallDate:" +
         Quoted(s.InstallDate) + ", EstimatedSize:" + std::to_string(s.EstimatedSize) + "}";
}

std::string Notation(const IP& ip) {
  return "inventory.IP{Ip:" + Quoted(ip.Ip) + ", SubnetMask:" + Quoted(ip.SubnetMask) + ", InterfaceName:" +
         Quoted(ip.InterfaceName) + ", InterfaceMTU:" + std::to_string(ip.InterfaceMTU) + ", InterfaceMAC:" +
         Quoted(ip.InterfaceMAC) + ", InterfaceFlags:" +
         List("string", ip.InterfaceFlags, [](const std::string& f) { return Quoted(f); }) + "}";
}

std::string Notation(const WindowsKB& kb) {
  return "inventory.WindowsKB{Name:" + Quoted(kb.Name) + ", LastEventTime:" + Quoted(kb.LastEventTime) +
         ", Status:" + Quoted(kb.Status) + "}";
}

std::string Notation(const WindowsRole& role) {
  return "inventory.WindowsRole{Id:" + std::to_string(role.Id) + ", Name:" + Quoted(role.Name) +
         ", DisplayName:" + Quoted(role.DisplayName) + ", Description:" + Quoted(role.Description) + "}";
}

template <typename T>
std::string Records(const std::string& type, const std::vector<T>& items) {
  return List(type, items, [](const T& item) { return Notation(item); });
}

}  // namespace

std::string SourceNotation(const StartupInfo& info) {
  const MachineInfo& m = info.MachineInfo;
  const WindowsMachineInfo& w = info.WindowsInfo;
  return "inventory.StartupInfo{MachineInfo:inventory.MachineInfo{Uptime:" + Quoted(m.Uptime) +
         ", LastSeen:" + Quoted(m.LastSeen) + ", Serial:" + Quoted(m.Serial) + ", Manufacturer:" +
         Quoted(m.Manufacturer) + ", Model:" + Quoted(m.Model) + ", OS:" + Quoted(m.OS) + ", OSVersion:" +
         Quoted(m.OSVersion) + ", Domain:" + Quoted(m.Domain) +
         ", InstalledSoftware:" + Records("inventory.Software", m.InstalledSoftware) +
         ", IPS:" + Records("inventory.IP", m.IPS) + ", AgentVersion:" + Quoted(m.AgentVersion) +
         "}, WindowsInfo:inventory.WindowsMachineInfo{KBs:" + Records("inventory.WindowsKB", w.KBs) +
         ", EnabledRoles:" + Records("inventory.WindowsRole", w.EnabledRoles) +
         ", OsProductType:" + std::to_string(w.OsProductType) +
         ", OperatingSystemSKU:" + std::to_string(w.OperatingSystemSKU) + "}}";
}

MaybeError SubmitStartupInfo(const core::AgentState& state, const StartupInfo& info) {
  core::TraceScope trace("SubmitStartupInfo");
  http::Client client = http::ConfigureBaseClient();
  if (state.Enabled) {
    // An enabled machine must identify itself; without its pair nothing is sent.
    auto mtls = http::ConfigureMTLSClient();
    if (mtls.error) return mtls.error;
    client = std::move(mtls.client);
  }
  auto reply = client.Send(http::Request{.method = "PUT",
                                         .url = http::ApiUrl(kStartupInfoPath),
                                         .path_params = {{"machineID", state.MachineID}},
                                         .json_body = json::EncodeRecord(info)});
  if (!reply) return reply.error();
  if (reply->status >= 200 && reply->status <= 300) return std::nullopt;
  const std::string dump = SourceNotation(info);
  core::Log(core::kInfo, "Submitted error startupinfo body: " + dump, core::kCoreModule, state);
  return Error("Received a not valid return code from startupinfo service: " +
               CutBytes(TrimSpace(reply->body), kQuotedReplyBytes) + " - body: " + CutBytes(dump, kQuotedReplyBytes));
}

}  // namespace orvak::inventory
